import threading

import numpy as np
import pytest

import _quorvane as q
from conftest import EXPORT_BLOCKED as BLOCKED, EXPORT_EXCEEDS as EXCEEDS, TYPED_CLASSES

MIB = 1 << 20
GOVERNOR = "Import rejected by MemoryGovernor: Matrix too large for available RAM."

TYPED = [(c.name, c.dtype) for c in TYPED_CLASSES]

pytestmark = pytest.mark.usefixtures("unlimited_export")


def values(dtype, shape, seed=0):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    a = rng.standard_normal(shape) * 1e3
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * rng.standard_normal(shape)
    return a.astype(dtype)


# Each layout turns a function of a shape into an array of exactly that shape.
LAYOUTS = {
    "C": lambda make, r, c: make((r, c)),
    "F": lambda make, r, c: np.asfortranarray(make((r, c))),
    "steps 2 and 3": lambda make, r, c: make((2 * r, 3 * c))[::2, ::3],
    "rows reversed": lambda make, r, c: make((r, c))[::-1],
    "columns reversed": lambda make, r, c: make((r, c))[:, ::-1],
    "F, rows reversed": lambda make, r, c: np.asfortranarray(make((r, c)))[::-1],
    "broadcast row": lambda make, r, c: np.broadcast_to(make((1, c)), (r, c)),
    "broadcast column": lambda make, r, c: np.broadcast_to(make((r, 1)), (r, c)),
    "padded rows": lambda make, r, c: make((r, c + 7))[:, 3:c + 3],
}


# Exactly 1 MiB of elements (the parallel copies) and one column less (the serial ones).
@pytest.mark.parametrize("name,dtype", TYPED)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
def test_round_trip(name, dtype, layout, parallel):
    rows = 512
    cols = MIB // np.dtype(dtype).itemsize // rows - (0 if parallel else 1)
    a = LAYOUTS[layout](lambda shape: values(dtype, shape), rows, cols)
    m = getattr(q, name)(a)
    assert m.shape == (rows, cols)
    out = m.__array__()
    assert out.dtype == dtype and out.flags.c_contiguous
    np.testing.assert_array_equal(out, a)


@pytest.mark.parametrize("a", [
    values(np.float64, (1, MIB // 8)),                # one row over the threshold: runs on the caller
    values(np.float64, (MIB // 8, 1)),                # one column: a row per element
    np.zeros((0, 5)), np.zeros((5, 0)),
    np.asfortranarray(values(np.float64, (37, 70))),  # partial tiles on both axes
    values(np.float64, (33, 65)).T,
], ids=["one row", "one column", "0x5", "5x0", "F partial tiles", "transposed view"])
def test_import_shapes(a):
    out = q.FloatMatrix(a).__array__()
    assert out.shape == a.shape
    np.testing.assert_array_equal(out, a)


def test_import_copies_and_accepts_read_only_arrays_and_subclasses():
    a = values(np.int32, (4, 6))
    a.flags.writeable = False
    m = q.IntegerMatrix(a)
    b = a.copy()
    m2 = q.IntegerMatrix(b)
    b[:] = 0
    np.testing.assert_array_equal(m2.__array__(), a)
    np.testing.assert_array_equal(m.__array__(), a)

    class Sub(np.ndarray):
        pass
    np.testing.assert_array_equal(q.IntegerMatrix(a.view(Sub)).__array__(), a)


# Fields of a packed record: strides of 12 bytes, no whole number of elements, base not aligned.
@pytest.mark.parametrize("name,dtype", [("FloatMatrix", np.float64), ("IntegerMatrix", np.int32),
                                        ("ComplexFloat64Matrix", np.complex128)])
@pytest.mark.parametrize("rows", [4, 2048])
def test_import_structured_field(name, dtype, rows):
    record = np.dtype([("pad", np.int8), ("x", dtype), ("y", np.int8, 2)])
    cells = np.zeros((rows, 64), dtype=record)
    cells["x"] = values(dtype, cells.shape)
    field = cells["x"]
    assert field.strides[1] % field.itemsize != 0
    np.testing.assert_array_equal(getattr(q, name)(field).__array__(), field)


@pytest.mark.parametrize("call,error,message", [
    (lambda: q.IntegerMatrix(np.zeros((2, 2))), TypeError, "IntegerMatrix(np_array): expected dtype int32 and rank-2"),
    (lambda: q.FloatMatrix(np.zeros((2, 2), dtype=">f8")), TypeError,
     "FloatMatrix(np_array): expected dtype float64 and rank-2"),
    (lambda: q.ComplexFloat32Matrix(np.zeros((2, 2), dtype=np.complex128)), TypeError,
     "ComplexFloat32Matrix(np_array): expected dtype complex64 and rank-2"),
    (lambda: q.UInt64Matrix(np.zeros(3, dtype=np.int64)), TypeError,
     "UInt64Matrix(np_array): expected dtype uint64 and rank-2"),
    (lambda: q.FloatMatrix(np.zeros(3)), ValueError, "Number of dimensions must be 2"),
    (lambda: q.Int8Matrix(np.zeros((2, 2, 2), dtype=np.int8)), ValueError, "Number of dimensions must be 2"),
    (lambda: q.FloatMatrix(np.broadcast_to(np.zeros(1), (2**29, 2**30))), RuntimeError, GOVERNOR),
])
def test_import_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_lists_do_not_reach_the_array_constructor():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        q.FloatMatrix([[1.0, 2.0]])


def test_governor_refusal():
    governor = q.MemoryGovernor.instance()
    margin = governor.get_safety_margin()
    governor.set_safety_margin(2**63)
    try:
        with pytest.raises(RuntimeError, match="^Import rejected by MemoryGovernor"):
            q.FloatMatrix(np.zeros((2, 2)))
        assert q.FloatMatrix(np.zeros((0, 3))).shape == (0, 3)  # 0 bytes always fit
    finally:
        governor.set_safety_margin(margin)


# Views that are not the raw storage window go element by element with the scalar applied.
@pytest.mark.parametrize("name,dtype,scalar,conjugate,transpose,expected", [
    ("IntegerMatrix", np.int32, 2.5, False, False, lambda a: np.trunc(a * 2.5)),
    ("Int64Matrix", np.int64, -1.5, False, True, lambda a: np.trunc(a.T * -1.5)),
    ("UInt8Matrix", np.uint8, 1.0, False, True, lambda a: a.T),
    ("Float32Matrix", np.float32, 1 / 3, False, False, lambda a: a.astype(np.float64) * (1 / 3)),
    ("FloatMatrix", np.float64, complex(float("nan"), 0), False, False, lambda a: np.full(a.shape, np.nan)),
    ("ComplexFloat64Matrix", np.complex128, 1.0, True, False, np.conj),
    ("ComplexFloat64Matrix", np.complex128, 2 - 1j, True, True, lambda a: np.conj(a.T * (2 - 1j))),
    ("ComplexFloat32Matrix", np.complex64, 0.5j, False, False, lambda a: a.astype(np.complex128) * 0.5j),
    ("FloatMatrix", np.float64, 1.0, False, True, lambda a: a.T),
])
@pytest.mark.parametrize("rows", [3, 600])
def test_export_of_views(name, dtype, scalar, conjugate, transpose, expected, rows):
    a = values(dtype, (rows, 300))
    if np.issubdtype(dtype, np.integer):
        a //= 4  # scaled values stay in range
    m = getattr(q, name)(a)
    m.set_scalar(scalar)
    m.set_conjugated(conjugate)
    m.set_transposed(transpose)
    out = m.__array__()
    assert out.dtype == dtype and out.flags.c_contiguous
    np.testing.assert_array_equal(out, expected(a).astype(dtype))


def test_scaled_integers_truncate_toward_zero():
    m = q.IntegerMatrix(np.array([[3, -3]], dtype=np.int32))
    m.set_scalar(2.5)
    np.testing.assert_array_equal(m.__array__(), [[7, -7]])


# Unscaled views leave their stored values exactly: 64-bit integers near the ends of their range
# never pass through double, in windows and transposed views alike.
@pytest.mark.parametrize("name,dtype", [("UInt64Matrix", np.uint64), ("Int64Matrix", np.int64)])
@pytest.mark.parametrize("rows", [3, 600])
def test_unscaled_views_of_64_bit_integers_export_exactly(name, dtype, rows):
    info = np.iinfo(dtype)
    a = np.full((rows, 300), info.max, dtype=dtype)
    a[::2, ::3] = info.min + 1
    a[1, 1] = info.max - 1
    m = getattr(q, name)(a)
    window = m[1:, 1:]  # a window over the same storage
    np.testing.assert_array_equal(window.__array__(), a[1:, 1:])
    m.set_transposed(True)
    np.testing.assert_array_equal(m.__array__(), a.T)


@pytest.mark.parametrize("shape,window", [
    ((10, 10), (10, 5, 0, 0)),      # narrower than its storage, no offset: the block copy
    ((2000, 1000), (2000, 100, 0, 0)),
    ((2000, 1000), (1999, 1000, 0, 0)),
    ((10, 10), (4, 5, 3, 2)),       # an offset: element by element
    ((600, 600), (400, 500, 100, 50)),
])
@pytest.mark.parametrize("name,dtype,scalar,conjugate", [
    ("FloatMatrix", np.float64, 1.0, False),
    ("FloatMatrix", np.float64, -0.5, False),  # scaled: element by element, offset or not
    ("ComplexFloat64Matrix", np.complex128, 2 - 1j, True),
])
def test_export_of_windows(shape, window, name, dtype, scalar, conjugate):
    a = values(dtype, shape)
    rows, cols, r0, c0 = window
    view = getattr(q, name)(a)[r0:r0 + rows, c0:c0 + cols]  # a window over the same storage
    view.set_scalar(scalar)
    view.set_conjugated(conjugate)
    expected = a[r0:r0 + rows, c0:c0 + cols] * scalar
    np.testing.assert_array_equal(view.__array__(), np.conj(expected) if conjugate else expected)


@pytest.mark.parametrize("name,dtype", TYPED)
@pytest.mark.parametrize("shape", [(0, 4), (4, 0)])
def test_empty_export(name, dtype, shape):
    out = getattr(q, name)(*shape).__array__()
    assert out.shape == shape and out.dtype == dtype


def test_array_arguments_are_not_looked_at():
    m = q.FloatMatrix(np.ones((2, 2)))
    out = m.__array__(dtype="float32", copy=False)
    assert out.dtype == np.float64
    out[0, 0] = 5.0
    assert m.__array__()[0, 0] == 1.0
    assert m.__array__(np.int8).dtype == np.float64


@pytest.mark.parametrize("limit,make,allowed", [
    (0, lambda: q.FloatMatrix(0, 5), True),
    (0, lambda: q.FloatMatrix(5, 0), True),
    (0, lambda: q.FloatMatrix(1, 1), False),
    (800, lambda: q.FloatMatrix(10, 10), True),
    (799, lambda: q.FloatMatrix(10, 10), False),
    (800, lambda: q.ComplexFloat64Matrix(10, 10), False),
    (800, lambda: q.Int16Matrix(20, 20), True),
    (800, lambda: q.Int16Matrix(20, 21), False),
    (800, lambda: q.ComplexFloat32Matrix(10, 10), True),
    (-5, lambda: q.FloatMatrix(300, 300), True),
])
def test_export_limit(limit, make, allowed):
    m = make()
    q._set_numpy_export_max_bytes(limit)
    if allowed:
        assert m.__array__().shape == m.shape
    else:
        with pytest.raises(RuntimeError) as info:
            m.__array__()
        assert str(info.value) == EXCEEDS


def test_export_limit_transposed_counts_the_same():
    m = q.FloatMatrix(np.zeros((5, 20)))
    q._set_numpy_export_max_bytes(800)
    m.set_transposed(True)
    assert m.__array__().shape == (20, 5)
    q._set_numpy_export_max_bytes(799)
    with pytest.raises(RuntimeError, match="exceeds configured"):
        m.__array__()


def test_export_limit_functions():
    assert q._get_numpy_export_max_bytes() == -1
    q._set_numpy_export_max_bytes(-5)
    assert q._get_numpy_export_max_bytes() == -5
    q._set_numpy_export_max_bytes(np.int64(123))
    assert q._get_numpy_export_max_bytes() == 123
    for bad in [1.5, "3", 2**63]:
        with pytest.raises(RuntimeError):
            q._set_numpy_export_max_bytes(bad)
        assert q._get_numpy_export_max_bytes() == 123
    q._set_numpy_export_max_bytes(limit=None)
    assert q._get_numpy_export_max_bytes() == -1


def test_file_backed_export_is_blocked(file_storage):
    m = q.FloatMatrix(np.ones((3, 3)))
    assert m.backing_file not in ("", ":memory:")
    with pytest.raises(RuntimeError) as info:
        m.__array__()
    assert str(info.value) == BLOCKED


@pytest.mark.parametrize("file_name,allowed", [
    ("snap.quorvane", True), (".quorvane", True), ("snap.QUORVANE", False), ("data.bin", False), ("abc", False),
])
def test_snapshot_files_pass_the_guard(tmp_path, file_name, allowed):
    a = values(np.float64, (3, 4))
    path = tmp_path / file_name
    a.tofile(path)
    m = q.FloatMatrix._from_storage(3, 4, str(path), 0, 0, 1 + 0j, False)
    if allowed:
        np.testing.assert_array_equal(m.__array__(), a)
    else:
        with pytest.raises(RuntimeError, match="^Export to NumPy is blocked"):
            m.__array__()


# The parallel export runs without the interpreter lock: closing the matrix from another thread
# meanwhile must either come first (no storage) or leave the running copy its bytes.
def test_close_during_parallel_export():
    a = values(np.float64, (1024, 1024))
    for _ in range(10):
        m = q.FloatMatrix(a)
        closer = threading.Thread(target=m.close)
        closer.start()
        try:
            np.testing.assert_array_equal(m.__array__(), a)
        except RuntimeError:
            pass
        closer.join()
