import numpy as np
import pytest

import _quorvane as q
import _quorvane_convertprobe as probe
from conftest import TYPED_CLASSES, VECTOR_CLASSES, elements

F16_MSG = "Float16Matrix(np_array): expected dtype float16 and rank-2"
CF16_MSG = "ComplexFloat16Matrix(np_array): expected dtype complex64 or complex128 and rank-2"
RANK2 = "Number of dimensions must be 2"
RANK1 = "Expected a 1D NumPy array for vector conversion"

def stored(m, cls, rows, cols):
    """The bytes of m's storage, read as a rows x cols matrix of cls from a reopened copy."""
    return np.asarray(cls._from_storage(rows, cols, m.copy_storage(), 0, 0, 1, False))


def half_bits(m):
    """Stored binary16 patterns: a Float16Matrix's, or a complex one's real and imaginary planes."""
    rows, cols = m.shape
    if type(m) is q.Float16Matrix:
        return stored(m, q.UInt16Matrix, rows, cols)
    planes = stored(m, q.UInt16Matrix, 2 * rows, cols)
    return planes[:rows], planes[rows:]


def bit_words(m):
    """Every stored word of a bit matrix, one row of whole words per stored row."""
    rows, cols = m.shape
    return stored(m, q.UInt64Matrix, rows, -(-cols // 64))


def packed_by_numpy(a):
    """The words a bit matrix holding the bool array `a` stores (any non-zero byte a set bit):
    column j is bit j mod 64, least significant first, of little-endian word j // 64."""
    rows, cols = a.shape
    padded = np.zeros((rows, -(-cols // 64) * 64), bool)
    padded[:, :cols] = a.view(np.uint8) != 0
    return np.packbits(padded, axis=1, bitorder="little").view("<u8").reshape(rows, -1)


# Bit patterns that a float conversion would not keep: NaN payloads, signed zero, subnormals.
SPECIAL_HALF_BITS = np.array([0x7E01, 0xFD55, 0x8000, 0x0001, 0x7C00, 0xFC00, 0x3C00, 0x83FF], dtype=np.uint16)


def half_grid(rows, cols):
    bits = np.resize(SPECIAL_HALF_BITS, rows * cols).reshape(rows, cols)
    return (bits + np.arange(rows * cols, dtype=np.uint16).reshape(rows, cols) * 0x10 * (bits < 0x7C00)).view(np.float16)


# Each layout turns a function of a shape into an array of exactly that shape.
LAYOUTS = {
    "C": lambda make, r, c: make(r, c),
    "F": lambda make, r, c: np.asfortranarray(make(r, c)),
    "steps 2 and 3": lambda make, r, c: make(2 * r, 3 * c)[::2, ::3],
    "reversed both": lambda make, r, c: make(r, c)[::-1, ::-1],
    "broadcast row": lambda make, r, c: np.broadcast_to(make(1, c), (r, c)),
    "transposed": lambda make, r, c: make(c, r).T,
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("shape", [(5, 7), (37, 70), (0, 4)])
def test_float16_keeps_bit_patterns_in_every_layout(layout, shape):
    a = LAYOUTS[layout](half_grid, *shape)
    for m in (q.Float16Matrix(a), q.asarray(a)):
        assert type(m) is q.Float16Matrix and m.shape == a.shape
        np.testing.assert_array_equal(half_bits(m), a.view(np.uint16))


def complex_values(dtype, rows, cols):
    rng = np.random.default_rng(1)
    return (rng.standard_normal((rows, cols)) * 100 + 1j * rng.standard_normal((rows, cols))).astype(dtype)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_complex_half_narrows_each_part_through_float32(dtype, layout):
    a = LAYOUTS[layout](lambda r, c: complex_values(dtype, r, c), 6, 9)
    real, imag = half_bits(q.ComplexFloat16Matrix(a))
    np.testing.assert_array_equal(real, a.real.astype(np.float32).astype(np.float16).view(np.uint16))
    np.testing.assert_array_equal(imag, a.imag.astype(np.float32).astype(np.float16).view(np.uint16))


def test_complex_half_special_parts():
    # 1 + 2**-11 + 2**-40 is just above a binary16 halfway point, but float32 rounds it onto it,
    # and the tie then goes to even: the two roundings give 1.0 where one would give the next half.
    twice = 1 + 2.0**-11 + 2.0**-40
    a = np.array([[1 + 2j, 1e5 - 1e5j, twice + 0j]], dtype=np.complex128)
    real, imag = half_bits(q.ComplexFloat16Matrix(a))
    assert list(real[0].view(np.float16)) == [1.0, np.inf, 1.0]
    assert list(imag[0].view(np.float16)) == [2.0, -np.inf, 0.0]
    assert np.float16(twice) != np.float16(1.0)
    np.testing.assert_array_equal(half_bits(q.ComplexFloat16Matrix(a.astype(np.complex64)))[0][0, :2], real[0, :2])


# The dtype is judged first for Float16Matrix and the rank first for ComplexFloat16Matrix.
@pytest.mark.parametrize("cls,array,error,message", [
    ("Float16Matrix", np.zeros(3, np.float16), ValueError, RANK2),
    ("Float16Matrix", np.zeros((2, 2, 2), np.float16), ValueError, RANK2),
    ("Float16Matrix", np.zeros((2, 2), np.float32), TypeError, F16_MSG),
    ("Float16Matrix", np.zeros(3, np.float32), TypeError, F16_MSG),
    ("Float16Matrix", np.zeros((2, 2), ">f2"), TypeError, F16_MSG),
    ("ComplexFloat16Matrix", np.zeros(3, np.float64), ValueError, RANK2),
    ("ComplexFloat16Matrix", np.zeros(3, ">c8"), ValueError, RANK2),
    ("ComplexFloat16Matrix", np.zeros((2, 2), np.float64), TypeError, CF16_MSG),
    ("ComplexFloat16Matrix", np.zeros((2, 2), np.float16), TypeError, CF16_MSG),
    ("ComplexFloat16Matrix", np.zeros((2, 2), ">c16"), TypeError, CF16_MSG),
])
def test_half_constructor_refusals(cls, array, error, message):
    with pytest.raises(error) as info:
        getattr(q, cls)(array)
    assert str(info.value) == message


def test_half_constructors_copy_and_leave_other_constructors_alone():
    a = half_grid(3, 4)
    m = q.Float16Matrix(a)
    a[:] = 0
    assert half_bits(m).any()
    assert q.Float16Matrix(2, 3).shape == (2, 3)
    assert q.ComplexFloat16Matrix(np.zeros((0, 3), np.complex64)).shape == (0, 3)


# A broadcast view is a few bytes of NumPy memory with a shape far beyond any storage.
@pytest.mark.parametrize("make", [
    lambda: q.Float16Matrix(np.broadcast_to(np.float16(1), (2**31, 2**30))),
    lambda: q.ComplexFloat16Matrix(np.broadcast_to(np.complex64(1), (2**30, 2**29))),
    lambda: q.asarray(np.broadcast_to(np.float16(1), (2**31, 2**30))),
    lambda: q.asarray(np.broadcast_to(np.bool_(True), (2**33, 2**29))),
], ids=["float16", "complex half", "asarray float16", "asarray bool"])
def test_huge_broadcast_views_are_refused_by_the_storage(make):
    with pytest.raises((OverflowError, ValueError, RuntimeError, MemoryError)) as info:
        make()
    assert "array is too big" not in str(info.value)


def bit_reference(a):
    return np.array([[complex(v) != 0 for v in row] for row in elements(a)], dtype=bool)


BOOL_LAYOUTS = {
    "3x130": lambda rng: rng.random((3, 130)) < 0.5,
    "5x64": lambda rng: rng.random((5, 64)) < 0.5,
    "column step 2": lambda rng: (rng.random((4, 200)) < 0.5)[:, ::2],
    "F": lambda rng: np.asfortranarray(rng.random((7, 90)) < 0.5),
    "reversed": lambda rng: (rng.random((6, 77)) < 0.5)[::-1, ::-1],
    "non-0/1 bytes": lambda rng: rng.integers(0, 4, (3, 40), dtype=np.uint8).view(np.bool_),
    "empty": lambda rng: np.zeros((3, 0), bool),
}


@pytest.mark.parametrize("layout", BOOL_LAYOUTS)
def test_asarray_packs_bool_arrays(layout):
    a = BOOL_LAYOUTS[layout](np.random.default_rng(2))
    truth = a.view(np.uint8) != 0
    packed = q.asarray(a)
    assert type(packed) is q.DenseBitMatrix and packed.shape == a.shape
    np.testing.assert_array_equal(bit_reference(packed), truth)
    words = bit_words(packed)
    np.testing.assert_array_equal(words, packed_by_numpy(a))
    used = (a.shape[1] + 63) // 64
    if a.shape[1] % 64:
        assert not (words[:, used - 1] >> np.uint64(a.shape[1] % 64)).any()


# From 1 MiB of bytes the pack runs in blocks on the worker threads, without the lock.
@pytest.mark.parametrize("make", [
    lambda rng: rng.random((1100, 1000)) < 0.5,
    lambda rng: np.asfortranarray(rng.random((1000, 1100)) < 0.5),
    lambda rng: rng.integers(0, 4, (1, (3 << 20) + 5), dtype=np.uint8).view(np.bool_)[:, 5:],
], ids=["C", "F", "one long unaligned row"])
def test_large_bool_arrays_pack_alike_on_the_pool(make):
    a = make(np.random.default_rng(5))
    packed = q.asarray(a)
    np.testing.assert_array_equal(bit_words(packed), packed_by_numpy(a))
    flags = a[0] if a.shape[0] == 1 else a.ravel(order="K")[: 3 << 19]  # rank 1, past 1 MiB
    vector = q.asarray(flags)
    assert type(vector) is q.BitVector
    np.testing.assert_array_equal(vector.__array__(), flags.view(np.uint8) != 0)


def test_packing_word_layout():
    a = np.zeros((3, 130), bool)
    a[1, 0] = a[1, 129] = a[2, 128] = a[0, 64] = True
    words = bit_words(q.asarray(a))[:, :3]
    np.testing.assert_array_equal(words, np.array([[0, 1, 0], [1, 0, 2], [0, 0, 1]], dtype=np.uint64))


TYPED_2D = [(c.dtype, getattr(q, c.name)) for c in TYPED_CLASSES]


@pytest.mark.parametrize("dtype,cls", TYPED_2D)
def test_asarray_rank2_keeps_the_dtype(dtype, cls):
    a = (np.arange(12).reshape(3, 4) * (1 + 1j if np.issubdtype(dtype, np.complexfloating) else 1)).astype(dtype)
    m = q.asarray(a[:, ::-1])
    assert type(m) is cls
    np.testing.assert_array_equal(np.array(elements(m)), a[:, ::-1])


@pytest.mark.parametrize("arg,error,message", [
    (np.zeros(()), ValueError, "asarray only supports 1D or 2D arrays"),
    (np.zeros((2, 2, 2)), ValueError, "asarray only supports 1D or 2D arrays"),
    (np.zeros(3, np.complex64), TypeError, "Unsupported dtype for 1D asarray"),
    (np.zeros(3, ">f8"), TypeError, "Unsupported dtype for 1D asarray"),
    (np.zeros(3, ">f2"), TypeError, "Unsupported dtype for 1D asarray"),
    (np.zeros(3, object), TypeError, "Unsupported dtype for 1D asarray"),
    (np.zeros((2, 2), ">f8"), TypeError, "Unsupported dtype for 2D asarray"),
    (np.zeros((2, 2), ">f2"), TypeError, "Unsupported dtype for 2D asarray"),
    (np.zeros((2, 2), "U3"), TypeError, "Unsupported dtype for 2D asarray"),
    ([[1.0, 2.0]], TypeError, None),
])
def test_asarray_refusals(arg, error, message):
    with pytest.raises(error) as info:
        q.asarray(arg)
    if message is not None:
        assert str(info.value) == message


# One-dimensional sources: contiguous, step 3, reversed, broadcast, empty.
ONE_D = {
    "contiguous": lambda a: a,
    "step 3": lambda a: np.resize(a, 3 * len(a))[::3],
    "reversed": lambda a: a[::-1],
    "broadcast": lambda a: np.broadcast_to(a[:1], (len(a),)),
    "empty": lambda a: a[:0],
}
ONE_D_TYPES = [(np.float64, "float64"), (np.int32, "int32"), (np.int64, "int64"), (np.int8, "int8"), (np.int16, "int16"),
               (np.uint8, "uint8"), (np.uint16, "uint16"), (np.uint32, "uint32"), (np.uint64, "uint64")]


VECTOR_DTYPE_NAMES = {v.name: v.dtype_name for v in VECTOR_CLASSES}


def asarray_vector(a):
    """asarray of a rank-1 array as (element type name, scaled elements, stored half bits or None)."""
    v = q.asarray(a)
    values = [v.get_element_as_complex(i) for i in range(len(v))]
    bits = None
    if type(v) is q.Float16Vector:  # the stored patterns, read back through a uint16 view of a copy
        bits = list(q.UInt16Vector._from_storage(len(v), v.copy_storage(), 0, 0, 1, False)) if len(v) else []
    return VECTOR_DTYPE_NAMES[type(v).__name__], values, bits


def sample(dtype, n=9):
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return np.random.default_rng(3).integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    return (np.random.default_rng(3).standard_normal(n) * 10).astype(dtype)


@pytest.mark.parametrize("layout", ONE_D)
@pytest.mark.parametrize("dtype,code", ONE_D_TYPES + [(np.float32, "float64")])
@pytest.mark.parametrize("route", [probe.vector_from_numpy, asarray_vector])
def test_vectors_from_rank1_arrays(route, dtype, code, layout):
    a = ONE_D[layout](sample(dtype))
    got_code, values, _ = route(a)
    assert got_code == code  # float32 widens to a float64 vector
    expected = [complex(v) for v in (a.astype(np.float64) if dtype == np.float32 else a).tolist()]
    assert values == expected


def test_float32_widening_is_exact():
    _, values, _ = asarray_vector(np.array([0.1], np.float32))
    assert values[0].real == float(np.float32(0.1)) != 0.1


@pytest.mark.parametrize("layout", ONE_D)
def test_float16_and_bool_vectors(layout):
    halves = ONE_D[layout](SPECIAL_HALF_BITS.view(np.float16))
    code, _, bits = asarray_vector(halves)
    assert code == "float16" and bits == halves.view(np.uint16).tolist()
    flags = ONE_D[layout](np.random.default_rng(4).integers(0, 3, 70, dtype=np.uint8).view(np.bool_))
    for route in (probe.vector_from_numpy, asarray_vector):
        code, values, _ = route(flags)
        assert code == "bit" and values == [complex(v != 0) for v in flags.view(np.uint8)]


@pytest.mark.parametrize("route,arg,error,message", [
    (probe.vector_from_numpy, np.zeros(3, np.float16), TypeError, "Unsupported NumPy dtype for vector conversion"),
    (probe.vector_from_numpy, np.zeros(3, np.complex128), TypeError, "Unsupported NumPy dtype for vector conversion"),
    (probe.vector_from_numpy, np.zeros(3, ">f8"), TypeError, "Unsupported NumPy dtype for vector conversion"),
    (probe.vector_from_numpy, np.zeros((2, 2)), ValueError, RANK1),
    (probe.vector_from_numpy, np.zeros((2, 2), bool), ValueError, RANK1),
    (probe.asarray_vector, np.zeros((2, 2), np.float32), ValueError, RANK1),
    (asarray_vector, np.zeros(3, np.complex64), TypeError, "Unsupported dtype for 1D asarray"),
    (probe.row_matrix, np.zeros((2, 2), np.complex64), ValueError, RANK1),
    (probe.row_matrix, np.zeros(3, ">c8"), TypeError, "Unsupported NumPy dtype for matrix conversion"),
])
def test_rank1_refusals(route, arg, error, message):
    with pytest.raises(error) as info:
        route(arg)
    assert str(info.value) == message


ROW_TYPES = [(t, c) for t, c in TYPED_2D] + [(np.bool_, q.DenseBitMatrix), (np.float16, q.Float16Matrix)]


@pytest.mark.parametrize("layout", ONE_D)
@pytest.mark.parametrize("dtype,cls", ROW_TYPES)
def test_operands_of_rank1_become_one_row(dtype, cls, layout):
    base = (np.arange(1, 10) % 4).astype(dtype) if dtype != np.bool_ else np.arange(9) % 2 == 0
    a = ONE_D[layout](base)
    m = probe.row_matrix(a)
    assert type(m) is cls and m.shape == (1, len(a))
    if dtype == np.float16:
        np.testing.assert_array_equal(half_bits(m)[0] if len(a) else [], a.view(np.uint16))
    else:
        np.testing.assert_array_equal(np.array(elements(m)).reshape(1, len(a)), a[None, :])


# Fields of a packed record: strides of no whole number of elements.
def test_record_fields_import_from_their_own_positions():
    record = np.dtype([("pad", np.int8), ("x", np.float16), ("y", np.float32)])
    cells = np.zeros((3, 5), dtype=record)
    cells["x"] = half_grid(3, 5)
    cells["y"] = np.arange(15).reshape(3, 5)
    np.testing.assert_array_equal(half_bits(q.Float16Matrix(cells["x"])), cells["x"].view(np.uint16))
    _, values, _ = asarray_vector(cells["y"][1])
    assert values == [complex(v) for v in range(5, 10)]
