"""Matrix products against NumPy on the materialised operands: every element type and operand
form, result classes, exact integers and their overflow, bit counts, the warnings that come
before a product (each case in a fresh process, since they warn once per process) and the
refusals."""
import math
import warnings

import numpy as np
import pytest

import _quorvane as q
from conftest import CLASS_DTYPE, DENSE_CLASSES as DENSE, MATRIX_CLASSES, VECTOR_CLASSES, filled
from fresh_process import run_fresh

INTEGERS = {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "bit"}


VECTOR_DTYPE = {v.name: v.dtype_name for v in VECTOR_CLASSES}


def dtype_of(m):
    name = type(m).__name__
    return CLASS_DTYPE[name] if name in CLASS_DTYPE else VECTOR_DTYPE[name]


def values(name, rows, cols, seed):
    rng = np.random.default_rng(seed)
    if name == "bit":
        return rng.random((rows, cols)) < 0.5
    dtype = DENSE[name].dtype
    low = 0 if name.startswith("uint") else -6
    x = rng.integers(low, 7, size=(rows, cols)).astype(np.float64)
    if name not in INTEGERS:
        x = x * 0.5
    if name.startswith("complex"):
        x = x + 0.25j * rng.integers(-6, 7, size=(rows, cols))
    return x.astype(dtype)


def build(name, x, form):
    """The matrix whose logical value is x (times the scalar of the scaled form)."""
    cls = q.asarray if name == "bit" else getattr(q, DENSE[name].name)
    if form == "transposed":
        m = cls(np.ascontiguousarray(x.T))
        m.set_transposed(True)
        return m
    if form == "offset":
        big = np.zeros((x.shape[0] + 3, x.shape[1] + 4), dtype=x.dtype)
        big[1:-2, 2:-2] = x
        return cls(big)[1 : 1 + x.shape[0], 2 : 2 + x.shape[1]]
    m = cls(x)
    if form == "scaled":
        m.scalar = 2 if name in INTEGERS else (0.5 - 1.5j if name.startswith("complex") else 0.5)
    if form == "conjugated":
        m.set_conjugated(True)
    return m


def exact(m):
    """Integer and bit operands: their raw values, with the real scalar kept apart."""
    scalar = m.scalar
    m.scalar = 1
    raw = np.asarray(m).astype(object)
    m.scalar = scalar
    return raw, scalar.real


def logical(m):
    """The values the element reads give (scalar and conjugation applied), as the oracle's operand."""
    read = m.get_element_as_complex if dtype_of(m).startswith("complex") else m.get_element_as_double
    if isinstance(m, q.VectorBase):
        return np.array([read(i) for i in range(m.size())])
    rows, cols = m.shape
    return np.array([[read(i, j) for j in range(cols)] for i in range(rows)]).reshape(rows, cols)


def expected_product(a, b, result):
    if result in INTEGERS - {"bit"} or (dtype_of(a) == "bit" and dtype_of(b) == "bit"):
        (ra, sa), (rb, sb) = exact(a), exact(b)
        return (ra @ rb) * int(sa * sb)
    return logical(a) @ logical(b)


TOLERANCE = {"float16": 2e-2, "complex_float16": 2e-2, "float32": 1e-5, "complex_float32": 1e-5}


def check(a, b, c=None):
    result = q._debug_resolve_promotion("matmul", dtype_of(a), dtype_of(b))["result_dtype"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = a @ b if c is None else c
    assert dtype_of(c) == result
    got, want = np.asarray(c), expected_product(a, b, result)
    if result in INTEGERS:
        assert np.array_equal(got.astype(object), want)
    else:
        np.testing.assert_allclose(got, want, rtol=TOLERANCE.get(result, 1e-12), atol=TOLERANCE.get(result, 1e-12))
    return c


PAIRS = [(n, n) for n in DENSE] + [
    ("int8", "float32"), ("int32", "float64"), ("uint64", "uint8"), ("int16", "uint32"), ("bit", "int16"),
    ("bit", "float32"), ("float16", "float64"), ("float32", "float64"), ("complex_float32", "float64"),
    ("complex_float16", "float32"), ("int64", "complex_float64"), ("float16", "int8"), ("bit", "complex_float16"),
]
FORMS = ["plain", "transposed", "offset", "scaled", "conjugated"]


# Complex half matrices have no views, so they take no offset form.
PAIR_FORMS = [pytest.param(left, right, form, id=f"{form}-{left}-{right}") for form in FORMS for left, right in PAIRS
              if not (form == "offset" and "complex_float16" in (left, right))]


@pytest.mark.parametrize("left, right, form", PAIR_FORMS)
def test_dense_pairs_in_every_form(left, right, form):
    a = build(left, values(left, 5, 7, 1), form)
    b = build(right, values(right, 7, 4, 2), "plain" if form == "transposed" else form)
    check(a, b)
    if form == "plain":
        check(a, b, a.multiply(b))
        check(a, b, q.matmul(a, b))


@pytest.mark.parametrize("mode, expected", [("lowest", "Float32Matrix"), ("highest", "FloatMatrix")])
def test_f32_with_f64_in_both_precision_modes(mode, expected):
    before = q.get_precision_mode()
    q.set_precision_mode(mode)
    try:
        a = build("float32", values("float32", 4, 6, 3), "plain")
        b = build("float64", values("float64", 6, 3, 4), "plain")
        for c in (check(a, b), check(q.FloatMatrix(values("float64", 3, 4, 5)), a)):
            assert type(c).__name__ == expected
    finally:
        q.set_precision_mode(before)


def triangular(cls, n, seed, diagonal):
    rng = np.random.default_rng(seed)
    m = getattr(q, cls)(n, diagonal) if cls != "TriangularBitMatrix" else q.TriangularBitMatrix.random(n, 0.5, seed)
    if cls != "TriangularBitMatrix":
        for i in range(n):
            for j in range(i if diagonal else i + 1, n):
                m.set(i, j, int(rng.integers(-5, 6)))
    return m


def structured(kind, n, seed):
    if kind == "identity":
        m = q.IdentityMatrix(n)
        m.scalar = 3
        return m
    if kind == "diagonal":
        m = q.DiagonalMatrix(n)
        for i in range(n):
            m.set_diagonal(i, 0.5 * i - 1)
        return m
    if kind == "symmetric":
        m = q.SymmetricMatrix(n)
        for i in range(n):
            for j in range(i, n):
                m.set(i, j, float(i - 2 * j))
        return m
    if kind == "lower_int":
        m = triangular("TriangularIntegerMatrix", n, seed, True)
        m.set_transposed(True)
        return m
    return triangular({"upper_int": "TriangularIntegerMatrix", "upper_float": "TriangularFloatMatrix",
                       "upper_bit": "TriangularBitMatrix"}[kind], n, seed, kind != "upper_bit")


STRUCTURED = ["identity", "diagonal", "symmetric", "upper_int", "upper_float", "upper_bit", "lower_int"]


@pytest.mark.parametrize("kind", STRUCTURED)
@pytest.mark.parametrize("other", ["int16", "float64", "complex_float32", "bit"])
def test_structured_operands_on_either_side(kind, other):
    s = structured(kind, 6, 5)
    d = build(other, values(other, 6, 6, 6), "plain")
    check(s, d)
    check(d, s)


@pytest.mark.parametrize(
    "left, right, expected_class, transposed",
    [
        ("identity", "identity", "IdentityMatrix", False),
        ("identity", "diagonal", "DiagonalMatrix", False),
        ("diagonal", "diagonal", "DiagonalMatrix", False),
        ("upper_int", "upper_int", "TriangularIntegerMatrix", False),
        ("upper_int", "upper_float", "TriangularFloatMatrix", False),
        ("upper_bit", "upper_bit", "TriangularIntegerMatrix", False),
        ("lower_int", "lower_int", "TriangularIntegerMatrix", True),
        ("upper_int", "lower_int", "IntegerMatrix", False),
        ("symmetric", "symmetric", "FloatMatrix", False),
    ],
)
def test_structure_of_the_result(left, right, expected_class, transposed):
    a, b = structured(left, 6, 7), structured(right, 6, 8)
    c = check(a, b)
    assert type(c).__name__ == expected_class
    assert c.is_transposed() == transposed


def test_sprinkled_causal_matrix_squared_counts_intervals():
    causet = q.sprinkle(q.MinkowskiDiamond(2), 400, 17)
    c = np.asarray(causet).astype(np.int64)
    squared = causet @ causet
    assert type(squared).__name__ == "TriangularIntegerMatrix"
    assert np.array_equal(np.asarray(squared), np.triu(c @ c, 1))


@pytest.mark.parametrize("cls, dtype", [("IntegerMatrix", np.int32), ("Int8Matrix", np.int8), ("UInt32Matrix", np.uint32)])
def test_int32_results_at_the_edge_of_the_range(cls, dtype):
    make = getattr(q, cls)
    top = 2**31 - 1
    a = make(np.array([[100, 1]], dtype=dtype))
    for second, ok in [(top - 100 * 100, True), (top - 100 * 100 + 1, False)]:
        b = q.IntegerMatrix(np.array([[100], [second]], dtype=np.int32))
        if cls == "UInt32Matrix":
            b = q.UInt32Matrix(np.array([[100], [second]], dtype=np.uint32))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if ok:
                assert np.asarray(a @ b)[0, 0] == top
            elif cls == "UInt32Matrix":
                assert np.asarray(a @ b)[0, 0] == top + 1  # uint32 holds it
            else:
                with pytest.raises(OverflowError):
                    a @ b
    neg = q.IntegerMatrix(np.array([[-(2**31) + 1, -1]], dtype=np.int32))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert np.asarray(neg @ q.IntegerMatrix(np.array([[1], [0]], dtype=np.int32)))[0, 0] == -(2**31) + 1
        with pytest.raises(OverflowError):
            neg @ q.IntegerMatrix(np.array([[1], [2]], dtype=np.int32))


def test_scaled_integer_products_are_written_out():
    a = q.IntegerMatrix(np.arange(12, dtype=np.int32).reshape(3, 4))
    b = q.IntegerMatrix(np.ones((4, 2), dtype=np.int32))
    b.scalar = 2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = a @ b
        # A @ (A * 2): raw reads of the result are the product itself.
        assert c.scalar == 1
        assert np.array_equal(np.asarray(c), np.arange(12).reshape(3, 4) @ np.full((4, 2), 2))
        assert c.get(0, 0) == 12


def test_empty_shapes_and_zero_inner_length():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = q.IntegerMatrix(3, 0) @ q.IntegerMatrix(0, 2)
        assert c.shape == (3, 2) and not np.asarray(c).any()
        assert (q.FloatMatrix(0, 4) @ q.FloatMatrix(4, 5)).shape == (0, 5)
        assert (q.DenseBitMatrix(2, 0) @ q.DenseBitMatrix(0, 3)).shape == (2, 3)


def test_numpy_operands_and_typed_products():
    a = q.FloatMatrix(np.arange(6.0).reshape(2, 3))
    x = np.arange(12.0).reshape(3, 4)
    c = a @ x
    assert type(c).__name__ == "FloatMatrix"
    np.testing.assert_allclose(np.asarray(c), np.arange(6.0).reshape(2, 3) @ x)
    t = a.matmul(q.FloatMatrix(x))
    assert type(t).__name__ == "FloatMatrix"
    np.testing.assert_allclose(np.asarray(t), np.asarray(c))
    h = q.Float16Matrix(np.ones((2, 2), dtype=np.float16))
    assert type(h.matmul(h)).__name__ == "Float16Matrix"


def test_vector_results():
    a = q.IntegerMatrix(np.arange(6, dtype=np.int32).reshape(2, 3))
    v = a @ np.array([1.0, 2.0, 3.0], dtype=np.float32)
    assert type(v).__name__ == "FloatVector"
    np.testing.assert_allclose(np.asarray(v), np.arange(6).reshape(2, 3) @ np.array([1.0, 2.0, 3.0]))


REFUSALS = [
    (lambda a: a @ np.zeros((3, 3, 3)), ValueError, "Unsupported array rank for matmul"),
    (lambda a: a @ np.zeros(()), ValueError, "Unsupported array rank for matmul"),
    (lambda a: a @ np.zeros(3, dtype=np.float16), TypeError, "Unsupported NumPy dtype for vector conversion"),
    (lambda a: a @ np.zeros((3, 3), dtype=object), TypeError, "Unsupported NumPy dtype for matrix conversion"),
    (lambda a: a @ q.FloatMatrix(4, 2), ValueError, None),
    (lambda a: a @ None, TypeError, None),
    (lambda a: a @ 3, TypeError, None),
    (lambda a: a @ [[1.0]], TypeError, None),
    (lambda a: a @ np.float64(2.0), TypeError, None),
    (lambda a: a.multiply(None), TypeError, None),
    (lambda a: q.matmul(None, a), TypeError, None),
    (lambda a: q.matmul(a, None), TypeError, None),
    (lambda a: q.matmul(a, np.zeros(3)), TypeError, None),
    (lambda a: a.matmul(q.Float32Matrix(3, 3)), TypeError, None),
    (lambda a: a.matmul(q.FloatMatrix(4, 4)), ValueError, "Dimension mismatch"),
    (lambda a: q.FloatMatrix(np.ones((4, 4)))[1:, 1:].matmul(a), RuntimeError,
     "matmul on views with offsets is not supported; materialize with copy() first"),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_refusals(call, error, message):
    a = q.FloatMatrix(np.ones((3, 3)))
    with pytest.raises(error) as raised:
        call(a)
    if message is not None:
        assert str(raised.value) == message


def test_general_product_takes_the_offset_view_the_typed_one_refuses():
    view = q.FloatMatrix(np.arange(16.0).reshape(4, 4))[1:, 1:]
    np.testing.assert_allclose(np.asarray(view @ view), np.asarray(view) @ np.asarray(view))


def _run_fresh(body):
    """Runs `body` in a new interpreter, whose once-only warning keys are all unused."""
    script = (
        "import json, warnings, numpy as np, _quorvane as q\n"
        "def record(call):\n"
        "    with warnings.catch_warnings(record=True) as seen:\n"
        "        warnings.simplefilter('always')\n"
        "        try:\n"
        "            call()\n"
        "            outcome = 'ok'\n"
        "        except Exception as e:\n"
        "            outcome = type(e).__name__\n"
        "    return [[w.category.__name__, str(w.message)] for w in seen] + [outcome]\n"
        "def full(v, n=128, m=128):\n"
        "    return q.IntegerMatrix(np.full((n, m), v, dtype=np.int32))\n" + body
    )
    return run_fresh(script)


DT, RISK = "QuorvaneDTypeWarning", "QuorvaneOverflowRiskWarning"
W_TEXT = ("quorvane matmul: using int64 accumulator for int32 @ int32 to avoid intermediate overflow; "
          "output stored as int32 and will raise on overflow.")
U_TEXT = ("quorvane matmul: mixed float32/float64 underpromotes to float32 (compute and storage in float32). "
          "Cast inputs to float64 or use quorvane.precision_mode('highest') to promote.")
B_TEXT = ("quorvane matmul: bit operands promote to int32 because the result can exceed {0,1} (mathematically "
          "unavoidable). Even though int16 exists, bit-bit reductions commonly exceed int16; result is int32.")


def p_text(max_a, max_b, bound, m=128, k=128, n=128):
    return (f"quorvane matmul preflight: int32 @ int32 may overflow int32 output (heuristic bound). m={m}, k={k}, "
            f"n={n}, sampled max|A|={max_a}, sampled max|B|={max_b}, bound\u2248{bound:f}. Quorvane will raise on overflow.")


WARNING_CASES = [
    # Each body prints the warnings of its products in order, one list per product.
    ("a = q.Float32Matrix(np.ones((2, 2), np.float32)); b = q.FloatMatrix(np.ones((2, 2)))\n"
     "print(json.dumps([record(lambda: a @ b), record(lambda: b @ a), record(lambda: a.multiply(b))]))",
     [[[DT, U_TEXT], "ok"], ["ok"], ["ok"]]),
    ("q.set_precision_mode('highest')\n"
     "a = q.Float32Matrix(np.ones((2, 2), np.float32)); b = q.FloatMatrix(np.ones((2, 2)))\n"
     "print(json.dumps([record(lambda: a @ b)]))",
     [["ok"]]),
    ("a = q.asarray(np.ones((2, 2), bool)); h = q.Float16Matrix(np.ones((2, 2), np.float16))\n"
     "print(json.dumps([record(lambda: h @ q.FloatMatrix(np.ones((2, 2)))), record(lambda: q.matmul(a, a)),"
     " record(lambda: a @ a), record(lambda: a @ q.IntegerMatrix(np.ones((2, 2), np.int32)))]))",
     [["ok"], [[DT, B_TEXT], "ok"], ["ok"], ["ok"]]),
    ("print(json.dumps([record(lambda: full(4096) @ full(4096)), record(lambda: full(5000) @ full(5000))]))",
     [[[DT, W_TEXT], [RISK, p_text(4096, 4096, 2147483648.0)], "OverflowError"], ["OverflowError"]]),
    ("print(json.dumps([record(lambda: full(4095) @ full(4095)), record(lambda: full(1, 127) @ full(1))]))",
     [[[DT, W_TEXT], "ok"], ["ok"]]),
    ("print(json.dumps([record(lambda: full(1, 127) @ full(60000))]))",
     [[[DT, W_TEXT], "ok"]]),
    ("a = full(0); a[0, 0] = -2**31\n"
     "print(json.dumps([record(lambda: a @ full(1))]))",
     [[[DT, W_TEXT], [RISK, p_text(2147483648, 1, 2147483648.0 * 128)], "ok"]]),
    ("a = full(1300); a.scalar = 10; z = full(60000); z.scalar = 0\n"
     "print(json.dumps([record(lambda: z @ full(60000)), record(lambda: a @ full(1300))]))",
     [[[DT, W_TEXT], "ok"], [[RISK, p_text(1300, 1300, 1300 * 128 * 1300 * 10.0)], "OverflowError"]]),
    ("t = full(5000); t.set_transposed(True)\n"
     "u = q.UInt32Matrix(np.full((128, 128), 60000, np.uint32))\n"
     "print(json.dumps([record(lambda: u @ u), record(lambda: full(1) @ q.FloatMatrix(np.ones((128, 128)))),"
     " record(lambda: full(3000, 128, 200) @ full(3000, 150, 128)), record(lambda: t @ full(5000))]))",
     [["OverflowError"], ["ok"], [[DT, W_TEXT], "IndexError"], [[RISK, p_text(5000, 5000, 5000 * 128 * 5000.0)], "OverflowError"]]),
    ("a = full(4096)\n"
     "print(json.dumps([record(lambda: a @ np.full((128, 128), 4096, np.int32))]))",
     [[[DT, W_TEXT], [RISK, p_text(4096, 4096, 2147483648.0)], "OverflowError"]]),
]


@pytest.mark.parametrize("body, expected", WARNING_CASES)
def test_warnings_come_in_order_once_each(body, expected):
    assert _run_fresh(body) == expected


def test_error_filter_raises_once_then_the_product_runs():
    body = (
        "a = q.Float32Matrix(np.ones((2, 2), np.float32)); b = q.FloatMatrix(np.ones((2, 2)))\n"
        "warnings.simplefilter('error')\n"
        "out = []\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        out.append(type(a @ b).__name__)\n"
        "    except Exception as e:\n"
        "        out.append(type(e).__name__)\n"
        "print(json.dumps(out))"
    )
    assert _run_fresh(body) == ["QuorvaneDTypeWarning", "Float32Matrix"]



@pytest.mark.parametrize("name", [v.name for v in VECTOR_CLASSES if v.stored])
@pytest.mark.parametrize("scalar, conjugated", [(1.0, False), (-2.0, False), (2.0 - 1.0j, True)])
def test_vectors_are_read_as_one_row_or_one_column(name, scalar, conjugated):
    """Matrix @ vector and vector @ matrix read the vector's logical values (scalar and
    conjugation applied) down a column or along a row, for every stored vector class; bit vectors
    also meet a bit matrix and a triangular bit matrix."""
    rng = np.random.default_rng(11)
    n = 70  # more than one 64-bit word and one 64-wide tile
    if name == "BitVector":
        raw = rng.random(n) < 0.5
        v = q.BitVector(n)
        for i, bit in enumerate(raw):
            v[i] = bool(bit)
    else:
        raw = rng.integers(0 if name.startswith("UInt") else -4, 5, n).astype(np.complex128)
        if name.startswith("Complex"):
            raw += 1j * rng.integers(-4, 5, n)
        dtype = next(c.dtype for c in VECTOR_CLASSES if c.name == name)
        v = getattr(q, name)((raw if name.startswith("Complex") else raw.real).astype(dtype))
    if not name.startswith("Complex"):
        scalar, conjugated = np.real(scalar), False
    v.set_scalar(scalar)
    v.set_conjugated(conjugated)
    stored = np.asarray(raw, dtype=np.complex128)
    values = np.conj(stored * scalar) if conjugated else stored * scalar
    matrices = [q.FloatMatrix(rng.integers(-3, 4, (n, n)).astype(np.float64))]
    if name == "BitVector":
        matrices += [q.asarray(rng.random((n, n)) < 0.5), q.sprinkle(q.MinkowskiDiamond(2), n, 3)]
    for m in matrices:
        dense = np.asarray(m).astype(np.float64)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            right, left = m @ v, v @ m
        np.testing.assert_allclose(np.asarray(right).ravel(), dense @ values, rtol=1e-2, atol=1e-2)
        np.testing.assert_allclose(np.asarray(left).ravel(), values @ dense, rtol=1e-2, atol=1e-2)



# ---- A lazy scalar in a product ---------------------------------------------------------------

SCALARS = [2, -2.5, float("inf"), float("nan"), complex(2, float("inf")), complex(2, float("nan")), 0]
SCALED_MATRICES = ["float64", "float32", "float16", "complex_float64", "complex_float32", "complex_float16"]
SCALED_VECTORS = [v.name for v in VECTOR_CLASSES if v.stored and v.dtype_name in SCALED_MATRICES]
TYPED_PRODUCT = {"FloatMatrix", "Float32Matrix", "Float16Matrix"}
N = 4


def sample_matrix(name, seed):
    """An N x N matrix of the class `name`, some of its values zero."""
    x = np.random.default_rng(seed).integers(-3, 4, size=(N, N)).astype(np.float64)
    if name == "IdentityMatrix":
        m = q.IdentityMatrix(N)
        m.scalar = 1.5
        return m
    if name == "DiagonalMatrix":
        return filled(q.DiagonalMatrix, np.diag(np.diag(x)), N)
    if name in ("TriangularFloatMatrix", "TriangularIntegerMatrix"):
        return filled(getattr(q, name), np.triu(x), N, True)
    if name == "TriangularBitMatrix":
        return filled(q.TriangularBitMatrix, np.triu(x, 1) > 0, N)
    if name == "SymmetricMatrix":
        return filled(q.SymmetricMatrix, np.triu(x) + np.triu(x, 1).T, N)
    if name == "AntiSymmetricMatrix":
        return filled(q.AntiSymmetricMatrix, np.triu(x, 1) - np.triu(x, 1).T, N)
    kind = CLASS_DTYPE[name]
    return build(kind, values(kind, N, N, seed), "plain")


def sample_vector(name, seed):
    """A vector of N elements of the class `name`, some of them zero."""
    if name == "UnitVector":
        v = q.UnitVector(N, 2)
        v.scalar = -0.5
        return v
    raw = values(VECTOR_DTYPE[name], 1, N, seed)[0]
    if name != "BitVector":
        return getattr(q, name)(raw)
    v = q.BitVector(N)
    for i, bit in enumerate(raw):
        v[i] = bool(bit)
    return v


def scaled_operand(name, scalar):
    """Stored values with zeros and an infinity, read through `scalar`."""
    vector = name in VECTOR_DTYPE
    kind = VECTOR_DTYPE[name] if vector else CLASS_DTYPE[name]
    x = values(kind, N, N, 12)
    x[0, 1] = x[1, 0] = x[2, 3] = 0
    x[1, 2] = np.inf
    m = getattr(q, name)(x[1]) if vector else build(kind, x, "plain")
    m.set_scalar(scalar)
    return m


def nan_positions(x):
    return np.isnan(x.real) | np.isnan(x.imag)


def expected_scaled_product(a, b):
    """NumPy's product of the logical values. An identity or diagonal operand or a unit vector
    scales rows or columns of the other: its zeros are not multiplied (docs/products.md)."""
    x, y = logical(a), logical(b)
    left, right = type(a).__name__, type(b).__name__
    if left == "UnitVector":
        k = int(np.flatnonzero(x)[0])
        return x[k] * y[k]
    if right == "UnitVector":
        k = int(np.flatnonzero(y)[0])
        return x[:, k] * y[k]
    if left in ("IdentityMatrix", "DiagonalMatrix"):
        d = np.diagonal(x)
        return d[:, None] * y if y.ndim == 2 else d * y
    if right in ("IdentityMatrix", "DiagonalMatrix"):
        return x * np.diagonal(y)
    return x @ y


def mismatch(c, want):
    """How c differs from `want` in its NaN positions or, beyond its type's tolerance, its other
    values; None when it does not."""
    got = np.asarray(c).astype(want.dtype).reshape(want.shape)
    if not np.array_equal(nan_positions(got), nan_positions(want)):
        return f"NaN at {nan_positions(got).astype(int).tolist()}, NumPy {nan_positions(want).astype(int).tolist()}"
    keep = ~nan_positions(want)
    tolerance = TOLERANCE.get(dtype_of(c), 1e-12)
    if not np.allclose(got[keep], want[keep], rtol=tolerance, atol=tolerance):
        return f"{got.tolist()}, NumPy {want.tolist()}"
    return None


@pytest.mark.parametrize("scalar", SCALARS, ids=repr)
@pytest.mark.parametrize("scaled", [DENSE[n].name for n in SCALED_MATRICES] + SCALED_VECTORS)
def test_a_lazy_scalar_is_read_as_the_element_reads_read_it(scaled, scalar):
    """Every product of an operand with a lazy scalar (finite or not, real or complex) against
    NumPy on the logical values, the other operand of each class on either side: NaN positions
    exactly, other values to the result type's precision."""
    s = scaled_operand(scaled, scalar)
    others = [sample_matrix(c.name, 3) for c in MATRIX_CLASSES]
    if scaled not in VECTOR_DTYPE:
        others += [sample_vector(v.name, 4) for v in VECTOR_CLASSES]
    failures = []
    for other in others:
        for a, b in [(s, other), (other, s)]:
            calls = [("@", lambda: a @ b)]
            if type(a) is type(b) and type(a).__name__ in TYPED_PRODUCT:
                calls.append(("matmul", lambda: a.matmul(b)))
            for how, call in calls:
                with warnings.catch_warnings(), np.errstate(all="ignore"):
                    warnings.simplefilter("ignore")
                    problem = mismatch(call(), expected_scaled_product(a, b))
                if problem:
                    failures.append(f"{type(a).__name__} {how} {type(b).__name__}: {problem}")
    assert not failures, "\n".join(failures)


# ---- A huge factor in an exact integer product ------------------------------------------------

INT_RANGE = {"int32": (-(2**31), 2**31 - 1), "int64": (-(2**63), 2**63 - 1), "uint64": (0, 2**64 - 1)}


def integer_product_forms():
    """(name, left, right, the operand that takes the factor, result dtype): every exact integer
    product that writes a scalar factor out, with new operands on each call."""
    small = np.array([[1, 2], [3, 4]])
    unit = np.eye(2)

    def bit_column():
        v = q.BitVector(2)
        v[0] = v[1] = True
        return v

    upper = lambda: filled(q.TriangularIntegerMatrix, np.triu(small), 2, True)
    bit_triangle = lambda: filled(q.TriangularBitMatrix, np.triu(np.ones((3, 3)), 1) > 0, 3)
    bits = lambda: q.asarray(np.array([[True, True], [False, True]]))
    int32 = lambda x: q.IntegerMatrix(x.astype(np.int32))
    uint64 = lambda x: q.UInt64Matrix(x.astype(np.uint64))
    return [
        ("int32 @ int32, left scaled", int32(small), int32(unit), 0, "int32"),
        ("int32 @ int32, right scaled", int32(unit), int32(small), 1, "int32"),
        ("int64 @ int64", q.Int64Matrix(small.astype(np.int64)), q.Int64Matrix(unit.astype(np.int64)), 0, "int64"),
        ("uint64 @ uint64", uint64(small), uint64(unit), 1, "uint64"),
        ("uint64 identity squared", uint64(unit), uint64(unit), 0, "uint64"),
        ("matrix @ vector", int32(small), q.IntegerVector(np.array([1, 2], dtype=np.int32)), 1, "int32"),
        ("vector @ matrix", q.IntegerVector(np.array([3, 4], dtype=np.int32)).T, int32(small), 0, "int32"),
        ("triangle @ triangle", upper(), upper(), 0, "int32"),
        ("bit @ bit", bits(), bits(), 1, "int32"),
        ("bit @ bit vector", bits(), bit_column(), 1, "int32"),
        ("bit triangle @ bit triangle", bit_triangle(), bit_triangle(), 0, "int32"),
    ]


def exact_scaled(raw, factor):
    """raw (object array of Python ints) times the factor as the product writes it out: an
    integral factor below 2^63 exactly, any other through double and truncated; None for a
    value that is no integer at all."""
    def one(v):
        if math.isfinite(factor) and factor == math.trunc(factor) and abs(factor) < 2.0**63:
            return int(v) * int(factor)
        x = float(int(v)) * factor
        return math.trunc(x) if math.isfinite(x) else None
    return np.array([one(v) for v in raw.flat], dtype=object).reshape(raw.shape)


def product_mismatch(name, a, b, want, result):
    """[] when a @ b is `want` (Python ints; None for a value that is no integer), or raises the
    OverflowError of every other overflow where `want` leaves the result type; else what differs."""
    low, high = INT_RANGE[result]
    fits = all(v is not None and low <= v <= high for v in want.flat)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            got = np.asarray(a @ b).astype(object).reshape(want.shape)
        except OverflowError as error:
            return [] if not fits and str(error) == f"Integer matrix product overflows {result}" else [f"{name}: {error}"]
    return [] if fits and np.array_equal(got, want) else [f"{name}: {got.tolist()}, exact {want.tolist()}"]


FACTORS = [2.0**62, 2.0**63, 1e19, 1e300, -1e300, float("inf"), float("nan"), 2.0**31 - 0.5, 3.0, -2.5]


@pytest.mark.parametrize("factor", FACTORS, ids=repr)
def test_a_factor_whose_result_leaves_the_integer_type_raises(factor):
    """Each exact integer product with a scalar factor against the exact product of the raw
    values: in range it is that product, out of range (a huge integral factor included) it is the
    OverflowError of every other overflow, never a wrapped or saturated value."""
    failures = []
    for name, a, b, scaled, result in integer_product_forms():
        (a, b)[scaled].set_scalar(factor)
        raw = (exact(a)[0].reshape(a.shape) @ exact(b)[0].reshape(b.shape))
        want = exact_scaled(raw, factor)
        failures += product_mismatch(name, a, b, want, result)
    assert not failures, "\n".join(failures)


# ---- Two scalars in an exact integer product ---------------------------------------------------

def unit_product_forms():
    """(name, left, right, result dtype): every exact integer product form, new operands on each
    call, with raw products of magnitude at most 2 (-1 where the type has it), so that a factor
    near the result type's limit is seen exactly."""
    eye = np.eye(2)
    signed = np.array([[1, 0], [-1, 1]])
    unsigned = np.array([[1, 0], [1, 1]])

    def bit_column():
        v = q.BitVector(2)
        v[0] = True
        return v

    upper = lambda: filled(q.TriangularIntegerMatrix, np.triu(unsigned.T), 2, True)
    bit_triangle = lambda: filled(q.TriangularBitMatrix, np.triu(np.ones((3, 3)), 1) > 0, 3)
    bits = lambda: q.asarray(np.array([[True, False], [True, True]]))
    int32 = lambda x: q.IntegerMatrix(x.astype(np.int32))
    int64 = lambda x: q.Int64Matrix(x.astype(np.int64))
    uint64 = lambda x: q.UInt64Matrix(x.astype(np.uint64))
    int64_vector = lambda x: q.Int64Vector(np.array(x, dtype=np.int64))
    uint64_vector = lambda x: q.UInt64Vector(np.array(x, dtype=np.uint64))
    return [
        ("int64 @ int64", int64(signed), int64(eye), "int64"),
        ("uint64 @ uint64", uint64(unsigned), uint64(eye), "uint64"),
        ("int64 matrix @ vector", int64(signed), int64_vector([1, 1]), "int64"),
        ("int64 vector @ matrix", int64_vector([1, -1]).T, int64(eye), "int64"),
        ("uint64 matrix @ vector", uint64(unsigned), uint64_vector([1, 0]), "uint64"),
        ("uint64 vector @ matrix", uint64_vector([0, 1]).T, uint64(eye), "uint64"),
        ("int32 @ int32", int32(signed), int32(eye), "int32"),
        ("triangle @ triangle", upper(), upper(), "int32"),
        ("bit @ bit", bits(), bits(), "int32"),
        ("bit @ bit vector", bits(), bit_column(), "int32"),
        ("bit triangle @ bit triangle", bit_triangle(), bit_triangle(), "int32"),
    ]


def written_out(raw, sa, sb):
    """raw (object array of Python ints) times the two scalars as an exact product writes them
    out: two whole scalars as the exact product of the integers, any other pair as their product
    in double (exact_scaled); None for a value that is no integer at all."""
    if all(math.isfinite(s) and s == math.trunc(s) for s in (sa, sb)):
        factor = int(sa) * int(sb)
        return np.array([int(v) * factor for v in raw.flat], dtype=object).reshape(raw.shape)
    return exact_scaled(raw, sa * sb)


SCALAR_PAIRS = [
    (2147483649.0, 2147483649.0),  # 2^62 + 2^32 + 1: its double rounds the last unit away
    (-2147483649.0, -2147483649.0),
    (9007199254740991.0, 257.0),  # 2^53 - 1 times 257: its double is 255 off
    (-9007199254740991.0, 257.0),
    (153092023.0, 60247241209.0),  # 2^63 - 1 exactly: the double is 2^63
    (2.0**32, 2.0**31),  # 2^63: one past int64 (its negative is int64's least value)
    (2097153.0, 4398044413953.0),  # 2^63 + 1
    (4294967295.0, 4294967297.0),  # 2^64 - 1 exactly: the double is 2^64
    (274177.0, 67280421310721.0),  # 2^64 + 1
    (1e300, -1e300),
    (0.0, 1e300),
    (-3.0, -5.0),
    (2147483649.0, 0.5),
    (2147483649.0, 1.5),
    (0.25, 4.0),
]


@pytest.mark.parametrize("sa, sb", SCALAR_PAIRS, ids=repr)
def test_two_scalars_are_combined_exactly(sa, sb):
    """Both operands scaled: each exact integer product against Python's exact integers, the
    factor of two whole scalars formed exactly whatever its size, a result out of the result
    type's range the OverflowError of every other overflow."""
    failures = []
    for name, a, b, result in unit_product_forms():
        a.set_scalar(sa)
        b.set_scalar(sb)
        raw = exact(a)[0].reshape(a.shape) @ exact(b)[0].reshape(b.shape)
        want = written_out(raw, sa, sb)
        failures += product_mismatch(name, a, b, want, result)
    assert not failures, "\n".join(failures)


# ---- What a structured operand reads under a scalar with a non-finite imaginary part --------

def test_structured_real_classes_read_the_real_part_of_a_scalar_alone():
    """Identity, diagonal, int32/float64 triangles, symmetric and antisymmetric matrices read
    Re(s)·v, so s = 2 + inf·j leaves them finite (the dense classes and the bit triangle read NaN
    throughout). A triangle is read whole in a product: an infinity of the other operand meets
    its zeros as in NumPy, where an identity or diagonal leaves them out."""
    x = np.array([[1.0, 2.0, 3.0], [0.0, 4.0, 5.0], [0.0, 0.0, 6.0]])
    finite = {
        "IdentityMatrix": lambda: q.IdentityMatrix(3),
        "DiagonalMatrix": lambda: filled(q.DiagonalMatrix, np.diag(np.diag(x)), 3),
        "TriangularFloatMatrix": lambda: filled(q.TriangularFloatMatrix, x, 3, True),
        "TriangularIntegerMatrix": lambda: filled(q.TriangularIntegerMatrix, x, 3, True),
        "SymmetricMatrix": lambda: filled(q.SymmetricMatrix, x + np.triu(x, 1).T, 3),
        "AntiSymmetricMatrix": lambda: filled(q.AntiSymmetricMatrix, np.triu(x, 1) - np.triu(x, 1).T, 3),
    }
    reads_nan = {"FloatMatrix": lambda: q.FloatMatrix(x),
                 "TriangularBitMatrix": lambda: filled(q.TriangularBitMatrix, np.triu(x, 1) > 0, 3)}
    ones = np.ones((3, 3))
    for name, make in {**finite, **reads_nan}.items():
        m = make()
        unscaled = logical(m)
        m.scalar = complex(2, math.inf)
        values = logical(m)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            product = np.asarray(m @ q.FloatMatrix(ones))
        if name in finite:
            assert np.array_equal(values, 2 * unscaled), name
            assert np.array_equal(product, values @ ones), name
        else:
            assert np.isnan(values).all() and np.isnan(product).all(), name
    spike = np.ones((3, 3))
    spike[0, 1] = np.inf
    with warnings.catch_warnings(), np.errstate(invalid="ignore"):
        warnings.simplefilter("ignore")
        triangle = finite["TriangularFloatMatrix"]()
        got = np.asarray(triangle @ q.FloatMatrix(spike))
        assert np.array_equal(np.isnan(got), np.isnan(x @ spike)) and np.isnan(got).any()
        got = np.asarray(finite["DiagonalMatrix"]() @ q.FloatMatrix(spike))
        assert not np.isnan(got).any()
