"""inverse / invert / inverse_to of the dense float classes, and trace / determinant of every
matrix, with NumPy as the oracle."""
import math
from fractions import Fraction

import numpy as np
import pytest

import _quorvane as q
import _quorvane_storageprobe as storageprobe
from conftest import filled

pytestmark = pytest.mark.usefixtures("unlimited_export")

OFFSET = "inverse on views with offsets is not supported; materialize with copy() first"
SQUARE = "Inverse requires a square matrix"
FLOAT_CLASSES = [(q.FloatMatrix, np.float64, 1e-12), (q.Float32Matrix, np.float32, 1e-4)]


def well_conditioned(n, rng, dtype=np.float64):
    return (rng.standard_normal((n, n)) + n * np.eye(n)).astype(dtype)


# --- inverse, invert, inverse_to ----------------------------------------------------------------

@pytest.mark.parametrize("cls, dtype, tol", FLOAT_CLASSES)
def test_inverse_and_invert_agree_with_numpy(cls, dtype, tol, rng):
    a = well_conditioned(5, rng, dtype)
    m = cls(a)
    inverse, inverted = m.inverse(), m.invert()
    assert type(inverse) is cls and type(inverted) is cls
    np.testing.assert_array_equal(np.asarray(inverse), np.asarray(inverted))
    np.testing.assert_allclose(np.asarray(inverse), np.linalg.inv(a.astype(np.float64)), rtol=tol, atol=tol)
    # A transposed square matrix without offsets is inverted as the matrix it shows.
    np.testing.assert_allclose(np.asarray(m.T.inverse()), np.linalg.inv(a.T.astype(np.float64)), rtol=tol, atol=tol)


@pytest.mark.parametrize("make, message", [
    (lambda: q.FloatMatrix(2, 3), SQUARE),
    (lambda: q.FloatMatrix(4, 4)[1:, 1:], OFFSET),
    (lambda: q.FloatMatrix(4, 5)[1:, :], OFFSET),  # the offset is checked first, also off square
    (lambda: q.Float32Matrix(3, 2), SQUARE),
])
def test_inverse_refusals_in_order(make, message):
    m = make()
    for call in (m.inverse, m.invert, lambda: m.inverse_to(q.FloatMatrix(3, 3)) if type(m) is q.FloatMatrix
                 else m.inverse_to(q.Float32Matrix(3, 3))):
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == message


@pytest.mark.parametrize("cls, dtype, tol", FLOAT_CLASSES)
def test_inverse_to_writes_the_output_and_returns_none(cls, dtype, tol, rng):
    a = well_conditioned(4, rng, dtype)
    out = cls(4, 4)
    assert cls(a).inverse_to(out) is None
    np.testing.assert_allclose(np.asarray(out), np.linalg.inv(a.astype(np.float64)), rtol=tol, atol=tol)


def test_inverse_to_refusals_leave_the_output_unchanged(rng):
    m = q.FloatMatrix(well_conditioned(3, rng))
    out = q.FloatMatrix(np.full((3, 2), 7.0))
    with pytest.raises(RuntimeError) as error:
        m.inverse_to(out)
    assert str(error.value) == "Output matrix dimension mismatch"
    np.testing.assert_array_equal(np.asarray(out), np.full((3, 2), 7.0))
    whole = q.FloatMatrix(np.full((4, 4), 7.0))
    with pytest.raises(RuntimeError, match="offsets"):
        m.inverse_to(whole[1:, 1:])
    np.testing.assert_array_equal(np.asarray(whole), np.full((4, 4), 7.0))
    for wrong in (q.Float32Matrix(3, 3), None, np.eye(3)):
        with pytest.raises(TypeError):
            m.inverse_to(wrong)


def test_inverse_to_into_itself_and_into_a_sharer_of_its_storage(rng):
    a = well_conditioned(4, rng)
    m = q.FloatMatrix(a)
    m.inverse_to(m)
    np.testing.assert_allclose(np.asarray(m), np.linalg.inv(a), rtol=1e-12)

    m = q.FloatMatrix(a)
    transposed = m.T  # shares m's storage
    m.inverse_to(transposed)
    np.testing.assert_allclose(np.asarray(transposed), np.linalg.inv(a), rtol=1e-12)
    np.testing.assert_array_equal(np.asarray(m), a)  # the other sharer keeps its values
    assert not storageprobe.shares_storage(m, transposed)


# --- trace, determinant -----------------------------------------------------------------------

_DRAW = np.random.default_rng(9)
A = _DRAW.standard_normal((5, 5))
INTS = _DRAW.integers(-9, 9, (4, 6)).astype(np.int32)
BITS = _DRAW.random((6, 6)) < 0.5
UPPER, STRICT = np.triu(A), np.triu(A, 1)


def scaled(m, s):
    m.scalar = s
    return m


# Each case makes (matrix, its logical values as NumPy).
CASES = {
    "float64": lambda: (q.FloatMatrix(A), A),
    "transposed": lambda: (q.FloatMatrix(A).T, A.T),
    "scaled": lambda: (scaled(q.FloatMatrix(A), -2.5), -2.5 * A),
    "float32": lambda: (q.Float32Matrix(A.astype(np.float32)), A.astype(np.float32).astype(np.float64)),
    "float16": lambda: (q.Float16Matrix(A.astype(np.float16)), A.astype(np.float16).astype(np.float64)),
    "int32 non-square": lambda: (q.IntegerMatrix(INTS), INTS.astype(np.float64)),
    "uint8 transposed": lambda: (q.UInt8Matrix(np.abs(INTS).astype(np.uint8)).T, np.abs(INTS).T.astype(np.float64)),
    "bit": lambda: (q.asarray(BITS), BITS.astype(np.float64)),
    "scaled bit": lambda: (scaled(q.asarray(BITS), 3.0), 3.0 * BITS),
    "triangular with diagonal": lambda: (filled(q.TriangularFloatMatrix, UPPER, 5, True), UPPER),
    "strict triangle, transposed": lambda: (filled(q.TriangularFloatMatrix, STRICT, 5).T, STRICT.T),
    "triangular int32": lambda: (filled(q.TriangularIntegerMatrix, np.triu(INTS[:4, :4]), 4, True),
                                 np.triu(INTS[:4, :4]).astype(np.float64)),
    "triangular bit": lambda: (filled(q.TriangularBitMatrix, np.triu(BITS, 1), 6), np.triu(BITS, 1).astype(np.float64)),
    "symmetric": lambda: (filled(q.SymmetricMatrix, UPPER + STRICT.T, 5), UPPER + STRICT.T),
    "antisymmetric": lambda: (filled(q.AntiSymmetricMatrix, STRICT - STRICT.T, 5), STRICT - STRICT.T),
    "diagonal": lambda: (filled(q.DiagonalMatrix, np.diag(np.diag(A)), 5), np.diag(np.diag(A))),
    "identity": lambda: (scaled(q.IdentityMatrix(3, 5), 1.5), 1.5 * np.eye(3, 5)),
}


@pytest.mark.parametrize("case", CASES)
def test_trace_and_determinant_against_numpy(case):
    m, values = CASES[case]()
    trace = m.trace()
    assert type(trace) is float
    assert trace == pytest.approx(np.trace(values), rel=1e-12, abs=1e-12)
    if values.shape[0] == values.shape[1]:
        det = m.determinant()
        assert type(det) is float
        assert det == pytest.approx(np.linalg.det(values), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("make", [lambda: q.ComplexFloat64Matrix(2, 2), lambda: q.ComplexFloat16Matrix(2, 2)])
def test_complex_matrices_are_refused(make):
    m = make()
    with pytest.raises(ValueError, match="Trace requires a real matrix"):
        m.trace()
    with pytest.raises(ValueError, match="Determinant requires a real matrix"):
        m.determinant()


def test_determinant_edges():
    with pytest.raises(ValueError, match="Determinant requires a square matrix"):
        q.FloatMatrix(2, 3).determinant()
    assert q.FloatMatrix(0, 0).determinant() == 1.0
    assert q.FloatMatrix(3, 3).determinant() == 0.0
    big = q.FloatMatrix(np.diag([1e200, 1e200, 1e-300]))
    assert big.determinant() == pytest.approx(1e100)  # the intermediate 1e400 does not overflow
    assert q.FloatMatrix(np.diag([1e200, -1e200])).determinant() == -np.inf  # as NumPy: overflow is inf


# NaN and infinity are refused as by every solver (docs/linalg.md), also where only the
# scalar makes them; the closed forms read the diagonal alone, and so does their check.
@pytest.mark.parametrize("make", [
    lambda: q.FloatMatrix(np.array([[1.0, np.nan], [3.0, 4.0]])),
    lambda: q.FloatMatrix(np.array([[np.inf, 0.0], [0.0, 1.0]])),
    lambda: scaled(q.TriangularFloatMatrix(3), np.inf),
    lambda: scaled(q.IdentityMatrix(3), np.nan),
    lambda: filled(q.DiagonalMatrix, np.diag([1.0, np.inf, 2.0]), 3),
], ids=["nan entry", "inf entry", "triangle, inf scalar", "identity, nan scalar", "diagonal inf"])
def test_non_finite_values_are_refused_by_the_determinant(make):
    with pytest.raises(ValueError, match="^determinant: the input must not contain NaN or infinity$"):
        make().determinant()


def test_inverse_refuses_nan_and_leaves_the_output_untouched():
    a = np.array([[1.0, np.nan], [3.0, 4.0]])
    out = q.FloatMatrix(np.eye(2))
    with pytest.raises(ValueError, match="^inverse: the input must not contain NaN or infinity$"):
        q.FloatMatrix(a).inverse()
    with pytest.raises(ValueError, match="NaN or infinity"):
        q.FloatMatrix(a).inverse_to(out)
    np.testing.assert_array_equal(np.asarray(out), np.eye(2))


def rounded_power(x, n):
    """x**n rounded once to a float, for any n: the exact power's binary mantissa is kept to 320
    bits through the squarings (a relative error below 2**-300, far under half an ulp)."""
    numerator, denominator = abs(x).as_integer_ratio()
    keep = 320

    def trim(mantissa, exponent):
        drop = max(0, mantissa.bit_length() - keep)
        return mantissa >> drop, exponent + drop

    mantissa, exponent = 1, 0
    base, base_exponent = numerator, -(denominator.bit_length() - 1)
    for bit in bin(n)[2:]:
        mantissa, exponent = trim(mantissa * mantissa, 2 * exponent)
        if bit == "1":
            mantissa, exponent = trim(mantissa * base, exponent + base_exponent)
    sign = -1.0 if math.copysign(1.0, x) < 0 and n % 2 else 1.0
    if mantissa == 0:
        return sign * 0.0
    top = mantissa.bit_length() + exponent  # the power lies in [2**(top - 1), 2**top)
    if top > 1025:
        return sign * math.inf
    if top < -1080:
        return sign * 0.0
    try:
        return sign * float(Fraction(mantissa) * Fraction(2) ** exponent)
    except OverflowError:
        return sign * math.inf


IDENTITY_POWERS = [(s, n) for s in (1.1, -1.1, 0.9, -0.5, 2.0, 1.0 + 2.0**-52, -(1.0 - 2.0**-53), 1.1 + 2j,
                                    complex(-1.1, math.inf), 0.0, -0.0)
                   for n in (0, 1, 2, 3, 600, 601, 10**6, 2**40, 2**40 + 1, 2**53 + 1, 2**60 + 1, 2**64 - 1)]


def test_identity_determinant_is_the_power_of_its_scalar_to_the_last_ulps():
    """An identity's determinant is Re(s)**n within two ulps, sign included, for every n (no
    loop over n: 2**64 - 1 answers at once), where repeated squaring was up to about n/2 ulps off
    (s = 1.1, n = 600: 51 ulps). A scalar with a non-finite imaginary part reads Re(s) as well."""
    failures = []
    for s, n in IDENTITY_POWERS:
        m = q.IdentityMatrix(n)
        m.scalar = s
        want = rounded_power(complex(s).real, n)
        try:
            got = m.determinant()
        except Exception as error:
            failures.append(f"s={s!r} n={n}: {type(error).__name__} {error}")
            continue
        same_sign = math.copysign(1.0, got) == math.copysign(1.0, want)
        close = got == want or (math.isfinite(want) and abs(got - want) <= 2 * math.ulp(want))
        if not (same_sign and close):
            failures.append(f"s={s!r} n={n}: {got!r}, exact {want!r}")
    assert not failures, "\n".join(failures)
