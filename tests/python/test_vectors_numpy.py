"""Vectors and NumPy: the typed array constructors, the operand conversion, __array__ and the
zero-copy buffer of the thirteen strided classes."""
import gc
import math

import numpy as np
import pytest

import _quorvane as q
import _quorvane_convertprobe as probe
from conftest import EXPORT_BLOCKED as BLOCKED, EXPORT_EXCEEDS as EXCEEDS, VECTOR_CLASSES

pytestmark = pytest.mark.usefixtures("unlimited_export")

RANK1 = "Expected a 1D NumPy array for vector conversion"
SCALED = "Buffer export requires scalar==1 and not conjugated"
UNSUPPORTED = "Unsupported NumPy dtype for vector conversion"

# (class, the dtype it imports and exports, its buffer format or "" without one, element type name)
VECTORS = [(v.name, v.dtype, v.format, v.dtype_name) for v in VECTOR_CLASSES if v.stored and v.name != "BitVector"]
BUFFERED = [(name, dtype, fmt) for name, dtype, fmt, _ in VECTORS if fmt]
DTYPE_NAMES = {np.dtype(dtype): name for _, dtype, fmt, name in VECTORS if fmt} | {np.dtype(np.bool_): "bit"}

# NaN payloads, signed zeros, subnormals and infinities as binary16 patterns.
SPECIAL_HALF_BITS = np.array([0x7E01, 0xFD55, 0x8000, 0x0001, 0x7C00, 0xFC00, 0x3C00, 0x83FF], dtype=np.uint16)


def values(dtype, n, seed=0):
    """n values of `dtype` that exercise its range (special bit patterns for float16)."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype == np.float16:
        return np.resize(SPECIAL_HALF_BITS, n).view(np.float16)
    if dtype.kind == "c":
        return (rng.standard_normal(n) * 1e3 + 1j * rng.standard_normal(n)).astype(dtype)
    if dtype.kind == "f":
        return (rng.standard_normal(n) * 1e3).astype(dtype)
    if dtype == np.bool_:
        return rng.random(n) < 0.5
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)


def field_of_packed_records(a):
    """`a` as a field of packed records: one byte before each element, so the stride is no
    whole number of elements for items wider than a byte."""
    records = np.zeros(len(a), dtype=[("tag", "u1"), ("x", a.dtype)])
    records["x"] = a
    return records["x"]


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# Each layout turns a contiguous source into the array the import is given.
LAYOUTS = {
    "contiguous": lambda a: a,
    "step 2": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
    "broadcast": lambda a: np.broadcast_to(a[:1], a.shape),
    "empty": lambda a: a[:0],
    "read-only": read_only,
    "structured field": field_of_packed_records,
}


def bits(a):
    """The bytes of an array in index order: equal bits, NaN payloads included."""
    return np.ascontiguousarray(a).tobytes()


def expected_complex_half(a):
    """complex -> binary16 parts, each part rounded to float32 first."""
    out = np.empty(a.shape, np.complex64)
    with np.errstate(over="ignore"):
        out.real = a.real.astype(np.float32).astype(np.float16)
        out.imag = a.imag.astype(np.float32).astype(np.float16)
    return out


# --- import -----------------------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name,dtype,fmt,dtype_name", VECTORS)
def test_import_round_trip(name, dtype, fmt, dtype_name, layout):
    source = values(dtype, 37)
    a = LAYOUTS[layout](source)
    v = getattr(q, name)(a)
    assert type(v) is getattr(q, name) and len(v) == len(a) and v.shape == (len(a),)
    out = v.__array__()
    if name == "ComplexFloat16Vector":
        np.testing.assert_array_equal(out, expected_complex_half(np.asarray(a)))
    else:
        assert out.dtype == np.dtype(dtype) and bits(out) == bits(a)
    # Every import copies: the vector does not see later changes of the source.
    if a.flags.writeable and len(a) and a.base is None:
        a[0] = a[1]
        assert bits(v.__array__()[:1]) == bits(out[:1])


def test_every_import_is_a_copy():
    a = np.arange(4.0)
    v = q.FloatVector(a)
    a[0] = 9
    v[1] = 7
    assert list(v) == [0, 7, 2, 3] and list(a) == [9, 1, 2, 3]


OTHER_DTYPE = {np.float64: np.float32, np.float32: np.float64, np.int32: np.int64, np.int64: np.int32}


@pytest.mark.parametrize("name,dtype,fmt,dtype_name", [v for v in VECTORS if v[0] != "ComplexFloat16Vector"])
def test_typed_refusals_judge_the_dtype_before_the_rank(name, dtype, fmt, dtype_name):
    cls = getattr(q, name)
    message = f"{name}(np_array): expected dtype {np.dtype(dtype).name} and rank-1"
    wrong = OTHER_DTYPE.get(dtype, np.float64 if dtype is not np.float64 else np.float32)
    for array in (np.zeros(3, wrong), np.zeros((2, 2), wrong), np.zeros((), wrong), np.zeros(3, np.dtype(dtype).newbyteorder())
                  if np.dtype(dtype).itemsize > 1 else np.zeros(3, object)):
        with pytest.raises(TypeError) as info:
            cls(array)
        assert str(info.value) == message
    for array in (np.zeros((2, 2), dtype), np.zeros((), dtype)):
        with pytest.raises(ValueError) as info:
            cls(array)
        assert str(info.value) == RANK1


def test_complex_half_judges_the_rank_first():
    message = "ComplexFloat16Vector(np_array): expected dtype complex64 or complex128 and rank-1"
    with pytest.raises(ValueError, match=RANK1):
        q.ComplexFloat16Vector(np.zeros((2, 2)))
    with pytest.raises(ValueError, match=RANK1):
        q.ComplexFloat16Vector(np.zeros((), np.complex64))
    for array in (np.zeros(2), np.zeros(2, ">c8")):
        with pytest.raises(TypeError) as info:
            q.ComplexFloat16Vector(array)
        assert str(info.value) == message


@pytest.mark.parametrize("make", [lambda: [1.0, 2.0], lambda: (1.0,), lambda: np.float64(1.0),
                                  lambda: memoryview(np.zeros(2))])
def test_only_arrays_match(make):
    with pytest.raises(TypeError):
        q.FloatVector(make())


def test_bit_and_unit_vectors_take_no_array():
    with pytest.raises(TypeError):
        q.BitVector(np.array([1, 0]))
    with pytest.raises(TypeError):
        q.BitVector(np.array([True, False]))
    with pytest.raises(TypeError):
        q.UnitVector(np.zeros(3))


def test_complex_half_rounding():
    # 1 + 2^-11 + 2^-40 rounds up to 1 + 2^-10 in one step, but to float32 first it is the tie
    # 1 + 2^-11, which rounds to even: 1.
    above_tie = 1 + 2.0 ** -11 + 2.0 ** -40
    a = np.array([complex(above_tie, -1e6), complex(math.nan, 7e4), complex(-1e5, 0.1)], np.complex128)
    out = q.ComplexFloat16Vector(a).__array__()
    assert out.dtype == np.complex64
    assert out[0].real == 1.0 and out[0].imag == -math.inf
    assert math.isnan(out[1].real) and out[1].imag == math.inf
    assert out[2].real == -math.inf and out[2].imag == np.float32(np.float16(0.1))
    single = q.ComplexFloat16Vector(a.astype(np.complex64)).__array__()
    np.testing.assert_array_equal(single, expected_complex_half(a.astype(np.complex64)))


def test_huge_broadcast_is_refused_by_the_storage_layer():
    with pytest.raises((RuntimeError, OverflowError, MemoryError)):
        q.FloatVector(np.broadcast_to(1.0, (2 ** 40,)))
    with pytest.raises((RuntimeError, OverflowError, MemoryError)):
        q.Int8Vector(np.broadcast_to(np.int8(1), (2 ** 62,)))


# --- the operand conversion -------------------------------------------------------------------

@pytest.mark.parametrize("layout", ["contiguous", "reversed", "broadcast", "empty", "structured field"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex64, np.complex128, np.int32, np.int64, np.int8, np.int16,
                                   np.uint8, np.uint16, np.uint32, np.uint64, np.bool_])
def test_operand_routes_keep_the_element_type(dtype, layout):
    a = LAYOUTS[layout](values(dtype, 21))
    code, got, half = probe.vector_operand(a)
    assert code == DTYPE_NAMES[np.dtype(dtype)] and half is None
    assert got == [complex(x) for x in a.astype(np.complex128)]


def test_operand_widens_float32_and_keeps_half_patterns():
    a = values(np.float32, 9)[::-1]
    code, got, _ = probe.vector_operand(a)
    assert code == "float64" and got == [complex(float(x)) for x in a]
    halves = values(np.float16, 16)[::2]
    code, _, patterns = probe.vector_operand(halves)
    assert code == "float16" and patterns == halves.view(np.uint16).tolist()


@pytest.mark.parametrize("arg,error,message", [
    (np.array(["a", "b"]), TypeError, UNSUPPORTED),
    (np.array([1, None], object), TypeError, UNSUPPORTED),
    (np.zeros(3, ">f8"), TypeError, UNSUPPORTED),
    (np.zeros(3, np.longdouble), TypeError, UNSUPPORTED),
    (np.zeros((2, 2)), ValueError, RANK1),
    (np.zeros((), np.int8), ValueError, RANK1),
])
def test_operand_refusals(arg, error, message):
    with pytest.raises(error) as info:
        probe.vector_operand(arg)
    assert str(info.value) == message


# --- __array__ --------------------------------------------------------------------------------

def element_reads(v, dtype):
    """The export table's values, one element read at a time."""
    n = len(v)
    if np.dtype(dtype).kind == "c":
        return np.array([v.get_element_as_complex(i) for i in range(n)], np.complex128).astype(dtype)
    if dtype is np.float64:
        return np.array([v.get_element_as_double(i) for i in range(n)], np.float64)
    return np.array([v.get(i) for i in range(n)], dtype)


SCALINGS = [(1, False), (2, False), (2j, False), (1, True), (2 - 1j, True), (complex(1, math.nan), False),
            (complex(math.nan, 0), True)]


@pytest.mark.parametrize("scalar,conjugated", SCALINGS)
@pytest.mark.parametrize("name,dtype,fmt,dtype_name", VECTORS)
def test_export_values_and_shapes(name, dtype, fmt, dtype_name, scalar, conjugated):
    stored = values(dtype, 70)
    v = getattr(q, name)(stored)
    v.set_scalar(scalar)
    v.set_conjugated(conjugated)
    out = v.__array__()
    assert type(out) is np.ndarray and out.dtype == np.dtype(dtype) and out.shape == (70,)
    if dtype is not np.float16:  # a float read would not keep the NaN payloads
        assert bits(out) == bits(element_reads(v, dtype))
    if dtype in (np.float64, np.complex64, np.complex128) and name != "ComplexFloat16Vector":
        assert (scalar, conjugated) != (1, False) or bits(out) == bits(stored)
    elif name != "ComplexFloat16Vector":
        assert bits(out) == bits(stored)  # stored values, whatever the scalar
    row = v.T.__array__()
    assert row.shape == (1, 70) and bits(row) == bits(out)


def test_export_of_the_other_vectors():
    b = q.BitVector(130)
    for i in (0, 64, 127, 129):
        b[i] = True
    out = b.__array__()
    assert out.dtype == np.bool_ and out.shape == (130,) and np.flatnonzero(out).tolist() == [0, 64, 127, 129]
    b.set_scalar(3)
    assert b.T.__array__().shape == (1, 130)
    u = q.UnitVector(5, 2)
    u.set_scalar(-2)
    out = u.__array__()
    assert out.dtype == np.float64 and out.tolist() == [0, 0, -2, 0, 0]
    for v in (q.FloatVector(0), q.BitVector(0), q.ComplexFloat16Vector(0)):
        assert v.__array__().shape == (0,) and v.T.__array__().shape == (1, 0)


def test_export_ignores_dtype_and_copy():
    v = q.FloatVector(np.arange(3.0))
    a = v.__array__(dtype=np.float32, copy=False)
    assert a.dtype == np.float64
    a[0] = 5
    assert v[0] == 0
    assert not np.shares_memory(v.__array__(copy=False), v.__array__(copy=False))


def test_scaled_vector_leaves_through_array_when_its_buffer_is_refused():
    v = q.FloatVector(np.arange(3.0))
    v.set_scalar(2)
    with pytest.raises(BufferError, match=SCALED):
        memoryview(v)
    assert np.asarray(v).tolist() == [0, 2, 4]


# --- the export guard -------------------------------------------------------------------------

def test_file_backed_vectors_are_refused(file_storage):
    v = q.FloatVector(np.arange(3.0))
    assert v.backing_file not in ("", ":memory:")
    for export in (v.__array__, lambda: memoryview(v)):
        with pytest.raises(RuntimeError) as info:
            export()
        assert str(info.value) == BLOCKED


@pytest.mark.parametrize("file_name,allowed", [("snap.quorvane", True), ("data.bin", False)])
def test_snapshot_files_pass_the_guard(tmp_path, file_name, allowed):
    a = np.arange(4.0)
    path = tmp_path / file_name
    a.tofile(path)
    v = q.FloatVector._from_storage(4, str(path), 0, 0, 1 + 0j, False)
    for export in (v.__array__, lambda: np.asarray(memoryview(v))):
        if allowed:
            assert export().tolist() == a.tolist()
        else:
            with pytest.raises(RuntimeError, match="^Export to NumPy is blocked"):
                export()


@pytest.mark.parametrize("name,dtype,item", [("FloatVector", np.float64, 8), ("Int16Vector", np.int16, 2),
                                             ("ComplexFloat16Vector", np.complex64, 8), ("BitVector", None, 1)])
def test_export_limit(name, dtype, item):
    v = getattr(q, name)(5) if dtype is None else getattr(q, name)(values(dtype, 5))
    roads = [v.__array__] + ([lambda: memoryview(v)] if name in ("FloatVector", "Int16Vector") else [])
    q._set_numpy_export_max_bytes(5 * item - 1)
    for export in roads:
        with pytest.raises(RuntimeError) as info:
            export()
        assert str(info.value) == EXCEEDS
    q._set_numpy_export_max_bytes(5 * item)
    for export in roads:
        assert len(export()) == 5
    q._set_numpy_export_max_bytes(0)
    empty = getattr(q, name)(0)
    assert empty.__array__().shape == (0,)


# --- the buffer -------------------------------------------------------------------------------

@pytest.mark.parametrize("name,dtype,fmt", BUFFERED)
def test_buffer_layout(name, dtype, fmt):
    a = values(dtype, 6)
    v = getattr(q, name)(a)
    item = np.dtype(dtype).itemsize
    mv = memoryview(v)
    assert (mv.format, mv.itemsize, mv.ndim, mv.shape, mv.strides) == (fmt, item, 1, (6,), (item,))
    assert not mv.readonly and mv.nbytes == 6 * item and mv.c_contiguous and mv.f_contiguous
    row = memoryview(v.T)
    assert (row.format, row.ndim, row.shape, row.strides) == (fmt, 2, (1, 6), (6 * item, item))
    assert bits(np.asarray(v)) == bits(a) and np.asarray(v.T).shape == (1, 6)
    assert np.shares_memory(np.asarray(v), np.asarray(v.T))
    # Writes through the buffer reach the storage, skipping copy-on-write: the transposed view
    # that shares the storage sees them too.
    view = np.asarray(v)
    view[2] = values(dtype, 3, seed=9)[0]
    assert bits(np.asarray([v.get(2)], dtype)) == bits(view[2:3])
    assert bits(v.T.__array__()[0, 2:3]) == bits(view[2:3])


@pytest.mark.parametrize("name,dtype,fmt", BUFFERED)
def test_python_subclasses_export_their_bases_buffer(name, dtype, fmt):
    a = values(dtype, 4)
    v = type("Sub", (getattr(q, name),), {})(a)
    mv = memoryview(v)
    assert (mv.format, mv.shape, mv.strides) == (fmt, (4,), (np.dtype(dtype).itemsize,))
    assert bits(np.asarray(mv)) == bits(a) and np.shares_memory(np.asarray(mv), np.asarray(v))


def test_int8_buffer_is_writable():
    v = q.Int8Vector(np.arange(4, dtype=np.int8))
    mv = memoryview(v)
    assert mv.format == "b" and mv.itemsize == 1
    mv[1] = -5
    assert v[1] == -5


def test_empty_buffer():
    mv = memoryview(q.FloatVector(0))
    assert mv.shape == (0,) and mv.nbytes == 0
    assert memoryview(q.FloatVector(0).T).shape == (1, 0)


@pytest.mark.parametrize("scalar,conjugated", [(2, False), (1, True), (complex(1, math.nan), False), (-1, False)])
@pytest.mark.parametrize("name", ["FloatVector", "IntegerVector", "ComplexFloat64Vector"])
def test_scaled_or_conjugated_buffers_are_refused(name, scalar, conjugated):
    v = getattr(q, name)(3)
    v.set_scalar(scalar)
    v.set_conjugated(conjugated)
    with pytest.raises(BufferError) as info:
        memoryview(v)
    assert str(info.value) == SCALED


@pytest.mark.parametrize("make", [lambda: q.ComplexFloat16Vector(3), lambda: q.BitVector(3), lambda: q.UnitVector(3, 0)])
def test_other_vectors_have_no_buffer(make):
    with pytest.raises(TypeError):
        memoryview(make())


# --- lifetime: the exported bytes outlive whatever happens to the vector's storage -------------

def test_buffer_survives_close():
    v = q.FloatVector(np.arange(4.0))
    a = np.asarray(v)
    v.close()
    assert a.tolist() == [0, 1, 2, 3]
    a[0] = 7.0
    del v
    gc.collect()
    assert a[0] == 7.0


def test_buffer_survives_copy_on_write():
    v = q.FloatVector(np.arange(4.0))
    a = np.asarray(v)
    w = v.T
    v[0] = 5  # v takes storage of its own; the export keeps the shared one
    del w
    gc.collect()
    assert a.tolist() == [0, 1, 2, 3] and v[0] == 5


@pytest.mark.parametrize("make", [lambda: q.FloatVector(np.arange(4.0)), lambda: q.Int8Vector(4),
                                  lambda: q.ComplexFloat16Vector(4), lambda: q.BitVector(4)])
def test_closed_vector_exports_nothing(make):
    v = make()
    v.close()
    if type(v) in (q.FloatVector, q.Int8Vector):
        with pytest.raises(RuntimeError):
            memoryview(v)
    with pytest.raises(RuntimeError):
        v.__array__()
