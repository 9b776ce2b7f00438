"""Matrix arithmetic with a scalar on the other side: which operand reaches which road (a lazy
node, the storage's scalar factor, a new shifted matrix), the value it passes, and the operands
that end in TypeError or RuntimeError."""
import gc
import weakref

import numpy as np
import pytest

import _quorvane as q

A = np.array([[1.5, -2.0], [0.5, 4.0]])
I = np.array([[1, -2], [3, 4]])


def float_matrix():
    return q.FloatMatrix(A)


def integer_matrix():
    return q.IntegerMatrix(I.astype(np.int32))


def triangular():
    m = q.TriangularFloatMatrix(2)
    m.set(0, 1, 3.0)
    return m


def complex_matrix():
    return q.ComplexFloat64Matrix(A + 2j * A)


MATRICES = {"F": float_matrix, "I": integer_matrix, "T": triangular, "C": complex_matrix}


def lazy(oracle):
    return ("lazy", oracle)


def scaled(factor):
    """multiply_scalar: the same class over the same storage, its scalar multiplied."""
    return ("scaled", factor)


def new(oracle):
    """add_scalar (after multiply_scalar(-1) for a reflected difference): a new matrix of the
    same class holding the values, scalar 1."""
    return ("new", oracle)


# (matrix, how Python spells it, what it gives). `v` is the matrix's logical array.
SCALAR_ROWS = [
    # Python float
    ("F", lambda m: m + 2.0, lazy(lambda v: v + 2.0)),
    ("F", lambda m: 2.0 + m, lazy(lambda v: 2.0 + v)),
    ("F", lambda m: m - 2.0, lazy(lambda v: v - 2.0)),
    ("F", lambda m: 2.0 - m, lazy(lambda v: 2.0 - v)),
    ("F", lambda m: m * 2.0, lazy(lambda v: v * 2.0)),
    ("F", lambda m: 2.0 * m, lazy(lambda v: 2.0 * v)),
    ("F", lambda m: m / 4.0, lazy(lambda v: v / 4.0)),
    ("T", lambda m: m + 2.0, lazy(lambda v: v + 2.0)),
    ("T", lambda m: m * 2.0, scaled(2.0)),
    ("T", lambda m: 2.0 * m, scaled(2.0)),
    ("I", lambda m: m + 2.0, new(lambda v: v + 2)),
    ("I", lambda m: 3.0 - m, new(lambda v: 3 - v)),
    ("I", lambda m: m * 2.0, scaled(2.0)),
    # Python int
    ("F", lambda m: m - 2, lazy(lambda v: v - 2.0)),
    ("F", lambda m: 2 * m, lazy(lambda v: 2.0 * v)),
    ("F", lambda m: m / 4, lazy(lambda v: v / 4.0)),
    ("I", lambda m: m - 2, new(lambda v: v - 2)),
    ("I", lambda m: 2 + m, new(lambda v: v + 2)),
    ("I", lambda m: 5 - m, new(lambda v: 5 - v)),
    ("I", lambda m: 2 * m, scaled(2.0)),
    ("I", lambda m: m / 4, scaled(0.25)),
    ("C", lambda m: m - 3, new(lambda v: v - 3)),
    ("C", lambda m: 3 - m, new(lambda v: 3 - v)),
    # bool: an int for + - /, but not exactly an int for *
    ("F", lambda m: m + True, lazy(lambda v: v + 1.0)),
    ("F", lambda m: m * True, scaled(1.0)),
    ("F", lambda m: True * m, scaled(1.0)),
    # complex: only products and quotients
    ("F", lambda m: m * 2j, scaled(2j)),
    ("F", lambda m: 2j * m, scaled(2j)),
    ("F", lambda m: m / 2j, scaled(-0.5j)),
    ("C", lambda m: m * np.complex128(2j), scaled(2j)),
    ("C", lambda m: m / np.complex64(2j), scaled(-0.5j)),
    ("C", lambda m: np.complex64(2j) * m, scaled(2j)),
    # NumPy scalars: float64 is a float (exactly one only for + - /), int64 an index, float32 neither
    ("F", lambda m: m + np.float64(2.0), lazy(lambda v: v + 2.0)),
    ("F", lambda m: m * np.float64(2.0), scaled(2.0)),
    ("F", lambda m: np.float64(2.0) * m, scaled(2.0)),
    ("F", lambda m: m - np.int64(2), lazy(lambda v: v - 2.0)),
    ("F", lambda m: np.int64(3) - m, lazy(lambda v: 3.0 - v)),
    ("F", lambda m: m * np.int64(3), scaled(3.0)),
    ("F", lambda m: m + np.float32(1.5), new(lambda v: v + 1.5)),
    ("F", lambda m: np.float32(1.5) + m, new(lambda v: 1.5 + v)),
    ("F", lambda m: m - np.float32(1.5), new(lambda v: v - 1.5)),
    ("F", lambda m: np.float32(1.5) - m, new(lambda v: 1.5 - v)),
    ("F", lambda m: m / np.float32(4.0), scaled(0.25)),
    ("F", lambda m: m * np.float32(4.0), scaled(4.0)),
    ("F", lambda m: m + np.bool_(True), new(lambda v: v + 1.0)),
    ("I", lambda m: m + np.float16(2.0), new(lambda v: v + 2)),
    # in place: never lazy, a new object; a float32 scalar through the converting pass
    ("F", lambda m: m.__iadd__(1.5), new(lambda v: v + 1.5)),
    ("F", lambda m: m.__iadd__(np.float32(1.5)), new(lambda v: v + 1.5)),
    ("I", lambda m: m.__iadd__(2), new(lambda v: v + 2)),
]


@pytest.mark.parametrize("matrix, spell, outcome", SCALAR_ROWS)
def test_scalar_operand_road_and_value(matrix, spell, outcome, unlimited_export):
    m = MATRICES[matrix]()
    before = np.asarray(m).copy()
    result = spell(m)
    road, expect = outcome
    values = before if matrix != "C" else np.asarray(m)
    if road == "lazy":
        assert isinstance(result, q.LazyMatrix)
        np.testing.assert_allclose(np.asarray(result), expect(values), rtol=1e-15)
    else:
        assert type(result) is type(m) and result is not m
        if road == "scaled":
            assert result.get_scalar() == expect
        else:
            assert result.get_scalar() == 1
            np.testing.assert_allclose(np.asarray(result), expect(values), rtol=1e-15)
    np.testing.assert_array_equal(np.asarray(m), before)


@pytest.mark.parametrize("matrix", MATRICES)
@pytest.mark.parametrize("spell, error", [
    (lambda m: 2 / m, TypeError),
    (lambda m: 2.0 / m, TypeError),
    (lambda m: np.float32(2) / m, TypeError),
    (lambda m: m + 2j, TypeError),
    (lambda m: 2j - m, TypeError),
    (lambda m: m - 2**70, TypeError),
    (lambda m: m + 2**70, TypeError),
    (lambda m: m * 2**70, RuntimeError),
    (lambda m: 2**70 * m, RuntimeError),
    (lambda m: m + "a", TypeError),
    (lambda m: m * None, TypeError),
    (lambda m: m + np.str_("a"), RuntimeError),
])
def test_operands_nobody_serves(matrix, spell, error):
    with pytest.raises(error):
        spell(MATRICES[matrix]())


@pytest.mark.parametrize("name", ["__add__", "__radd__", "__sub__", "__rsub__"])
@pytest.mark.parametrize("z", [np.complex64(1), np.complex128(1), 1j])
def test_sums_with_complex_scalars_are_not_implemented(name, z):
    assert getattr(float_matrix(), name)(z) is NotImplemented


def test_reflected_quotient_has_only_the_array_overload():
    assert float_matrix().__rtruediv__(2.0) is NotImplemented


def test_symmetric_matrix_refuses_an_eager_shift():
    with pytest.raises(RuntimeError, match="^add_scalar not implemented for SymmetricMatrix$"):
        q.SymmetricMatrix(2) + np.float32(1)
    assert isinstance(q.SymmetricMatrix(2) + 1.0, q.LazyMatrix)


def test_division_by_zero_is_ieee(unlimited_export):
    with np.errstate(divide="ignore"):
        expected = A / 0.0
    np.testing.assert_array_equal(np.asarray(float_matrix() / 0), expected)
    assert integer_matrix().__truediv__(0).get_scalar().real == np.inf


def wrapped(values, dtype):
    """Python-int sums reduced to the type's width, as two's-complement arithmetic leaves them."""
    bits = np.iinfo(dtype).bits
    unsigned = np.array([v % (1 << bits) for v in values.ravel()], dtype=f"uint{bits}")
    return unsigned.view(dtype).reshape(values.shape)


# An integer shift of an integer matrix is exact and wraps at the type's width; M - (-2**63)
# adds -2**63, which for int64 is the wrapped difference.
@pytest.mark.parametrize("cls, dtype, values, shift", [
    (q.Int64Matrix, np.int64, [[1, 2**62 + 1]], 1),
    (q.Int64Matrix, np.int64, [[1, 2**62 + 1], [-5, 2**63 - 1]], -2**63),
    (q.UInt64Matrix, np.uint64, [[2**64 - 2, 0]], 1),
    (q.IntegerMatrix, np.int32, [[1, 5]], 2**31),
    (q.Int8Matrix, np.int8, [[127, -128]], 1),
    (q.UInt16Matrix, np.uint16, [[0, 7]], -1),
])
def test_integer_shifts_are_exact_and_wrap(cls, dtype, values, shift):
    stored = np.array(values, dtype=dtype)
    expected = wrapped(np.array([[int(v) + shift for v in row] for row in stored.tolist()], dtype=object), dtype)
    m = cls(stored)
    np.testing.assert_array_equal(np.asarray(m + shift), expected)
    if -shift < 2**63:  # else -shift is no int64, and the int overload declines it
        np.testing.assert_array_equal(np.asarray(m - (-shift)), expected)
    np.testing.assert_array_equal(np.asarray(m.T + shift), expected.T)


def test_integer_minus_most_negative_int64_is_the_wrapped_difference():
    m = q.Int64Matrix(np.array([[1, -5]], dtype=np.int64))
    np.testing.assert_array_equal(np.asarray(m - (-2**63)), np.array([[1 - 2**63, 2**63 - 5]], dtype=np.int64))


# A conjugated operand reads conj(stored); scaling it by z must read z x conj(stored).
@pytest.mark.parametrize("make", [
    lambda x: q.ComplexFloat64Matrix(x),
    lambda x: q.ComplexFloat32Matrix(x.astype(np.complex64)),
    lambda x: q.ComplexFloat16Matrix(x.astype(np.complex64)),
], ids=["complex128", "complex64", "complex half"])
@pytest.mark.parametrize("operation, oracle", [
    (lambda m: m * 2j, lambda x: x * 2j),
    (lambda m: 2j * m, lambda x: 2j * x),
    (lambda m: m / 2j, lambda x: x / 2j),
    (lambda m: m * np.complex128(1 - 3j), lambda x: x * (1 - 3j)),
], ids=["m*2j", "2j*m", "m/2j", "m*complex128"])
def test_complex_factors_of_conjugated_matrices(make, operation, oracle, unlimited_export):
    x = np.array([[1 + 2j, 3 - 1j], [0.5j, -2]])
    for conjugated, logical in ((make(x).conj(), np.conj(x)), (make(x).H, np.conj(x).T)):
        np.testing.assert_allclose(np.asarray(operation(conjugated)), oracle(logical), rtol=2e-3)


def test_complex_factor_of_a_conjugated_real_matrix_reads_through_the_flag():
    m = q.FloatMatrix(np.array([[1.0, 2.0]])).conj() * 2j
    assert m.get_element_as_complex(0, 1) == 4j


def test_complex_minus_most_negative_int64_adds_two_to_the_63(unlimited_export):
    m = q.ComplexFloat64Matrix(np.array([[1 + 1j, -5 + 0j]]))
    np.testing.assert_array_equal(np.asarray(m - (-2**63)), np.array([[1 + 1j, -5 + 0j]]) + 2.0**63)


def test_scalar_results_keep_the_matrix_alive(unlimited_export):
    m = float_matrix()
    ref = weakref.ref(m)
    lazy_sum, eager_product = m + 1.0, m * np.float64(2.0)
    del m
    gc.collect()
    assert ref() is not None
    np.testing.assert_array_equal(np.asarray(lazy_sum), A + 1.0)
    np.testing.assert_array_equal(np.asarray(eager_product), A * 2.0)


def plain_product(s, a, b):
    """(a + bi) times the scalar s, written out part by part: never the repaired infinities of a
    library complex product."""
    return a * s.real - b * s.imag, a * s.imag + b * s.real


def scaled_reference(values, z):
    """`m * z` folds z into the unit scalar by the plain product; a real matrix then reads
    Re(s) v - Im(s) 0.0, so a NaN or infinite imaginary part anywhere on the way gives NaN."""
    s = complex(*plain_product(z, 1.0, 0.0))
    if not np.iscomplexobj(values):
        return s.real * values - s.imag * 0.0
    re, im = plain_product(s, values.real, values.imag)
    return re + 1j * im


@pytest.mark.parametrize("cls, values", [
    ("FloatMatrix", A),
    ("ComplexFloat64Matrix", A + 2j * A),
], ids=["real", "complex"])
@pytest.mark.parametrize("z", [complex(2, np.inf), complex(2, -np.inf), complex(2, np.nan), complex(np.inf, 0.5)],
                         ids=["inf", "-inf", "nan", "inf-real"])
def test_non_finite_imaginary_scalar_parts_read_as_documented(cls, values, z, unlimited_export):
    with np.errstate(invalid="ignore"):
        expected = scaled_reference(values, z)
    scaled = getattr(q, cls)(values) * z
    reads = np.array([[scaled[i, j] for j in range(2)] for i in range(2)])
    np.testing.assert_array_equal(reads, expected)
    np.testing.assert_array_equal(np.asarray(scaled), expected)
