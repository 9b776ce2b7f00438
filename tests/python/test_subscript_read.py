import gc

import numpy as np
import pytest

import _quorvane as q
import _quorvane_storageprobe as storage
from conftest import TYPED_CLASSES, elements, write

A = np.arange(12.0).reshape(3, 4) - 5.0  # negative values too, exact in every dtype below

TYPED = [(c.name, c.dtype) for c in TYPED_CLASSES]
STRUCTURED = ["TriangularFloatMatrix", "TriangularIntegerMatrix", "SymmetricMatrix", "AntiSymmetricMatrix",
              "DiagonalMatrix", "IdentityMatrix", "ComplexFloat16Matrix"]


def values(m):
    """Every element as it reads, lazy scalar and conjugation applied."""
    if hasattr(m, "__array__"):
        return np.asarray(m)
    return np.array(elements(m), dtype=complex).real


def float16_matrix(a):
    m = q.Float16Matrix(*a.shape)
    for (i, j), v in np.ndenumerate(a):
        write(m, i, j, v)
    return m


def bit_matrix(rows, cols, seed=3):
    b = q.DenseBitMatrix.random(rows, cols, 0.5, seed)
    return b, values(b).astype(bool)


def positions(component, n):
    """The positions a component selects, as NumPy selects them from an axis of n."""
    if isinstance(component, np.ndarray) and component.dtype != bool:
        component = component.astype(np.int64)
    return np.atleast_1d(np.arange(n)[component])


def oracle(a, key):
    """What a two-axis key selects from `a`, always 2-D: rectangular unless both parts are arrays."""
    if key is Ellipsis or (isinstance(key, (tuple, list)) and len(key) == 1):
        key = (Ellipsis, Ellipsis)
    rk, ck = key
    rows, cols = positions(rk, a.shape[0]), positions(ck, a.shape[1])
    if isinstance(rk, np.ndarray) and isinstance(ck, np.ndarray):
        rows, cols = np.broadcast_arrays(rows, cols)
        return a[rows, cols].reshape(1, -1)
    return a[np.ix_(rows, cols)]


def is_window(key):
    parts = (Ellipsis, Ellipsis) if key is Ellipsis or len(key) == 1 else key
    return all(isinstance(p, int) or p is Ellipsis or (isinstance(p, slice) and p.step in (None, 1)) for p in parts)


# ---- element keys -------------------------------------------------------------------------

@pytest.mark.parametrize("key, at", [
    ((0, 0), (0, 0)), ((2, 3), (2, 3)), ((-1, -4), (2, 0)), ((-3, -1), (0, 3)),
    ((True, False), (1, 0)), ([0, 1], (0, 1)),
])
@pytest.mark.parametrize("name, dtype", [("FloatMatrix", np.float64), ("IntegerMatrix", np.int32)])
def test_integer_pairs_name_one_element(name, dtype, key, at):
    m = getattr(q, name)(A.astype(dtype))
    assert m[key] == A[at]


@pytest.mark.parametrize("name, dtype, value, kind", [
    ("IntegerMatrix", np.int32, -2**31, int), ("Int16Matrix", np.int16, -7, int), ("Int8Matrix", np.int8, -1, int),
    ("Int64Matrix", np.int64, -2**63, int), ("UInt8Matrix", np.uint8, 255, int),
    ("UInt16Matrix", np.uint16, 65535, int), ("UInt32Matrix", np.uint32, 2**32 - 1, int),
    ("UInt64Matrix", np.uint64, 2**64 - 1, int), ("FloatMatrix", np.float64, -0.25, float),
    ("Float32Matrix", np.float32, 1.5, float), ("ComplexFloat64Matrix", np.complex128, 1 - 2j, complex),
])
def test_element_results_are_python_scalars(name, dtype, value, kind):
    m = getattr(q, name)(np.full((2, 3), value, dtype=dtype))
    assert type(m[1, 2]) is kind and m[1, 2] == value


def test_element_results_of_bit_and_half_classes():
    b, bits = bit_matrix(3, 5)
    assert [b[i, j] for i in range(3) for j in range(5)] == bits.ravel().tolist()
    assert type(b[0, 0]) is bool
    h = float16_matrix(np.array([[0.5, -3.0]]))
    assert (h[0, 1], type(h[0, 1])) == (-3.0, float)


def test_elements_apply_the_lazy_scalar_and_conjugation_through_matrixbase():
    m = q.FloatMatrix(A)
    m.scalar = 2
    assert m[1, 2] == 2 * A[1, 2]
    c = q.ComplexFloat64Matrix(A + 1j)
    c.set_conjugated(True)
    assert c[0, 1] == np.conj(A[0, 1] + 1j)
    m.set_transposed(True)
    assert m[3, 1] == 2 * A[1, 3]


def test_integer_and_bit_elements_are_stored_values():
    # The typed reads give the stored value; MatrixBase's read applies the scalar, as a float.
    m = q.IntegerMatrix(A.astype(np.int32))
    m.scalar = 3
    assert (m[1, 2], q.MatrixBase.__getitem__(m, (1, 2))) == (A[1, 2], 3.0 * A[1, 2])
    t = q.TriangularBitMatrix.random(4, 1.0, 1)
    t.scalar = 5
    assert (t[0, 1], t[1, 0], q.MatrixBase.__getitem__(t, (0, 1))) == (1.0, 0.0, 5.0)


@pytest.mark.parametrize("name", STRUCTURED)
def test_structured_elements_read_as_floats(name):
    m = getattr(q, name)(3)
    if name not in ("IdentityMatrix", "ComplexFloat16Matrix", "DiagonalMatrix"):
        write(m, 0, 1, 4.0)
    expected = values(m)
    for i in range(3):
        for j in range(3):
            assert m[i, j] == expected[i, j]
            assert type(m[i, j]) is (complex if name == "ComplexFloat16Matrix" else float)


def test_identity_diagonal_reads_its_scalar():
    m = q.IdentityMatrix(3)
    m.scalar = 2.5
    assert (m[1, 1], m[1, 2]) == (2.5, 0.0)


# ---- refused keys -------------------------------------------------------------------------

PROVIDED = "Matrix indices must be provided as [row, col]"
TWO_D = "Matrix indices must be 2D (row, col) for matrices/vectors"
NOT_INT = "Matrix indices must be integers or slices"
OUT = "Index out of bounds"
ADVANCED_1D = "Advanced index array must be 1D"


@pytest.mark.parametrize("key, error, message", [
    (0, TypeError, PROVIDED), (slice(0, 2), TypeError, PROVIDED), (np.array([0, 1]), TypeError, PROVIDED),
    (None, TypeError, PROVIDED), ((), TypeError, TWO_D), ((0, 1, 2), TypeError, TWO_D),
    ([0, 1, 2], TypeError, TWO_D), ((0,), TypeError, "Matrix indices must be (row, col)"),
    ((3, 0), IndexError, OUT), ((-4, 0), IndexError, OUT), ((0, 4), IndexError, OUT), ((0, -5), IndexError, OUT),
    ((np.int64(1), 0), TypeError, NOT_INT), ((0, np.bool_(True)), TypeError, NOT_INT),
    ((1.0, 0), TypeError, NOT_INT), (([0, 1], 0), TypeError, NOT_INT), (("0", 0), TypeError, NOT_INT),
    ((None, 0), ValueError, "newaxis/None would create >2D result; not supported (matrices/vectors only)"),
    ((slice(None, None, 0), 0), ValueError, "Invalid slice"), ((slice(0.5, 2), 0), ValueError, "Invalid slice"),
    ((np.array([True, False]), 0), IndexError, "Boolean index length must match dimension length"),
    ((np.ones((3, 1), bool), 0), TypeError, "Boolean index array must be 1D"),
    ((np.array([3]), 0), IndexError, OUT), ((np.array([-4]), 0), IndexError, OUT),
    ((np.array([[0]]), 0), TypeError, ADVANCED_1D), ((np.array(0), 0), TypeError, ADVANCED_1D),
    ((np.array(["a"]), 0), TypeError, "Advanced index arrays must be integer or boolean"),
    ((5, None), IndexError, OUT), ((None, 9), ValueError, "newaxis/None"),  # the row is looked at first
    ((0, slice(None, None, 0)), ValueError, "Invalid slice"),
])
@pytest.mark.parametrize("make", [
    lambda: q.FloatMatrix(A), lambda: q.UInt16Matrix(A.astype(np.uint16)), lambda: bit_matrix(3, 4)[0],
], ids=["FloatMatrix", "UInt16Matrix", "DenseBitMatrix"])
def test_refused_keys(make, key, error, message):
    with pytest.raises(error, match=message.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)")):
        make()[key]


def test_an_integer_past_64_bits_fails_its_conversion():
    with pytest.raises(RuntimeError):
        q.FloatMatrix(A)[2**64, 0]


@pytest.mark.parametrize("name", STRUCTURED)
def test_structured_classes_slice_nothing_but_parse_first(name):
    m = getattr(q, name)(3)
    for key in [(slice(0, 2), slice(0, 2)), (0, slice(None)), (np.array([0]), 1), Ellipsis]:
        with pytest.raises(NotImplementedError, match="Slicing not supported for this matrix type yet"):
            m[key]
    with pytest.raises(ValueError, match="Invalid slice"):
        m[0:5:0, 0]
    with pytest.raises(IndexError, match=OUT):
        m[3, 0:1]


def test_triangular_bit_matrix_takes_element_keys_only():
    t = q.TriangularBitMatrix.random(3, 1.0, 2)
    assert (t[0, 1], t[-1, 0], type(t[0, 2])) == (1.0, 0.0, float)
    with pytest.raises(TypeError, match=r"Matrix indices must be integers \(no slices\) for this operation"):
        t[0, :]
    with pytest.raises(IndexError, match=OUT):
        t[0, 9]


# ---- sub-matrix keys, NumPy as the oracle --------------------------------------------------

ELLIPSIS_KEYS = [Ellipsis, (Ellipsis,), [Ellipsis], (Ellipsis, 0), (1, Ellipsis), (Ellipsis, slice(1, 3))]
SLICE_KEYS = [
    (slice(1, 3), slice(2, 4)), (2, slice(1, 4)), (slice(0, 3), 2), (slice(None), slice(None)),
    (slice(None, None, -1), slice(None)), (slice(None, None, 2), slice(None, None, -2)), (2, slice(None, None, 2)),
    (slice(5, None), 0), (slice(-100, 100), 0), (slice(3, 3), slice(None)), (slice(None, None, -1), 0),
    (slice(2, 0, -1), slice(3, 0, -2)), (slice(0, 3, 5), slice(1, 2)), (slice(1, 1, 2), slice(None)),
]
MASK_KEYS = [
    (np.array([True, False, True]), slice(None)), (slice(1, 3), np.array([False, True, True, False])),
    (np.zeros(3, bool), slice(None)), (np.array([True, False, True]), np.array([False, True, False, True])),
    (np.array([False, True, False]), np.array([True, True, False, True])),
]
ARRAY_KEYS = [
    (np.array([2, -1, 2]), slice(1, 3)), (np.array([0.9, 1.2]), 0), (np.array([], np.int64), slice(None)),
    (1, np.array([3, 0, 0, 2], np.uint8)), (0, np.array([-1, 0], np.int8)), (np.array([2, 0]), slice(None, None, -1)),
    (np.array([0, 1, 2]), np.array([0, 1, 2])), (np.array([1]), np.array([0, 1, 2])),
    (np.array([0, 2, 1]), np.array([3])), (np.array([], np.int64), np.array([], np.int64)),
    (np.array([], np.int64), np.array([1])), (np.array([True, False, True]), np.array([1, 3])),
    (np.array(["2", "0"]), 1),
]


@pytest.mark.parametrize("key", ELLIPSIS_KEYS + SLICE_KEYS + MASK_KEYS + ARRAY_KEYS)
@pytest.mark.parametrize("name, dtype", TYPED)
def test_selections_match_numpy(name, dtype, key):
    # Unsigned values stay small: a view's export reads through float64.
    source = (A if np.issubdtype(dtype, np.signedinteger) or not np.issubdtype(dtype, np.integer) else A + 5).astype(dtype)
    m = getattr(q, name)(source)
    sub = m[key]
    assert type(sub) is type(m)
    np.testing.assert_array_equal(values(sub), oracle(source, key))
    assert storage.shares_storage(sub, m) == is_window(key)


@pytest.mark.parametrize("key", [(slice(0, 2), slice(1, 3)), (slice(None, None, -1), 1), (np.array([2, 0]), 3)])
def test_half_and_bit_selections(key):
    h = float16_matrix(A)
    np.testing.assert_array_equal(values(h[key]), oracle(A, key))
    assert type(h[key]) is q.Float16Matrix and storage.shares_storage(h[key], h) == is_window(key)
    b, bits = bit_matrix(3, 4)
    sub = b[key]
    np.testing.assert_array_equal(values(sub).astype(bool), oracle(bits, key))
    assert type(sub) is q.DenseBitMatrix and not storage.shares_storage(sub, b)  # bits are always copied


def test_a_wide_bit_matrix_copies_across_words():
    b, bits = bit_matrix(5, 150, seed=9)
    for key in [(slice(None), slice(None)), (slice(1, 4), slice(60, 140)), (slice(None, None, -2), slice(None, None, 3)),
                (np.array([4, 0]), np.array([149, 64]))]:
        np.testing.assert_array_equal(values(b[key]).astype(bool), oracle(bits, key))


def test_mismatched_paired_arrays_are_refused():
    m = q.FloatMatrix(A)
    with pytest.raises(ValueError, match=r"Row and column index arrays must have the same length or be "
                                         r"broadcastable \(length 1\)"):
        m[np.array([0, 1]), np.array([0, 1, 2])]


# ---- views --------------------------------------------------------------------------------

B = np.arange(20.0).reshape(4, 5)


@pytest.mark.parametrize("key, window", [
    ((slice(1, 3), slice(2, 5)), (2, 3, 1, 2, 4, 5, False)),
    ((2, slice(1, 4)), (1, 3, 2, 1, 4, 5, False)),
    ((slice(1, 4), 2), (3, 1, 1, 2, 4, 5, False)),
    ((slice(4, 4), slice(None)), (0, 5, 4, 0, 4, 5, False)),
])
def test_views_are_windows_of_the_source_storage(key, window):
    assert storage.window(q.FloatMatrix(B)[key]) == window


def test_a_view_of_a_view_adds_its_offsets():
    inner = q.FloatMatrix(B)[1:4, 1:5]
    outer = inner[1:3, 2:4]
    assert storage.window(outer) == (2, 2, 2, 3, 4, 5, False)
    np.testing.assert_array_equal(values(outer), B[2:4, 3:5])


def test_a_view_of_a_transposed_source_keeps_storage_orientation():
    m = q.FloatMatrix(B)
    m.set_transposed(True)  # reads as B.T, 5 x 4
    view = m[0:2, 1:4]
    assert storage.window(view) == (3, 2, 1, 0, 4, 5, True)
    np.testing.assert_array_equal(values(view), B.T[0:2, 1:4])
    np.testing.assert_array_equal(values(view[1:, ::-1]), B.T[1:2, 1:4][:, ::-1])
    np.testing.assert_array_equal(values(m[::2, np.array([3, 0])]), B.T[::2][:, [3, 0]])


@pytest.mark.parametrize("name, dtype, scalar, conjugated", [
    ("FloatMatrix", np.float64, 3, False), ("IntegerMatrix", np.int32, -2, False),
    ("ComplexFloat64Matrix", np.complex128, 1 + 2j, True), ("ComplexFloat32Matrix", np.complex64, 1, True),
])
def test_views_and_copies_of_scaled_or_conjugated_sources_read_alike(name, dtype, scalar, conjugated):
    source = (B + 1j * B[::-1] if np.issubdtype(dtype, np.complexfloating) else B).astype(dtype)
    m = getattr(q, name)(source)
    m.scalar = scalar
    m.set_conjugated(conjugated)
    expected = scalar * source
    if conjugated:
        expected = np.conj(expected)
    view, copy = m[0:2, 1:3], m[0:2, np.array([1, 2])]
    assert storage.shares_storage(view, m) and not storage.shares_storage(copy, m)
    for sub in (view, copy):
        assert (sub.scalar, sub.is_conjugated()) == (scalar, conjugated)
        np.testing.assert_allclose(values(sub), expected[0:2, 1:3], rtol=1e-6)


def test_writes_after_copy_on_write_leave_views_as_they_were():
    m = q.FloatMatrix(B)
    view = m[1:3, 1:3]
    write(m, 1, 1, 99.0)
    write(view, 1, 1, -1.0)
    assert (m[1, 1], m[2, 2], view[0, 0], view[1, 1]) == (99.0, B[2, 2], B[1, 1], -1.0)
    del m
    gc.collect()
    np.testing.assert_array_equal(values(view), [[B[1, 1], B[1, 2]], [B[2, 1], -1.0]])


def test_copies_own_their_storage():
    m = q.FloatMatrix(B)
    copy = m[::2, :]
    write(copy, 0, 0, 42.0)
    assert (m[0, 0], copy[0, 0], copy.is_temporary) == (B[0, 0], 42.0, True)


@pytest.mark.parametrize("key, refused", [
    ((1, 2), False), ((slice(1, -1), slice(1, 3)), False), ((np.array([2, 0]), slice(None)), False), ((9, 0), True),
])
def test_subscripts_and_explicit_getitem_calls_read_alike(key, refused):
    # m[key] takes the mapping slot; the method, a Python subclass that keeps it and one that
    # replaces it must all behave as before.
    class Plain(q.FloatMatrix):
        pass

    class Own(q.FloatMatrix):
        def __getitem__(self, key):
            return ("own", key)

    m = q.FloatMatrix(A)
    reads = [lambda: m[key], lambda: m.__getitem__(key), lambda: q.MatrixBase.__getitem__(m, key),
             lambda: Plain(A)[key]]
    for read in reads:
        if refused:
            with pytest.raises(IndexError, match="Index out of bounds"):
                read()
        else:
            expected = A[key] if isinstance(key[0], int) else oracle(A, key)
            np.testing.assert_array_equal(np.asarray(read()), expected)
    assert Own(A)[key][1] is key
