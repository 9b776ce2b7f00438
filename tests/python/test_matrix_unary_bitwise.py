"""The complement ~ of the integer and bit classes, invert of the integer and triangular
classes, T / H / transpose / conjugate / conj of every matrix, ^ & | of dense bit matrices and
the element-wise product of triangular bit matrices, with NumPy as the oracle."""
import struct

import numpy as np
import pytest

import _quorvane as q
import _quorvane_storageprobe as storageprobe
from conftest import elements, filled

pytestmark = pytest.mark.usefixtures("unlimited_export")

INTEGER_DTYPES = {"IntegerMatrix": np.int32, "Int16Matrix": np.int16, "Int8Matrix": np.int8,
                  "Int64Matrix": np.int64, "UInt8Matrix": np.uint8, "UInt16Matrix": np.uint16,
                  "UInt32Matrix": np.uint32, "UInt64Matrix": np.uint64}


def logical(m):
    """Every logical element as NumPy sees it through the element reads (scalar applied)."""
    return np.array(elements(m)).reshape(m.shape)


def raw(m):
    """Stored values at logical positions, the scalar left out, for the classes with get."""
    return np.array([[m.get(i, j) for j in range(m.shape[1])] for i in range(m.shape[0])])


def bits(values):
    return q.asarray(np.ascontiguousarray(values, dtype=bool))


def strict_upper(n, rng, density=0.5, k=1):
    return np.triu(rng.random((n, n)) < density, k)


# --- ~ ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", INTEGER_DTYPES)
def test_complement_of_dense_integer_zeros_and_the_kept_scalar(name):
    dtype = INTEGER_DTYPES[name]
    m = getattr(q, name)(np.zeros((2, 3), dtype))
    m.scalar = 2
    c = ~m
    assert type(c) is type(m) and c.shape == (2, 3) and c.scalar == 2
    np.testing.assert_array_equal(raw(c), np.invert(np.zeros((2, 3), dtype)))  # -1, or the type's maximum


@pytest.mark.parametrize("name", ["IntegerMatrix", "UInt8Matrix", "Int64Matrix"])
def test_complement_of_a_transpose_reads_logically(name, rng):
    dtype = INTEGER_DTYPES[name]
    values = rng.integers(0, 100, (2, 3)).astype(dtype)
    c = ~getattr(q, name)(values).T
    assert c.shape == (3, 2) and not c.is_transposed()
    np.testing.assert_array_equal(raw(c), np.invert(values.T))


def test_complement_of_bit_matrices_keeps_padding_zero(rng):
    c = ~q.DenseBitMatrix(3, 130)
    assert type(c) is q.DenseBitMatrix and c.shape == (3, 130)
    assert q.sum(c) == 390  # bits past column 130 of each row stay zero
    values = rng.random((3, 130)) < 0.5
    np.testing.assert_array_equal(np.asarray(~bits(values).T), ~values.T)


@pytest.mark.parametrize("transposed", [False, True])
def test_complement_of_a_bit_triangle_is_its_strict_triangle(transposed, rng):
    values = strict_upper(70, rng)
    m = filled(q.TriangularBitMatrix, values, 70)
    if transposed:
        m = m.T
        values = values.T
    c = ~m
    assert type(c) is q.TriangularBitMatrix and c.is_transposed() == transposed
    inside = np.tril(np.ones((70, 70), bool), -1) if transposed else np.triu(np.ones((70, 70), bool), 1)
    np.testing.assert_array_equal(np.asarray(c), inside & ~values)
    assert q.sum(c) == 70 * 69 // 2 - values.sum()


@pytest.mark.parametrize("diagonal", [False, True])
def test_complement_of_integer_and_float_triangles(diagonal):
    n, k = 4, 0 if diagonal else 1
    inside = np.triu(np.ones((n, n), bool), k)
    c = ~q.TriangularIntegerMatrix(n, diagonal)
    np.testing.assert_array_equal(raw(c), np.where(inside, -1, 0))
    t = q.TriangularFloatMatrix(n, diagonal).T
    c = ~t
    assert c.is_transposed()
    values = raw(c)
    for (i, j), v in np.ndenumerate(values):
        if inside[j, i]:
            assert struct.pack("<d", v) == b"\xff" * 8  # stored 0.0 complemented: the all-ones NaN
        else:
            assert v == 0.0


@pytest.mark.parametrize("make", [lambda: q.FloatMatrix(2, 2), lambda: q.DiagonalMatrix(2),
                                  lambda: q.ComplexFloat64Matrix(2, 2), lambda: q.SymmetricMatrix(2)])
def test_no_complement_for_float_complex_and_structured_classes(make):
    with pytest.raises(TypeError):
        ~make()


# --- invert ------------------------------------------------------------------------------------

@pytest.mark.parametrize("make, message", [
    (lambda: q.IntegerMatrix(2, 2), "Inverse not implemented for IntegerMatrix"),
    (lambda: q.TriangularFloatMatrix(3), "Strictly upper triangular matrices are singular (not invertible)."),
    (lambda: q.TriangularFloatMatrix(3, True), "Strictly upper triangular matrices are singular (not invertible)."),
])
def test_invert_refusals(make, message):
    with pytest.raises(RuntimeError) as error:
        make().invert()
    assert str(error.value) == message


@pytest.mark.parametrize("transposed", [False, True])
def test_invert_of_a_causal_set_is_its_moebius_matrix(transposed):
    causet = q.sprinkle(q.MinkowskiDiamond(2), 60, 5)
    if transposed:
        causet = causet.T
    c = np.asarray(causet).astype(np.float64)
    mu = causet.invert()
    assert type(mu) is q.TriangularFloatMatrix and mu.is_transposed() == transposed
    np.testing.assert_allclose(np.asarray(mu), np.linalg.inv(np.eye(60) + c), atol=1e-12)


# --- T, H, conjugate ----------------------------------------------------------------------------

TRANSPOSABLE = [
    lambda rng: q.FloatMatrix(rng.standard_normal((2, 3))),
    lambda rng: q.IntegerMatrix(rng.integers(-5, 5, (2, 3)).astype(np.int32)),
    lambda rng: q.ComplexFloat64Matrix(rng.standard_normal((2, 3)) + 1j * rng.standard_normal((2, 3))),
    lambda rng: bits(rng.random((2, 3)) < 0.5),
    lambda rng: filled(q.TriangularFloatMatrix, np.triu(rng.standard_normal((3, 3)), 1), 3),
    lambda rng: filled(q.DiagonalMatrix, np.diag([1.0, 2.0, 3.0]), 3),
    lambda rng: filled(q.SymmetricMatrix, np.array([[1.0, 2.0], [2.0, 5.0]]), 2),
    lambda rng: q.IdentityMatrix(2, 3),
]


@pytest.mark.parametrize("make", TRANSPOSABLE)
def test_transpose_twice_and_hermitian_twice_give_the_matrix_back(make, rng):
    m = make(rng)
    for t in (m.T, m.transpose()):
        assert t.shape == m.shape[::-1]
        np.testing.assert_array_equal(logical(t), logical(m).T)
    np.testing.assert_array_equal(logical(m.T.T), logical(m))
    hh = m.H.H
    assert (hh.shape, hh.is_transposed(), hh.is_conjugated()) == (m.shape, m.is_transposed(), m.is_conjugated())
    assert m.H.is_conjugated() != m.is_conjugated()


def test_hermitian_of_a_complex_matrix_is_numpys_conjugate_transpose(rng):
    a = rng.standard_normal((2, 3)) + 1j * rng.standard_normal((2, 3))
    m = q.ComplexFloat64Matrix(a)
    np.testing.assert_array_equal(logical(m.H), a.conj().T)
    np.testing.assert_array_equal(np.asarray(m.conj()), a.conj())
    assert not m.is_conjugated()  # the flags of a result are its own


@pytest.mark.parametrize("name", ["conjugate", "conj"])
@pytest.mark.parametrize("make", [lambda: q.FloatMatrix(np.eye(2)), lambda: q.ComplexFloat32Matrix(2, 2),
                                  lambda: q.TriangularBitMatrix(3)])
def test_conjugate_is_an_independent_copy_with_the_flag_toggled(make, name):
    m = make()
    c = getattr(m, name)()
    assert type(c) is type(m) and c.is_conjugated() and not m.is_conjugated()
    assert not storageprobe.shares_storage(m, c)
    assert not getattr(c, name)().is_conjugated()


def test_transpose_shares_storage_until_a_write():
    m = q.FloatMatrix(np.arange(6.0).reshape(2, 3))
    t = m.T
    assert storageprobe.shares_storage(m, t)
    m[0, 0] = 100.0
    assert not storageprobe.shares_storage(m, t)
    assert t[0, 0] == 0.0 and m[0, 0] == 100.0


# --- ^ & | ---------------------------------------------------------------------------------------

OPERATORS = [("__xor__", np.bitwise_xor, "XOR"), ("__and__", np.bitwise_and, "AND"), ("__or__", np.bitwise_or, "OR")]


def operand_pairs(rng):
    """(ours a, ours b, NumPy a, NumPy b): whole operands (the word loop) and views (bit by bit)."""
    x, y = rng.random((70, 70)) < 0.5, rng.random((70, 70)) < 0.5
    big = rng.random((80, 150)) < 0.5
    yield bits(x), bits(y), x, y
    yield bits(x), bits(y.T).T, x, y
    yield bits(big)[5:75, 70:140], bits(y), big[5:75, 70:140], y
    yield bits(big)[5:75, 64:134], bits(big)[10:80, 3:73], big[5:75, 64:134], big[10:80, 3:73]


@pytest.mark.parametrize("method, oracle, word", OPERATORS)
def test_bit_operators_against_numpy(method, oracle, word, rng):
    for a, b, x, y in operand_pairs(rng):
        result = getattr(a, method)(b)
        assert type(result) is q.DenseBitMatrix and result.scalar == 1
        np.testing.assert_array_equal(np.asarray(result), oracle(x, y))


def test_xor_with_itself_and_its_transpose(rng):
    values = rng.random((130, 130)) < 0.5
    a = bits(values)
    assert q.sum(a ^ a) == 0
    np.testing.assert_array_equal(np.asarray(a ^ a.T), values ^ values.T)
    np.testing.assert_array_equal(np.asarray((a & a) | ~a), np.ones((130, 130), bool))


@pytest.mark.parametrize("method, oracle, word", OPERATORS)
def test_bit_operators_refuse_other_shapes(method, oracle, word):
    with pytest.raises(ValueError) as error:
        getattr(q.DenseBitMatrix(3, 4), method)(q.DenseBitMatrix(4, 3))
    assert str(error.value) == f"Matrix dimensions must match for bitwise {word}"


@pytest.mark.parametrize("other", [q.IntegerMatrix(2, 2), 1, None, q.TriangularBitMatrix(2)])
def test_bit_operators_take_only_dense_bit_matrices(other):
    a = q.DenseBitMatrix(2, 2)
    for apply in (lambda: a ^ other, lambda: a & other, lambda: a | other):
        with pytest.raises(TypeError):
            apply()


@pytest.mark.parametrize("transposed", [False, True])
def test_triangular_elementwise_multiply_is_and(transposed, rng):
    x, y = strict_upper(130, rng), strict_upper(130, rng)
    a, b = filled(q.TriangularBitMatrix, x, 130), filled(q.TriangularBitMatrix, y, 130)
    a.scalar, b.scalar = 3.0, -2.0
    if transposed:
        a, b, x, y = a.T, b.T, x.T, y.T
    product = a.elementwise_multiply(other=b)
    assert type(product) is q.TriangularBitMatrix and product.scalar == -6.0
    np.testing.assert_array_equal(logical(product).real, (x & y) * -6.0)


def test_triangular_elementwise_multiply_of_opposite_triangles_and_refusals(rng):
    a = filled(q.TriangularBitMatrix, strict_upper(5, rng, 1.0), 5)
    product = a.elementwise_multiply(a.T)
    assert not product.is_transposed() and q.sum(product) == 0
    with pytest.raises(ValueError):
        a.elementwise_multiply(q.TriangularBitMatrix(4))
    for other in (None, q.DenseBitMatrix(5, 5)):
        with pytest.raises(TypeError):
            a.elementwise_multiply(other)
