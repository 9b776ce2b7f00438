"""Decompositions, solves, eigen-solvers and the K matrix against NumPy / SciPy.

Inputs of every kind of class reach the solvers as their logical matrices; results are dense
classes of the compute precision (single for float32, double otherwise, complex for complex).
Functions that return vectors need the vector classes: their tests skip until those exist.
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.linalg

import _quorvane as q
from conftest import RNG_SEED
from fresh_process import run_fresh


def values(m):
    """The logical elements of any matrix."""
    if hasattr(m, "__array__"):
        return np.asarray(m)
    return np.array([[m.get_element_as_complex(i, j) for j in range(m.cols())] for i in range(m.rows())])


def filled(cls, a):
    m = cls(a.shape[0], True) if cls is q.TriangularFloatMatrix else cls(a.shape[0])
    for (i, j), v in np.ndenumerate(a):
        if v != 0 and (cls is not q.TriangularFloatMatrix or j >= i) and (cls is not q.SymmetricMatrix or j >= i):
            m.set(i, j, float(v))
    return m


def well_conditioned(rows, cols, rng):
    a = rng.standard_normal((rows, cols))
    a[np.arange(min(rows, cols)), np.arange(min(rows, cols))] += 4.0
    return a


def make(kind, rows, cols, rng):
    """(matrix, its logical values, expected result class)"""
    a = well_conditioned(rows, cols, rng)
    if kind == "float64":
        return q.FloatMatrix(a), a, q.FloatMatrix
    if kind == "float32":
        a32 = a.astype(np.float32)
        return q.Float32Matrix(a32), a32.astype(np.float64), q.Float32Matrix
    if kind == "int32":
        ai = np.rint(a * 3).astype(np.int32)
        return q.IntegerMatrix(ai), ai.astype(np.float64), q.FloatMatrix
    if kind == "bit":
        # Ones on the diagonal above random bits below: unit triangular factors keep it regular.
        bits = np.tril(rng.random((rows, cols)) < 0.5, -1) | np.eye(rows, cols, dtype=bool)
        m = q.DenseBitMatrix(rows, cols)
        for (i, j), v in np.ndenumerate(bits):
            if v:
                m.set(i, j, True)
        return m, bits.astype(np.float64), q.FloatMatrix
    if kind == "triangular":
        t = np.triu(a)
        return filled(q.TriangularFloatMatrix, t), t, q.FloatMatrix
    if kind == "symmetric":
        s = np.triu(a) + np.triu(a, 1).T
        return filled(q.SymmetricMatrix, s), s, q.FloatMatrix
    if kind == "diagonal":
        d = np.diag(np.diag(a))
        return filled(q.DiagonalMatrix, d), d, q.FloatMatrix
    if kind == "transposed":
        m = q.FloatMatrix(np.ascontiguousarray(a.T))
        m.set_transposed(True)
        return m, a, q.FloatMatrix
    if kind == "scaled":
        m = q.FloatMatrix(a / 4.0)
        m.set_scalar(4.0)
        return m, a, q.FloatMatrix
    if kind == "complex":
        c = a + 1j * rng.standard_normal((rows, cols))
        return q.ComplexFloat64Matrix(c), c, q.ComplexFloat64Matrix
    raise AssertionError(kind)


KINDS = ["float64", "float32", "int32", "bit", "triangular", "symmetric", "diagonal", "transposed", "scaled",
         "complex"]
SHAPES = [(6, 6), (8, 5), (5, 8)]


def tolerance(result_class):
    return 2e-4 if result_class in (q.Float32Matrix,) else 1e-10


SQUARE_KINDS = {"triangular", "symmetric", "diagonal"}
KIND_SHAPES = [pytest.param(kind, shape, id=f"{kind}-{shape[0]}x{shape[1]}") for shape in SHAPES for kind in KINDS
               if kind not in SQUARE_KINDS or shape[0] == shape[1]]


@pytest.mark.parametrize("kind, shape", KIND_SHAPES)
def test_qr_and_lu_reconstruct(kind, shape, rng):
    m, a, cls = make(kind, *shape, rng)
    k = min(shape)
    qm, r = q.qr(m)
    assert type(qm) is cls and type(r) is cls
    assert qm.shape == (shape[0], k) and r.shape == (k, shape[1])
    np.testing.assert_allclose(values(qm) @ values(r), a, atol=tolerance(cls) * 10)
    assert np.all(np.tril(values(r), -1) == 0)
    # The reduced factors of NumPy's default mode, up to the signs LAPACK gives both.
    _, nr = np.linalg.qr(a)
    np.testing.assert_allclose(np.abs(values(r)), np.abs(nr), atol=tolerance(cls) * 10)

    p, l, u = q.lu(m)
    assert all(type(x) is cls for x in (p, l, u))
    assert p.shape == (shape[0], shape[0]) and l.shape == (shape[0], k) and u.shape == (k, shape[1])
    sp, sl, su = scipy.linalg.lu(a)
    np.testing.assert_allclose(values(p), sp, atol=0)
    np.testing.assert_allclose(values(l), sl, atol=tolerance(cls) * 10)
    np.testing.assert_allclose(values(u), su, atol=tolerance(cls) * 10)


@pytest.mark.parametrize("kind", KINDS)
def test_solve(kind, rng):
    m, a, _ = make(kind, 6, 6, rng)
    b = rng.standard_normal((6, 3))
    x = q.solve(m, q.FloatMatrix(b))
    expected_class = q.ComplexFloat64Matrix if kind == "complex" else q.FloatMatrix
    assert type(x) is expected_class
    np.testing.assert_allclose(values(x), np.linalg.solve(a, b), rtol=1e-4 if kind == "float32" else 1e-10)


def lower_hermitian(a):
    return np.tril(a) + np.tril(a, -1).T.conj()


# cholesky reads the lower triangle, as NumPy's does. These kinds go in as made, where that part
# is positive definite for the test's draw; the others as a @ a^H + 6 I in their class.
AS_MADE = {"bit", "triangular", "diagonal", "symmetric", "int32"}
CHOLESKY_KINDS = [kind for kind in KINDS if kind not in AS_MADE or np.all(
    np.linalg.eigvalsh(lower_hermitian(make(kind, 6, 6, np.random.default_rng(RNG_SEED))[1])) > 0)]


@pytest.mark.parametrize("kind", CHOLESKY_KINDS)
def test_cholesky(kind, rng):
    m, a, cls = make(kind, 6, 6, rng)
    if kind in AS_MADE:
        spd_input, spd = m, a
    else:
        spd = a @ a.conj().T + 6 * np.eye(6)
        spd_input = {"float32": q.Float32Matrix, "complex": q.ComplexFloat64Matrix}.get(kind, q.FloatMatrix)(
            spd.astype(np.float32) if kind == "float32" else spd)
    l = q.cholesky(spd_input)
    assert type(l) is cls
    np.testing.assert_allclose(values(l), np.linalg.cholesky(spd), rtol=1e-4 if kind == "float32" else 1e-10,
                               atol=1e-5 if kind == "float32" else 1e-12)


@pytest.mark.parametrize("kind, shape", KIND_SHAPES)
def test_svd_reconstructs(kind, shape, rng):
    m, a, cls = make(kind, *shape, rng)
    u, s, vh = q.svd(m)
    assert type(u) is cls and type(vh) is cls
    sv = np.asarray(s)
    np.testing.assert_allclose(sv, np.linalg.svd(a, compute_uv=False), rtol=1e-4 if kind == "float32" else 1e-10)
    np.testing.assert_allclose(values(u) @ np.diag(sv) @ values(vh), a, atol=1e-3 if kind == "float32" else 1e-10)


@pytest.mark.parametrize("kind", ["float64", "float32", "int32", "triangular", "symmetric", "transposed", "complex"])
def test_eigen_solvers(kind, rng):
    m, a, _ = make(kind, 6, 6, rng)
    w, v = q.eig(m)
    np.testing.assert_allclose(a @ values(v), values(v) * np.asarray(w), atol=1e-3 if kind == "float32" else 1e-9)
    np.testing.assert_allclose(np.sort_complex(np.asarray(q.eigvals(m))), np.sort_complex(np.linalg.eigvals(a)),
                               atol=1e-3 if kind == "float32" else 1e-9)
    lower = np.tril(a) + np.tril(a, -1).conj().T
    hw, hv = q.eigh(m)
    np.testing.assert_allclose(np.asarray(hw), np.linalg.eigvalsh(lower), atol=1e-3 if kind == "float32" else 1e-9)
    np.testing.assert_allclose(np.asarray(q.eigvalsh(m)), np.linalg.eigvalsh(lower), atol=1e-3 if kind == "float32" else 1e-9)


def test_float_methods_result_classes(rng):
    a = well_conditioned(5, 5, rng)
    w, v = q.Float32Matrix(a.astype(np.float32)).eig()
    assert type(w) is q.ComplexFloat32Vector and type(v) is q.ComplexFloat32Matrix
    values_h = q.FloatMatrix(a).eigvalsh()
    assert type(values_h) is q.FloatVector and len(np.asarray(values_h)) == 5
    result = q.FloatMatrix(a).eigh()
    assert isinstance(result, tuple) and len(result) == 2


def test_float_methods_refuse_non_square_before_writing(rng):
    m = q.FloatMatrix(well_conditioned(3, 5, rng))
    for method in ("eig", "eigvals", "eigh", "eigvalsh"):
        with pytest.raises(ValueError, match="requires a square matrix"):
            getattr(m, method)()


def test_arnoldi_top_values_and_dense_fallback(rng):
    a = rng.standard_normal((200, 200))
    want = np.linalg.eigvals(a)
    want = want[np.argsort(-np.abs(want), kind="stable")]
    got = np.asarray(q.eigvals_arnoldi(q.FloatMatrix(a), 6, 30))  # default tol
    assert got.dtype == np.complex128
    np.testing.assert_allclose(np.abs(got), np.abs(want[:6]), rtol=1e-6)
    fallback = np.asarray(q.eigvals_arnoldi(q.FloatMatrix(a[:10, :10]), 9, 0, 0.0))
    small = np.linalg.eigvals(a[:10, :10])
    np.testing.assert_allclose(np.abs(fallback), np.sort(np.abs(small))[::-1][:9], rtol=1e-10)


def test_skew_values_and_vectors(rng):
    b = rng.standard_normal((7, 7))
    s = b - b.T
    m = q.AntiSymmetricMatrix(7)
    for i in range(7):
        for j in range(i + 1, 7):
            m.set(i, j, float(s[i, j]))
    for source in (m, q.FloatMatrix(s)):
        w, v = q.eig_skew(source, 4)
        w = np.asarray(w)
        assert np.all(w.real == 0) and np.all(np.diff(w.imag) <= 0)
        want = np.sort(np.linalg.eigvals(s).imag)[::-1][:4]
        np.testing.assert_allclose(w.imag, want, atol=1e-10)
        np.testing.assert_allclose(s @ values(v), values(v) * w, atol=1e-10)
        np.testing.assert_allclose(np.asarray(q.eigvals_skew(source, 4)), w, atol=1e-12)


def test_skew_refusals(rng):
    with pytest.raises(ValueError, match="requires a real skew-symmetric matrix"):
        q.eigvals_skew(q.FloatMatrix(well_conditioned(4, 4, rng)), 2)
    with pytest.raises(ValueError, match="k must satisfy"):
        q.eig_skew(q.AntiSymmetricMatrix(4), 5)
    with pytest.raises(TypeError):
        q.eigvals_skew(q.AntiSymmetricMatrix(4), 2.5)


def test_arnoldi_refusals(rng):
    m = q.FloatMatrix(well_conditioned(10, 10, rng))
    for k, krylov, tol, message in [(0, 5, 0.0, "k must satisfy"), (11, 5, 0.0, "k must satisfy"),
                                    (3, 4, 0.0, "m must satisfy"), (3, 11, 0.0, "m must satisfy"),
                                    (3, 6, -1.0, "tol must be"), (3, 6, float("inf"), "tol must be")]:
        with pytest.raises(ValueError, match=message):
            q.eigvals_arnoldi(m, k, krylov, tol)
    with pytest.raises(TypeError):
        q.eigvals_arnoldi(m, 2**31, 5)
    assert "tol: float = 1e-06" in q.eigvals_arnoldi.__doc__


def test_decomposition_refusals(rng):
    wide = q.FloatMatrix(well_conditioned(3, 4, rng))
    with pytest.raises(ValueError, match="^cholesky requires a square matrix$"):
        q.cholesky(wide)
    with pytest.raises(ValueError, match="^Matrix is not positive definite$"):
        q.cholesky(q.FloatMatrix(-np.eye(3)))
    with pytest.raises(RuntimeError, match="^Matrix is singular$"):
        q.solve(q.FloatMatrix(np.zeros((3, 3))), q.FloatMatrix(np.ones((3, 1))))
    with pytest.raises(ValueError, match="square"):
        q.solve(wide, wide)
    with pytest.raises(ValueError, match="rows"):
        q.solve(q.FloatMatrix(np.eye(3)), q.FloatMatrix(np.ones((4, 1))))


@pytest.mark.parametrize("name", ["cholesky", "eig", "eigvals", "eigh", "eigvalsh", "qr", "lu", "svd", "norm"])
def test_none_matches_no_overload(name):
    with pytest.raises(TypeError):
        getattr(q, name)(None)
    with pytest.raises(TypeError):
        q.solve(None, None)
    with pytest.raises(TypeError):
        q.eigvals_skew(None, 1)


def test_registrations_and_docstrings(rng):
    doc = q.norm.__doc__
    assert doc.count("norm(x:") == 4
    assert doc.index("Compute the Frobenius norm of a matrix") < doc.index("Compute the L2 norm of a vector")
    assert q.cholesky.__doc__.count("cholesky(a:") == 2
    assert "Compute Cholesky decomposition" in q.cholesky.__doc__
    for name, text in [("qr", "Compute QR decomposition"), ("lu", "Compute LU decomposition"),
                       ("svd", "Compute SVD decomposition"), ("solve", "Solve linear system AX=B")]:
        assert text in getattr(q, name).__doc__
    a = well_conditioned(4, 4, rng)
    spd = q.FloatMatrix(a @ a.T + np.eye(4))
    np.testing.assert_array_equal(values(q.cholesky(spd)), values(q.cholesky(a=spd)))
    assert isinstance(q.norm(spd), float)


def causal_set(n=80, seed=4):
    return q.sprinkle(q.MinkowskiDiamond(2), n, seed)


@pytest.mark.parametrize("threads", [0, 1, 3])
@pytest.mark.parametrize("a", [0.0, 0.5, -1.0, 2.0])
def test_k_matrix_against_numpy(a, threads):
    c = causal_set()
    cm = values(c).real.astype(np.float64)
    n = cm.shape[0]
    want = cm @ np.linalg.inv(np.eye(n) + a * cm)
    k = q.compute_k_matrix(c, a, threads)
    assert type(k) is q.TriangularFloatMatrix
    np.testing.assert_allclose(values(k).real, want, atol=1e-9 * max(1.0, np.abs(want).max()))
    np.testing.assert_array_equal(values(q.compute_k_matrix(c, a)).real, values(k).real)


def test_k_matrix_transposed_and_mobius():
    c = causal_set(70, 9)
    c.set_transposed(True)
    cm = values(c).real
    n = cm.shape[0]
    k = q.compute_k_matrix(c, 1.0)
    np.testing.assert_allclose(values(k).real, cm @ np.linalg.inv(np.eye(n) + cm), atol=1e-9)
    np.testing.assert_allclose(np.eye(n) - values(k).real, np.linalg.inv(np.eye(n) + cm), atol=1e-9)


def test_k_matrix_refusals():
    c = causal_set(10)
    with pytest.raises(ValueError, match="^C must not be None$"):
        q.compute_k_matrix(None, 1.0)
    with pytest.raises(TypeError):
        q.compute_k_matrix(q.DenseBitMatrix(4), 1.0)
    with pytest.raises(ValueError, match="num_threads"):
        q.compute_k_matrix(c, 1.0, -1)
    with pytest.raises(TypeError):
        q.compute_k_matrix(c, 1.0, 2.5)


# --- non-finite input, counts past LAPACK's integer ---------------------------------------------

def spoiled(value):
    """A symmetric positive definite 4 x 4 with `value` at (2, 1), in the lower triangle every solver reads."""
    a = well_conditioned(4, 4, np.random.default_rng(RNG_SEED))
    a = a @ a.T + 4 * np.eye(4)
    a[2, 1] = value
    return a


def with_scalar(m, s):
    m.set_scalar(s)
    return m


# Each maker gives a 4 x 4 input holding NaN or infinity as a logical element.
NON_FINITE = {
    "nan": lambda: q.FloatMatrix(spoiled(np.nan)),
    "-inf": lambda: q.FloatMatrix(spoiled(-np.inf)),
    "float32 inf": lambda: q.Float32Matrix(spoiled(np.inf).astype(np.float32)),
    "complex nan": lambda: q.ComplexFloat64Matrix(spoiled(0.0) + 1j * spoiled(np.nan)),
    "inf scalar": lambda: with_scalar(q.FloatMatrix(spoiled(1.0)), np.inf),
    "bit, inf scalar": lambda: with_scalar(filled(q.DenseBitMatrix, np.eye(4)), np.inf),
    "symmetric nan": lambda: filled(q.SymmetricMatrix, spoiled(np.nan).T),
}
# A bit reads Re(s)·v − Im(s)·0, so a finite real part beside a NaN or infinite imaginary part
# makes every element NaN, the zeros included.
BIT_CLASSES = {"bit": lambda: filled(q.DenseBitMatrix, np.eye(4)),
               "bit triangle": lambda: filled(q.TriangularBitMatrix, np.triu(np.ones((4, 4)), 1))}
BIT_SCALARS = {"1+nan·j": complex(1.0, np.nan), "0.5+inf·j": complex(0.5, np.inf)}
NON_FINITE.update({f"{name}, {label} scalar": (lambda make=make, s=s: with_scalar(make(), s))
                   for name, make in BIT_CLASSES.items() for label, s in BIT_SCALARS.items()})
REAL_ONLY = {"complex nan"}
FLOAT_CLASSES_ONLY = REAL_ONLY | {"symmetric nan"} | {maker for maker in NON_FINITE if maker.startswith("bit")}
ONES = q.FloatMatrix(np.ones((4, 1)))

# (call, makers it does not take)
SOLVER_CALLS = {
    "qr": (lambda m: q.qr(m), set()),
    "lu": (lambda m: q.lu(m), set()),
    "svd": (lambda m: q.svd(m), set()),
    "solve a": (lambda m: q.solve(m, ONES), set()),
    "solve b": (lambda m: q.solve(q.FloatMatrix(np.eye(4)), m), set()),
    "cholesky": (lambda m: q.cholesky(m), set()),
    "eig": (lambda m: q.eig(m), set()),
    "eigvals": (lambda m: q.eigvals(m), set()),
    "eigh": (lambda m: q.eigh(m), set()),
    "eigvalsh": (lambda m: q.eigvalsh(m), set()),
    "eigvals_arnoldi": (lambda m: q.eigvals_arnoldi(m, 1, 3), set()),
    "eigvals_arnoldi dense": (lambda m: q.eigvals_arnoldi(m, 3, 0), set()),
    "eigvals_skew": (lambda m: q.eigvals_skew(m, 2), REAL_ONLY),
    "eig_skew": (lambda m: q.eig_skew(m, 2), REAL_ONLY),
    "determinant": (lambda m: m.determinant(), REAL_ONLY),
    "inverse": (lambda m: m.inverse(), FLOAT_CLASSES_ONLY),
    "method eig": (lambda m: m.eig(), FLOAT_CLASSES_ONLY),
    "method eigvals": (lambda m: m.eigvals(), FLOAT_CLASSES_ONLY),
    "method eigh": (lambda m: m.eigh(), FLOAT_CLASSES_ONLY),
    "method eigvalsh": (lambda m: m.eigvalsh(), FLOAT_CLASSES_ONLY),
}
NON_FINITE_CELLS = [(call, maker) for call, (_, refused) in SOLVER_CALLS.items() for maker in NON_FINITE
                    if maker not in refused]


def test_non_finite_input_is_refused_before_lapack_and_nothing_is_printed():
    """Every cell in a child: before the refusal, LAPACK printed its argument errors to the console,
    and inf reaching geev corrupted the heap."""
    script = """
import json, _quorvane as q
import test_solvers as t
outcome = {}
for call, maker in t.NON_FINITE_CELLS:
    try:
        t.SOLVER_CALLS[call][0](t.NON_FINITE[maker]())
        outcome[call + ", " + maker] = None
    except Exception as e:
        outcome[call + ", " + maker] = [type(e).__name__, str(e)]
print(json.dumps(outcome))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + [p for p in sys.path if p]))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert out.returncode == 0 and out.stderr == ""
    printed, _, last = out.stdout.rstrip("\n").rpartition("\n")
    assert printed == ""
    wrong = {cell: got for cell, got in json.loads(last).items()
             if got is None or got[0] != "ValueError" or not got[1].endswith("the input must not contain NaN or infinity")}
    assert wrong == {}


def test_elements_a_solver_does_not_read_may_be_anything():
    """cholesky and eigh read the lower triangle, the determinant of a triangle its diagonal, as NumPy's do."""
    a = spoiled(1.0)
    upper_nan = a.copy()
    upper_nan[1, 2] = np.nan
    np.testing.assert_allclose(values(q.cholesky(q.FloatMatrix(upper_nan))), np.linalg.cholesky(a), rtol=1e-12)
    np.testing.assert_allclose(np.asarray(q.eigvalsh(q.FloatMatrix(upper_nan))), np.linalg.eigvalsh(a), rtol=1e-12)
    np.testing.assert_allclose(np.asarray(q.FloatMatrix(upper_nan).eigvalsh()), np.linalg.eigvalsh(a), rtol=1e-12)
    with pytest.raises(ValueError, match="NaN or infinity"):
        q.eigvals(q.FloatMatrix(upper_nan))


def test_skew_check_reads_the_diagonal():
    for a in ([[5.0, 2.0], [-2.0, 5.0]], [[2.0]], [[0.0, 1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 1e-3]]):
        for call in (lambda m: q.eigvals_skew(m, 1), lambda m: q.eig_skew(m, 1)):
            with pytest.raises(ValueError, match="requires a real skew-symmetric matrix$"):
                call(q.FloatMatrix(np.array(a)))
    # Rounding-sized departures still pass, the diagonal's as the others.
    s = np.array([[1e-18, 2.0], [-2.0, 0.0]])
    np.testing.assert_allclose(np.asarray(q.eigvals_skew(q.FloatMatrix(s), 2)), [2j, -2j], atol=1e-15)


# Inputs that store nothing, so the refusal is all a call costs; before any allocation, which
# the address-space limit of the child would turn into a MemoryError.
TOO_LARGE = [
    ("eigvals_arnoldi", "q.eigvals_arnoldi(q.IdentityMatrix(26755), 1, 26755)", "m = 26755, ARPACK's work array"),
    ("eigvals_arnoldi wraps", "q.eigvals_arnoldi(q.IdentityMatrix(40000), 1, 37838)", "ARPACK's work array"),
    ("eigvals_arnoldi bits", "q.eigvals_arnoldi(q.DenseBitMatrix(26755), 1, 26755)", "ARPACK's work array"),
    ("svd", "q.svd(q.IdentityMatrix(23200))", "gesdd's workspace"),
    ("eigh", "q.eigh(q.IdentityMatrix(33000))", "eigh: syevd's workspace"),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in TOO_LARGE], ids=[c[0] for c in TOO_LARGE])
def test_counts_past_lapacks_integer_are_refused_first(call, expected):
    # AddressSanitizer reserves terabytes of address space for its shadow, so the sanitizer build
    # runs the child without the limit; the release build keeps it as the guard.
    limit = "" if "libasan" in os.environ.get("LD_PRELOAD", "") else \
        "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))"
    script = f"""
import json, resource, _quorvane as q
{limit}
try:
    {call}
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""
    kind, message = run_fresh(script)
    assert kind == "ValueError" and expected in message and "exceeds 2147483647" in message


def test_huge_structured_inputs_answer_at_once():
    """An identity or a diagonal of 10**6 stores nothing or 10**6 values, but its n × n working
    copy would take 8 TB: the copy is refused before any element is read (reading the 10**12
    logical elements first took minutes to years), and the determinant of an identity of 2**40
    is a power of its scalar, not 2**40 reads."""
    calls = ["q.lu(a)", "q.qr(a)", "q.cholesky(a)", "q.solve(a, a)", "q.eigvals_arnoldi(a, 1, 4)",
             "q.eigvals_skew(a, 1)", "q.eig_skew(a, 1)"]
    # AddressSanitizer's operator new aborts on an allocation it cannot make instead of throwing,
    # so the sanitizer build runs the determinants alone; the release build limits the child's
    # address space, so no copy of the kind can be made there whatever the machine.
    asan = "libasan" in os.environ.get("LD_PRELOAD", "")
    if asan:
        calls = []
    limit = "" if asan else "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))"
    script = f"""
import json, resource, _quorvane as q
{limit}
refusals = {{}}
for kind, a in (("identity", q.IdentityMatrix(10**6)), ("diagonal", q.DiagonalMatrix(10**6))):
    for call in {calls!r}:
        try:
            eval(call)
            refusals[kind + " " + call] = None
        except Exception as e:
            refusals[kind + " " + call] = type(e).__name__

def identity(n, scalar):
    m = q.IdentityMatrix(n)
    m.scalar = scalar
    return m.determinant()

determinants = [identity(n, s) for n, s in ((2**40, 1.0), (2**40, -1.0), (2**40 + 1, -1.0), (2**40, 2.0),
                                            (2**40, -0.5), (2**40, 0.0), (1000, 1.5), (1001, -0.75), (0, 5.0))]
print(json.dumps([refusals, determinants]))
"""
    refusals, determinants = run_fresh(script, timeout=120)
    assert refusals == {f"{kind} {call}": "MemoryError" for kind in ("identity", "diagonal") for call in calls}
    assert determinants[:6] == [1.0, 1.0, -1.0, np.inf, 0.0, 0.0]
    assert determinants[6:8] == pytest.approx([1.5 ** 1000, -0.75 ** 1001], rel=1e-13)
    assert determinants[8] == 1.0


# (class, order, scalar, determinant or None for the refusal): orders whose n × n float64 working
# copy the child's address space cannot hold. The identity reads Re(s) on its diagonal and 0
# elsewhere; the other classes' unstored zeros read NaN under a non-finite scalar (a bit's under
# a non-finite imaginary part too).
NON_FINITE_STRUCTURED = [
    ("IdentityMatrix", 10**6, float("inf"), None),
    ("IdentityMatrix", 10**6, float("nan"), None),
    ("IdentityMatrix", 10**6, complex(-1.0, np.nan), 1.0),
    ("DiagonalMatrix", 10**6, float("inf"), None),
    ("DiagonalMatrix", 10**6, float("nan"), None),
    ("TriangularFloatMatrix", 20000, float("-inf"), None),
    ("TriangularIntegerMatrix", 24000, float("inf"), None),
    ("TriangularBitMatrix", 30000, float("inf"), None),
    ("TriangularBitMatrix", 30000, complex(1.0, np.nan), None),
    ("TriangularBitMatrix", 30000, complex(0.5, np.inf), None),
]


@pytest.mark.parametrize("cls, n, scalar, expected", NON_FINITE_STRUCTURED,
                         ids=[f"{c[0]}-{c[2]}" for c in NON_FINITE_STRUCTURED])
def test_non_finite_structured_determinant_needs_no_working_copy(cls, n, scalar, expected):
    """A non-finite identity, diagonal or triangle was zero-filled into its n × n working copy
    before the refusal (IdentityMatrix(20000): 3 GB); its answer needs none."""
    # The sanitizer reserves terabytes for its shadow, so its build runs without the limit.
    limit = "" if "libasan" in os.environ.get("LD_PRELOAD", "") else \
        "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))"
    script = f"""
import json, resource, _quorvane as q
{limit}
m = q.{cls}({n})
m.set_scalar(complex(*json.loads({json.dumps([complex(scalar).real, complex(scalar).imag])!r})))
try:
    print(json.dumps(m.determinant()))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""
    got = run_fresh(script, timeout=120)
    assert got == (["ValueError", "determinant: the input must not contain NaN or infinity"] if expected is None
                   else expected)


def test_arnoldi_restarts_give_the_same_values_whatever_ran_before():
    """A nilpotent causal matrix breaks the Arnoldi process down, and ARPACK goes on from random
    vectors: their seed starts afresh with every call, so identical calls agree to the bit, also
    with other restarting solves (real and complex) between them."""
    causal = q.sprinkle(q.MinkowskiDiamond(2), 5, 5)
    logical = np.array([[causal.get(i, j) for j in range(5)] for i in range(5)], dtype=float)
    complex_causal = q.ComplexFloat64Matrix(logical.astype(complex))
    others = [lambda: q.eigvals_arnoldi(complex_causal, 1, 4), lambda: q.eigvals_arnoldi(causal, 2, 5),
              lambda: q.eigvals_arnoldi(q.FloatMatrix(np.triu(np.ones((9, 9)), 1)), 2, 6)]
    for matrix in (causal, complex_causal):
        first = complex(q.eigvals_arnoldi(matrix, 1, 4)[0])
        again = []
        for other in others + others:
            try:
                other()
            except RuntimeError:
                pass  # no converged value: still a solve that drew restart vectors
            again.append(complex(q.eigvals_arnoldi(matrix, 1, 4)[0]))
        assert again == [first] * 6
        assert abs(first) < 1e-12  # the one eigenvalue, 0, to rounding


def available_memory_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def test_factorisations_past_the_blas_buffer_at_two_threads():
    """At two threads the BLAS's own threaded LU of order 21,500 and more, and its Cholesky of
    16,500 and more, write past the buffer each of its threads packs into, and the process dies.
    Order 22,000 (3.9 GB a copy): the determinant of a row-rotated tridiagonal matrix (pivots on
    every row, sign from the rotation) and the Cholesky of the tridiagonal L·Lᵀ, L bidiagonal."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("run once, on the release build: minutes of BLAS, nothing of ours to sanitise")
    need = 12 << 30
    if available_memory_bytes() < need:
        pytest.skip(f"needs {need >> 30} GiB available, has {available_memory_bytes() / 2**30:.1f}")
    script = """
import json, _quorvane as q
n = 22000
q.set_num_threads(2)
# A = L·Lᵀ with L unit lower bidiagonal, subdiagonal 0.5: det A = 1, and its factor is L.
def tridiagonal(rotate):
    m = q.FloatMatrix(n, n)
    for i in range(n):
        row = (i + 1) % n if rotate else i
        m[row, i] = 1.0 if i == 0 else 1.25
        if i > 0:
            m[row, i - 1] = 0.5
        if i + 1 < n:
            m[row, i + 1] = 0.5
    return m
# Rotating the rows one place is a cycle of n (even) rows: the determinant changes sign.
m = tridiagonal(True)
determinant = m.determinant()
del m
m = tridiagonal(False)
factor = q.cholesky(m)
del m
samples = [(i, i) for i in range(0, n, 997)] + [(i, i - 1) for i in range(1, n, 997)] + \\
          [(i, i - 2) for i in range(2, n, 997)] + [(i, i + 1) for i in range(0, n - 1, 997)]
print(json.dumps([determinant, q.get_num_threads(), float(q.sum(factor).real),
                  [factor[i, j] for i, j in samples]]))
"""
    determinant, threads, total, sampled = run_fresh(script, timeout=1200)
    assert threads == 2
    assert determinant == pytest.approx(-1.0, rel=1e-9)
    n = 22000
    expected = [1.0] * len(range(0, n, 997)) + [0.5] * len(range(1, n, 997)) + \
        [0.0] * (len(range(2, n, 997)) + len(range(0, n - 1, 997)))
    assert sampled == pytest.approx(expected, abs=1e-12)
    assert total == pytest.approx(n + 0.5 * (n - 1), rel=1e-12)


@pytest.mark.parametrize("threads", [8, 4])
def test_a_wide_lu_past_the_blas_buffer(threads):
    """Below a wide matrix's last panel no row is left, and the BLAS's threaded LU hands one of
    its threads every column beyond the pivots, whatever the thread count: float64 768 × 11,600
    (71 MB) packs past that thread's buffer and the process dies. SciPy's own LU of it runs on one
    BLAS thread, after ours, as the oracle."""
    script = f"""
import json, numpy as np, scipy.linalg, threadpoolctl, _quorvane as q
q.set_num_threads({threads})
a = np.random.default_rng(11).standard_normal((768, 11600))
p, l, u = (np.asarray(f) for f in q.lu(q.FloatMatrix(a)))
threads = q.get_num_threads()
with threadpoolctl.threadpool_limits(1):
    sp, sl, su = scipy.linalg.lu(a)
print(json.dumps([threads, float(np.abs(p @ l @ u - a).max()), bool((p == sp).all()),
                  float(np.abs(l - sl).max()), float(np.abs(u - su).max() / np.abs(su).max())]))
"""
    threads_seen, residual, same_pivots, l_error, u_error = run_fresh(script, timeout=300)
    assert threads_seen == threads
    assert residual < 1e-10
    assert same_pivots
    assert l_error < 1e-10 and u_error < 1e-12
