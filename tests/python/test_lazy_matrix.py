"""LazyMatrix and the lazy module functions against NumPy: the operator rows in the order they
are tried, what each row returns and keeps alive, materialisation in RAM and in files, and the
documented quirks (integer sin/cos truncate on eval, __array__ ignores its arguments)."""
import gc
import math
import os
import warnings
import weakref

import numpy as np
import pytest

import _quorvane as q
from fresh_process import run_fresh

A = np.array([[1.5, -2.0, 3.25], [0.5, 4.0, -1.0], [2.0, 0.25, 6.0]])
B = np.array([[0.5, 1.0, -2.0], [3.0, -0.75, 2.5], [1.25, 2.0, -4.0]])
DENSE, DIAGONAL, TRIANGULAR = 4, 7, 3


def diagonal(values):
    m = q.DiagonalMatrix(len(values))
    for i, v in enumerate(values):
        m.set(i, i, v)
    return m, np.diag(values)


def upper_triangle(a):
    """A strictly upper triangular matrix, the class's default."""
    m = q.TriangularFloatMatrix(a.shape[0])
    for i in range(a.shape[0]):
        for j in range(i + 1, a.shape[0]):
            m.set(i, j, a[i, j])
    return m, np.triu(a, 1)


def transposed(a):
    """A view flagged transposed: it reads as a.T."""
    m = q.asarray(a)
    m.set_transposed(True)
    return m, a.T


# Matrix operands: (matrix, its values in float64, its dtype's tolerance).
MATRIX_OPERANDS = {
    "float64": lambda: (q.asarray(B), B, 0),
    "float32": lambda: (q.asarray(B.astype(np.float32)), B.astype(np.float32).astype(np.float64), 1e-6),
    "int32": lambda: (q.asarray(np.array([[1, -2, 3], [4, 5, -6], [7, 8, 9]], dtype=np.int32)),
                      np.array([[1, -2, 3], [4, 5, -6], [7, 8, 9]], dtype=np.float64), 0),
    "diagonal": lambda: (*diagonal([2.0, -3.0, 0.5]), 0),
    "triangular": lambda: (*upper_triangle(B), 0),
    "transposed": lambda: (*transposed(B), 0),
}


def lazy_self():
    """The left LazyMatrix of every row: 2 * A as a node over a FloatMatrix."""
    base = q.asarray(A)
    return q.lazy_mul_scalar(base, 2.0), 2.0 * A


def nested_lazy():
    x, y = q.asarray(A), q.asarray(B)
    return q.lazy_sub(x, y), A - B


# The operator rows in registration order: (name, how Python spells it, NumPy's value, result
# is lazy, other operand kinds the row takes).
ROWS = [
    ("__add__ m", lambda L, o: L + o, lambda l, o: l + o, True, "matrix"),
    ("__radd__ m", lambda L, o: L.__radd__(o), lambda l, o: o + l, True, "matrix"),
    ("__add__ o", lambda L, o: L + o, lambda l, o: l + o, True, "lazy"),
    ("__add__ x", lambda L, o: L + o, lambda l, o: l + o, True, "number"),
    ("__radd__ x", lambda L, o: o + L, lambda l, o: o + l, True, "number"),
    ("__sub__ m", lambda L, o: L - o, lambda l, o: l - o, True, "matrix"),
    ("__rsub__ m", lambda L, o: L.__rsub__(o), lambda l, o: o - l, True, "matrix"),
    ("__sub__ o", lambda L, o: L - o, lambda l, o: l - o, True, "lazy"),
    ("__sub__ x", lambda L, o: L - o, lambda l, o: l - o, True, "number"),
    ("__rsub__ x", lambda L, o: o - L, lambda l, o: o - l, True, "number"),
    ("__mul__ x", lambda L, o: L * o, lambda l, o: l * o, True, "number"),
    ("__rmul__ x", lambda L, o: o * L, lambda l, o: o * l, True, "number"),
    ("__mul__ m", lambda L, o: L * o, lambda l, o: l * o, False, "matrix"),
    ("__rmul__ m", lambda L, o: L.__rmul__(o), lambda l, o: o * l, False, "matrix"),
    ("__truediv__ m", lambda L, o: L / o, lambda l, o: l / o, False, "matrix"),
    ("__rtruediv__ m", lambda L, o: L.__rtruediv__(o), lambda l, o: o / l, False, "matrix"),
    ("__matmul__ o", lambda L, o: L @ o, lambda l, o: l @ o, False, "lazy"),
    ("__matmul__ m", lambda L, o: L @ o, lambda l, o: l @ o, False, "matrix"),
    ("__rmatmul__ m", lambda L, o: L.__rmatmul__(o), lambda l, o: o @ l, False, "matrix"),
]


def row_cases():
    for name, spell, oracle, lazy, kind in ROWS:
        if kind == "matrix":
            for operand in MATRIX_OPERANDS:
                yield pytest.param(spell, oracle, lazy, operand, id=f"{name}-{operand}")
        elif kind == "lazy":
            yield pytest.param(spell, oracle, lazy, "lazy", id=f"{name}-lazy")
        else:
            for number in (2.5, 3):
                yield pytest.param(spell, oracle, lazy, number, id=f"{name}-{type(number).__name__}")


def other_operand(kind):
    if kind == "lazy":
        obj, ref = nested_lazy()
        return obj, ref, 0
    if isinstance(kind, str):
        return MATRIX_OPERANDS[kind]()
    return kind, float(kind), 0


def check_values(result, expected, rtol):
    tol = dict(rtol=rtol, atol=0) if rtol else dict(rtol=0, atol=0)
    evaluated = result.eval() if isinstance(result, q.LazyMatrix) else result
    np.testing.assert_allclose(np.asarray(evaluated, dtype=np.float64), expected, **tol)
    np.testing.assert_allclose(np.asarray(result, dtype=np.float64), expected, **tol)


@pytest.mark.parametrize("spell, oracle, lazy, kind", list(row_cases()))
def test_operator_rows_against_numpy(spell, oracle, lazy, kind, unlimited_export):
    L, lref = lazy_self()
    other, oref, rtol = other_operand(kind)
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = oracle(lref, oref)
    result = spell(L, other)
    assert isinstance(result, q.LazyMatrix) == lazy
    if not lazy:
        assert isinstance(result, q.MatrixBase)
    check_values(result, expected, rtol)


FUNCTIONS = [
    ("lazy_add", lambda a, b: q.lazy_add(a, b), lambda a, b: a + b),
    ("lazy_sub", lambda a, b: q.lazy_sub(a, b), lambda a, b: a - b),
    ("lazy_mul_scalar", lambda a, b: q.lazy_mul_scalar(a, -1.5), lambda a, b: a * -1.5),
    ("lazy_mul_scalar int", lambda a, b: q.lazy_mul_scalar(a, 2), lambda a, b: a * 2),
    ("lazy_sin", lambda a, b: q.lazy_sin(a), lambda a, b: np.sin(a)),
    ("lazy_cos", lambda a, b: q.lazy_cos(a), lambda a, b: np.cos(a)),
]


@pytest.mark.parametrize("operand", [k for k in MATRIX_OPERANDS if k != "int32"])
@pytest.mark.parametrize("call, oracle", [f[1:] for f in FUNCTIONS], ids=[f[0] for f in FUNCTIONS])
def test_module_functions_against_numpy(call, oracle, operand, unlimited_export):
    a, aref, rtol = MATRIX_OPERANDS[operand]()
    b = q.asarray(A)
    result = call(a, b)
    assert isinstance(result, q.LazyMatrix)
    check_values(result, oracle(aref, A), rtol)


def test_integer_sin_keeps_the_integer_dtype_and_eval_truncates(unlimited_export):
    ints = np.array([[1, 2], [3, 4]], dtype=np.int32)
    lazy = q.lazy_sin(q.asarray(ints))
    assert lazy.dtype == "int32"
    np.testing.assert_allclose(lazy.get(0, 1), math.sin(2.0))
    np.testing.assert_array_equal(np.asarray(lazy.eval()), np.trunc(np.sin(ints)).astype(np.int32))


@pytest.mark.parametrize("mode, dtype", [("lowest", "float32"), ("highest", "float64")])
def test_dtype_of_float32_with_float64_follows_the_precision_mode(mode, dtype):
    before = q.get_precision_mode()
    q.set_precision_mode(mode)
    try:
        lazy = q.lazy_add(q.asarray(A), q.asarray(B.astype(np.float32)))
        assert lazy.dtype == dtype
        assert lazy.eval().__class__.__name__ == {"float32": "Float32Matrix", "float64": "FloatMatrix"}[dtype]
    finally:
        q.set_precision_mode(before)


@pytest.mark.parametrize("make, matrix_type", [
    (lambda: q.lazy_add(q.asarray(A), q.asarray(B)), DENSE),
    (lambda: q.lazy_add(diagonal([1.0, 2.0, 3.0])[0], diagonal([4.0, 5.0, 6.0])[0]), DIAGONAL),
    (lambda: q.lazy_sin(q.IdentityMatrix(3)), DIAGONAL),
    (lambda: q.lazy_sin(upper_triangle(A)[0]), TRIANGULAR),
    (lambda: q.lazy_cos(upper_triangle(A)[0]), DENSE),
])
def test_matrix_type_is_the_plain_structure_code(make, matrix_type):
    lazy = make()
    assert type(lazy.matrix_type) is int and lazy.matrix_type == matrix_type


def test_structured_results_land_where_every_value_fits(unlimited_export):
    t, tref = upper_triangle(A)
    lazy = q.lazy_sin(t)
    np.testing.assert_array_equal(np.asarray(lazy), np.sin(tref))
    d, dref = diagonal([1.0, -2.0, 3.0])
    with np.errstate(invalid="ignore"):
        expected = dref * np.inf
    np.testing.assert_array_equal(np.asarray(q.lazy_mul_scalar(d, math.inf)), expected)
    assert q.lazy_mul_scalar(d, 2.0).eval().__class__ is q.DiagonalMatrix


NOT_MATCHING = [
    ("call the class", lambda L: q.LazyMatrix()),
    ("call the class with an argument", lambda L: q.LazyMatrix(L)),
    ("lazy * lazy", lambda L: L * L),
    ("lazy / number", lambda L: L / 2.0),
    ("lazy / lazy", lambda L: L / L),
    ("negation", lambda L: -L),
    ("one index", lambda L: L[0]),
    ("three indices", lambda L: L[0, 1, 2]),
    ("negative index", lambda L: L[-1, 0]),
    ("float index", lambda L: L[0.0, 1]),
    ("str key", lambda L: L["ab"]),
    ("index of 2**64", lambda L: L.get(2**64, 0)),
    ("iteration", lambda L: list(L)),
    ("lazy_add with a LazyMatrix", lambda L: q.lazy_add(L, q.asarray(A))),
    ("lazy_sin with a LazyMatrix", lambda L: q.lazy_sin(L)),
    ("None matrix", lambda L: q.lazy_add(None, q.asarray(A))),
    ("None operand", lambda L: L + None),
    ("None reflected", lambda L: L.__rsub__(None)),
    ("NumPy array operand", lambda L: L + A),
]


@pytest.mark.parametrize("spell", [c[1] for c in NOT_MATCHING], ids=[c[0] for c in NOT_MATCHING])
def test_operands_without_a_row_raise_type_error(spell):
    L, _ = lazy_self()
    with pytest.raises(TypeError):
        spell(L)


def test_members_of_a_3_by_4_expression():
    x = np.arange(12, dtype=np.float64).reshape(3, 4)
    lazy = q.lazy_add(q.asarray(x), q.asarray(x))
    assert repr(lazy) == "<LazyMatrix rows=3 cols=4>"
    assert lazy.shape == (3, 4)
    assert (lazy.size(), lazy.rows(), lazy.cols()) == (12, 3, 4)
    assert lazy[1, 2] == lazy[[1, 2]] == lazy.get(i=1, j=2) == lazy.get_element_as_double(1, 2) == 12.0
    assert lazy.get_element_as_complex(1, 2) == complex(12.0, 0.0)
    assert q.LazyMatrix.get.__doc__.strip().endswith("Get a single element (slow, for debugging only)")
    lazy.note = "attributes are free"
    assert lazy.note == "attributes are free"
    with pytest.raises(IndexError):
        lazy.get(3, 0)


def test_size_is_the_exact_product_past_64_bits():
    n = 2**40
    assert q.lazy_add(q.IdentityMatrix(n), q.IdentityMatrix(n)).size() == 2**80


def test_dimension_mismatch():
    with pytest.raises(RuntimeError, match="^Dimension mismatch in binary expression$"):
        q.lazy_add(q.FloatMatrix(2, 3), q.FloatMatrix(3, 2))
    L = q.lazy_mul_scalar(q.FloatMatrix(2, 3), 1.0)
    with pytest.raises(RuntimeError, match="^Dimension mismatch in binary expression$"):
        L + q.FloatMatrix(3, 2)
    assert (L + transposed(np.zeros((3, 2)))[0]).shape == (2, 3)


# A matrix with no rows takes no part in the shape check, like a scalar; its missing elements
# then fail the evaluation: the in-memory device refuses the shapes, the tiles read out of range.
def test_empty_operand_passes_the_check_and_fails_on_eval(file_storage):
    q.set_memory_threshold(2**40)
    in_memory = q.lazy_add(q.FloatMatrix(0, 5), q.FloatMatrix(5, 5))
    assert in_memory.shape == (5, 5)
    with pytest.raises(ValueError):
        in_memory.eval()
    q.set_memory_threshold(0)
    on_file = q.lazy_add(q.FloatMatrix(0, 5), q.FloatMatrix(5, 5))
    with pytest.raises(IndexError):
        on_file.eval()


def test_complex_operand(file_storage, unlimited_export):
    message = "^Complex matrix does not support get_element_as_double; use get_element_as_complex$"
    z = np.array([[1 + 2j, 3 - 1j], [0.5j, 2.0]])
    q.set_memory_threshold(2**40)
    lazy = q.lazy_add(q.asarray(z), q.asarray(z))
    with pytest.raises(RuntimeError, match=message):
        lazy.get(0, 0)
    np.testing.assert_array_equal(np.asarray(lazy), z + z)
    q.set_memory_threshold(0)
    on_file = q.lazy_add(q.asarray(z), q.asarray(z))
    with pytest.raises(RuntimeError, match=message):
        on_file.eval()


# Large enough for several bands of tiles with ragged edges.
@pytest.mark.parametrize("build, oracle", [
    (lambda a, b: q.lazy_add(a, b), lambda a, b: a + b),             # the fast path in RAM
    (lambda a, b: q.lazy_mul_scalar(b, 2.0) + a, lambda a, b: b * 2.0 + a),  # always tiles
    (lambda a, b: q.lazy_sin(a) - b, lambda a, b: np.sin(a) - b),
], ids=["fast", "scaled-sum", "sin-minus"])
def test_same_values_in_ram_and_in_files(build, oracle, file_storage):
    rng = np.random.default_rng(7)
    x, y = rng.standard_normal((300, 520)), rng.standard_normal((300, 520))
    results = []
    for threshold in (2**40, 0):
        q.set_memory_threshold(threshold)
        a, b = q.asarray(x), q.asarray(y)
        m = build(a, b).eval()
        results.append([[m.get(i, j) for j in (0, 255, 256, 519)] for i in (0, 255, 256, 299)])
    q.set_memory_threshold(2**40)
    expected = oracle(x, y)[np.ix_([0, 255, 256, 299], [0, 255, 256, 519])]
    np.testing.assert_array_equal(results[0], expected)
    np.testing.assert_array_equal(results[1], expected)
    np.testing.assert_array_equal(np.asarray(build(q.asarray(x), q.asarray(y))), oracle(x, y))


def test_nested_expression_over_mixed_leaves_matches_numpy(unlimited_export):
    # Scalars on either side, a nested expression, a transposed float32 view: each tile is read
    # by a different loader.
    rng = np.random.default_rng(3)
    x = rng.standard_normal((700, 333))
    y = rng.standard_normal((333, 700)).astype(np.float32)
    a, t = q.asarray(x), q.asarray(y)
    t.set_transposed(True)
    m = ((2.5 - a * 0.5) * 0.25 + t).eval()
    got = np.asarray(m)
    np.testing.assert_array_equal(got, ((2.5 - x * 0.5) * 0.25 + y.T.astype(np.float64)).astype(got.dtype))


def test_array_ignores_its_arguments(unlimited_export):
    lazy = q.lazy_mul_scalar(q.asarray(A), 3.0)
    plain = lazy.__array__()
    asked = lazy.__array__(np.float32, copy=False)
    assert type(plain) is np.ndarray and asked.dtype == plain.dtype == np.float64
    np.testing.assert_array_equal(asked, plain)


def test_operands_are_read_at_evaluation_and_close_is_harmless(unlimited_export):
    a = q.asarray(A.copy())
    lazy = q.lazy_add(a, q.asarray(B))
    a.set(0, 0, 100.0)
    assert lazy.get(0, 0) == 100.0 + B[0, 0]
    lazy.close()
    assert lazy[0, 0] == 100.0 + B[0, 0]
    np.testing.assert_array_equal(np.asarray(lazy.eval())[1:], (A + B)[1:])


def test_operands_live_as_long_as_the_expression():
    a = q.asarray(A)
    ref = weakref.ref(a)
    lazy = q.lazy_add(a, q.asarray(B))
    outer = lazy + 1.0
    del a, lazy
    gc.collect()
    assert ref() is not None
    assert outer.get(2, 2) == A[2, 2] + B[2, 2] + 1.0


@pytest.mark.parametrize("spell", [lambda L, m: L * m, lambda L, m: L.__rmul__(m), lambda L, m: L / m,
                                   lambda L, m: L.__rtruediv__(m)])
def test_eager_products_keep_no_operand_alive(spell):
    """The product or quotient has storage of its own: neither the expression nor the matrix
    needs to outlive it, so `x = (x * 0.5 + 1.0) * y` in a loop holds no chain."""
    L, _ = lazy_self()
    m = q.asarray(B)
    refs = [weakref.ref(L), weakref.ref(m)]
    product = spell(L, m)
    del L, m
    gc.collect()
    assert [r() for r in refs] == [None, None]
    assert isinstance(product, q.FloatMatrix)


def test_matrix_product_keeps_no_operand_alive():
    L, _ = lazy_self()
    m = q.asarray(B)
    ref = weakref.ref(m)
    product = L @ m
    del m
    gc.collect()
    assert ref() is None
    assert isinstance(product, q.FloatMatrix)


def test_matrix_on_the_left_reaches_the_reflected_rows(unlimited_export):
    L, lref = lazy_self()
    m = q.asarray(B)
    np.testing.assert_allclose(np.asarray(m @ L), B @ lref, rtol=1e-15)


# float32 with float64 would warn of the float32 computation in the matrix operators.
@pytest.mark.parametrize("spell", [lambda L, m: L * m, lambda L, m: L / m, lambda L, m: L @ m,
                                   lambda L, m: L.__rmatmul__(m)])
def test_eager_rows_issue_no_warning(spell):
    L, _ = lazy_self()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        spell(L, q.asarray(B.astype(np.float32)))


# The element-wise rows write into the materialised side when it is the matrix they would make:
# the expression, its operands and the other side stay as they were, and each call is new.
@pytest.mark.parametrize("spell, oracle", [
    (lambda L, m: L * m, lambda l, m: l * m), (lambda L, m: L.__rmul__(m), lambda l, m: m * l),
    (lambda L, m: L / m, lambda l, m: l / m), (lambda L, m: L.__rtruediv__(m), lambda l, m: m / l),
])
@pytest.mark.parametrize("other", [B, B[:1], B.astype(np.float32), B + 0.5j], ids=["same", "row", "f32", "c128"])
def test_eager_rows_leave_the_expression_and_operands_as_they_were(spell, oracle, other, unlimited_export):
    base = q.asarray(A)
    L = base + 3.0
    m = q.asarray(other)
    first, second = spell(L, m), spell(L, m)
    assert first is not second
    np.testing.assert_array_equal(np.asarray(first), np.asarray(second))
    np.testing.assert_allclose(np.asarray(first), oracle(A + 3.0, other), rtol=1e-6)
    np.testing.assert_array_equal(np.asarray(L.eval()), A + 3.0)
    np.testing.assert_array_equal(np.asarray(base), A)
    np.testing.assert_array_equal(np.asarray(m), other)


EAGER_ROWS = [lambda L, m: L * m, lambda L, m: L.__rmul__(m), lambda L, m: L / m,
              lambda L, m: L.__rtruediv__(m), lambda L, m: L @ m, lambda L, m: L.__rmatmul__(m),
              lambda L, m: L @ q.lazy_add(m, m)]


@pytest.mark.parametrize("spell", EAGER_ROWS)
def test_eager_rows_leave_no_temporary_file(spell, file_storage):
    L, _ = lazy_self()
    m = q.asarray(B)
    before = sorted(os.listdir(file_storage))
    result = spell(L, m)
    assert sorted(os.listdir(file_storage)) == sorted(before + [os.path.basename(result.backing_file)])
    with pytest.raises(ValueError):
        spell(L, q.FloatMatrix(4, 4))
    assert sorted(os.listdir(file_storage)) == sorted(before + [os.path.basename(result.backing_file)])


# ---- long chains: `x = x * 0.5 + 1.0` in a loop -------------------------------------------------
# However long the loop that built it, an expression holds no values: every read and every eval
# sees its operands as they are then, with the element type of the precision mode then, and
# keeps every operand alive.

# (steps, one step over the chain, the base and a matrix operand). A write to the base still
# shows after the steps: x * 0.5 halves it 65 times, so it is written large.
LIVE_CHAINS = {
    "x * 0.5 + 1.0 (65)": (65, lambda x, m: x * 0.5 + 1.0),
    "x * 0.5 + m (65)": (65, lambda x, m: x * 0.5 + m),
    "1.0 - x (10001)": (10001, lambda x, m: 1.0 - x),
    "(x - m) + 1.0 (10000)": (10000, lambda x, m: (x - m) + 1.0),
}


@pytest.mark.parametrize("name", LIVE_CHAINS)
def test_a_long_chain_reads_its_operands_as_they_are_now(name, unlimited_export):
    steps, step = LIVE_CHAINS[name]
    a, b = A.copy(), B.copy()
    base, m = q.asarray(a), q.asarray(b)
    ref = weakref.ref(base)
    x = base
    for _ in range(steps):
        x = step(x, m)
    base.set(0, 0, 2.0**70)
    m.set(1, 2, -50.0)
    a[0, 0], b[1, 2] = 2.0**70, -50.0
    want = a
    for _ in range(steps):
        want = step(want, b)
    del base
    gc.collect()
    assert ref() is not None
    assert x.shape == (3, 3) and x.dtype == "float64"
    np.testing.assert_array_equal(np.asarray(x.eval()), want)
    assert x[0, 0] == want[0, 0] and x.get(1, 2) == want[1, 2]


# Only the innermost node meets a float64 (its scalar): the precision mode decides the element
# type of the whole chain, when it is asked.
def test_the_precision_mode_is_read_when_asked(unlimited_export):
    before = q.get_precision_mode()
    b = B.astype(np.float32)
    m = q.asarray(b)
    try:
        q.set_precision_mode("lowest")
        x = m * 2.0
        for _ in range(100):
            x = x + m
        assert x.dtype == "float32"
        q.set_precision_mode("highest")
        assert x.dtype == "float64"
        result = x.eval()
        assert isinstance(result, q.FloatMatrix)
        want = b.astype(np.float64) * 2.0
        for _ in range(100):
            want = want + b
        np.testing.assert_array_equal(np.asarray(result), want)
        q.set_precision_mode("lowest")
        assert isinstance(x.eval(), q.Float32Matrix)
    finally:
        q.set_precision_mode(before)


# The chain is built like any other; its first element read refuses the complex operand, as the
# expression of one node does.
def test_a_chain_over_a_complex_matrix_builds():
    z = q.asarray(np.array([[1 + 2j, 3 - 1j], [0.5j, 2.0]]))
    L = q.lazy_add(z, z)
    for _ in range(40):
        L = L + 1.0
    assert (L.shape, L.dtype) == ((2, 2), "complex_float64")
    message = "^Complex matrix does not support get_element_as_double; use get_element_as_complex$"
    with pytest.raises(RuntimeError, match=message):
        L.get(0, 0)
    with pytest.raises(RuntimeError, match=message):
        L.eval()


def _up_and_down(x):
    for _ in range(100):
        x = x + 1.0
    for _ in range(100):
        x = x - 1.0
    return x


# A matrix turned round under an expression turns the expression round: its shape, what it
# evaluates to, and the check of a node built on it afterwards.
@pytest.mark.parametrize("build", [lambda c: c * 2.0, lambda c: _up_and_down(c * 2.0),
                                   lambda c: q.lazy_add(c, c)], ids=["node", "chain", "lazy_add"])
def test_shapes_are_read_live(build, unlimited_export):
    values = np.arange(6.0).reshape(2, 3)
    c = q.FloatMatrix(values)
    L = build(c)
    assert L.shape == (2, 3)
    c.set_transposed(True)
    assert (L.shape, L.rows(), L.cols(), repr(L)) == ((3, 2), 3, 2, "<LazyMatrix rows=3 cols=2>")
    np.testing.assert_array_equal(np.asarray(L.eval()), 2.0 * values.T)
    assert (L + q.FloatMatrix(np.ones((3, 2)))).shape == (3, 2)
    with pytest.raises(RuntimeError, match="^Dimension mismatch in binary expression$"):
        L + q.FloatMatrix(np.ones((2, 3)))


def test_a_million_steps_run_and_free_in_a_child_process():
    """A million steps make two million nested expressions and LazyMatrix objects, each keeping
    the one before alive; building stays linear, evaluation and freeing recurse nowhere."""
    same, kept, freed = run_fresh("""
import gc, json, weakref
import numpy as np
import _quorvane as q
a = np.array([[1.5, -2.0], [0.25, 4.0]])
base = q.asarray(a)
ref = weakref.ref(base)
x, want = base, a
for _ in range(10**6):
    x = x * 0.5 + 1.0
    want = want * 0.5 + 1.0
del base
gc.collect()
kept = ref() is not None
same = bool(np.array_equal(np.asarray(x.eval()), want) and x.get(1, 1) == want[1, 1])
del x
gc.collect()
print(json.dumps([same, kept, ref() is None]))
""", timeout=600)
    assert (same, kept, freed) == (True, True, True)


def test_deep_chains_need_no_stack_in_a_child_process():
    """Reading, evaluating and counting the shape of a deep chain use the same stack at any
    depth: 200,000 nested expressions on a thread of 256 KiB, and 20,000 evaluated into a
    destination of several bands."""
    done = run_fresh("""
import json, threading
import numpy as np
import _quorvane as q
out = {}
def deep():
    base = q.asarray(np.arange(6.0).reshape(2, 3))
    x = base
    for _ in range(100000):
        x = x * 1.0 + 1.0
    base.set_transposed(True)
    out["small"] = [x.shape, x.dtype, x.get(2, 1), np.asarray(x.eval()).tolist()]
threading.stack_size(256 * 1024)
worker = threading.Thread(target=deep)
worker.start()
worker.join()
values = np.arange(512 * 512.0).reshape(512, 512)
x = q.asarray(values)
for _ in range(10000):
    x = x * 1.0 + 1.0
out["bands"] = bool(np.array_equal(np.asarray(x.eval()), values + 10000.0))
print(json.dumps(out))
""", timeout=600)
    want = (np.arange(6.0).reshape(2, 3).T + 100000.0).tolist()
    assert done == {"small": [[3, 2], "float64", want[2][1], want], "bands": True}


def _negative_zero_diagonal():
    m, values = diagonal([0.5, -2.0, 3.0])
    return m, values, lambda x: x * -1.5


# (start matrix, its values, one step, steps, dtype, matrix_type).
CHAINS = {
    "float64": (lambda: (q.asarray(A), A, lambda x: x * 1.0001 - 0.37), 300, "float64", DENSE),
    # Computed in double throughout, rounded to float32 only by eval.
    "float32": (lambda: (q.asarray(B.astype(np.float32)), B.astype(np.float32).astype(np.float64),
                         lambda x: x * 1.0001 - 0.37), 300, "float32", DENSE),
    # An odd count of steps leaves -0.0 off the diagonal.
    "diagonal": (_negative_zero_diagonal, 301, "float64", DIAGONAL),
    "x + x": (lambda: (q.asarray(A), A, lambda x: x + x), 200, "float64", DENSE),
}


@pytest.mark.parametrize("name", CHAINS)
@pytest.mark.parametrize("storage", ["memory", "file"])
def test_long_chains_keep_every_value_dtype_and_structure(name, storage, request, unlimited_export):
    if storage == "file":
        tmp_path = request.getfixturevalue("file_storage")
    make, steps, dtype, matrix_type = CHAINS[name]
    before = q.get_precision_mode()
    q.set_precision_mode("lowest")
    try:
        m, want, step = make()
        ref = weakref.ref(m)
        x = m
        for _ in range(steps):
            x = step(x)
            want = step(want)
        assert (x.dtype, x.matrix_type) == (dtype, matrix_type)
        # The chain keeps its first matrix alive: it reads it.
        del m
        gc.collect()
        assert ref() is not None
        # x - 0.0 keeps a -0.0 where eval of a diagonal could not.
        result = (x - 0.0).eval()
        got = np.array([[result.get(i, j) for j in range(result.cols())] for i in range(result.rows())])
        want = (want - 0.0).astype(np.dtype(dtype)).astype(np.float64)
        assert got.tobytes() == want.tobytes()
        del x, result
    finally:
        q.set_precision_mode(before)
    gc.collect()
    if storage == "file":
        assert os.listdir(tmp_path) == []


# a is 1 x 3, b the transposed view of a 3 x 1 matrix (1 x 3 too) until it is turned back. Each
# expression reads b beside a 1 x 3 operand, directly or one expression down.
NONCONFORMING = {
    "lazy_add": (lambda a, b, c: q.lazy_add(a, b), lambda a, b, c: a + b),
    "lazy_sub": (lambda a, b, c: q.lazy_sub(b, a), lambda a, b, c: b - a),
    "lazy + m": (lambda a, b, c: q.lazy_mul_scalar(c, 2.0) + b, lambda a, b, c: c * 2.0 + b),
    "m - lazy": (lambda a, b, c: b - q.lazy_sin(c), lambda a, b, c: b - np.sin(c)),
    "lazy - lazy": (lambda a, b, c: q.lazy_mul_scalar(a, 2.0) - q.lazy_cos(b), lambda a, b, c: a * 2.0 - np.cos(b)),
    "nested": (lambda a, b, c: q.lazy_add(a, b) + 1.0, lambda a, b, c: a + b + 1.0),
    "nested twice": (lambda a, b, c: 0.5 * (c - q.lazy_add(a, b)), lambda a, b, c: 0.5 * (c - (a + b))),
    "chain": (lambda a, b, c: _up_and_down(q.lazy_sub(a, b)), lambda a, b, c: a - b),
}


# Operands that stop conforming under a built expression leave it without a value: its shape,
# elements, evaluation (the in-memory fast path included) and anything built on it raise the
# builders' error until they conform again.
@pytest.mark.parametrize("storage", ["memory", "file"])
@pytest.mark.parametrize("name", NONCONFORMING)
def test_operands_that_stop_conforming_leave_no_value(name, storage, request, unlimited_export):
    if storage == "file":
        request.getfixturevalue("file_storage")
    else:
        request.addfinalizer(lambda threshold=q.get_memory_threshold(): q.set_memory_threshold(threshold))
        q.set_memory_threshold(2**40)
    build, oracle = NONCONFORMING[name]
    x, y, z = np.array([[1.0, 2.0, 3.0]]), np.array([[0.5], [-1.0], [4.0]]), np.array([[2.0, -3.0, 0.25]])
    a, b, c = q.asarray(x), q.asarray(y), q.asarray(z)
    b.set_transposed(True)
    L = build(a, b, c)
    assert L.shape == (1, 3)
    b.set_transposed(False)
    message = "^Dimension mismatch in binary expression$"
    reads = [lambda: L.shape, L.rows, L.cols, L.size, lambda: repr(L), lambda: L.get(0, 0), lambda: L[0, 0],
             L.eval, lambda: np.asarray(L), lambda: L + 1.0, lambda: 2.0 * L, lambda: L + L,
             lambda: L - c, lambda: L * c]
    for read in reads:
        with pytest.raises(RuntimeError, match=message):
            read()
    b.set_transposed(True)
    want = oracle(x, y.T, z)
    assert L.shape == (1, 3)
    assert L.get(0, 2) == want[0, 2]
    for result, expected in ((L.eval(), want), ((L + 1.0).eval(), want + 1.0)):
        assert result.shape == (1, 3)
        np.testing.assert_array_equal([[result.get(0, j) for j in range(3)]], expected)
