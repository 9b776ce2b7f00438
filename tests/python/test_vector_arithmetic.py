"""Vector operators and dot: sums, differences, Python scalars, inner and outer products, with
NumPy on the logical arrays as the oracle."""
import math
import warnings

import numpy as np
import pytest

import _quorvane as q
from conftest import VECTOR_CLASSES
from fresh_process import run_fresh

# Python class -> NumPy dtype of its logical values (complex half reads as complex64).
DTYPE = {v.name: v.dtype for v in VECTOR_CLASSES if v.stored}
CLASS_OF = {np.dtype(t): name for name, t in DTYPE.items() if name != "ComplexFloat16Vector"}
STORED = list(DTYPE)


def vector(name, values):
    """A vector of class `name` holding `values` (cast to its dtype)."""
    values = np.asarray(values).astype(DTYPE[name])
    if name == "BitVector":
        v = q.BitVector(len(values))
        for i, bit in enumerate(values):
            v[i] = bool(bit)
        return v
    return getattr(q, name)(values)


def sample(name, n=5, seed=0):
    rng = np.random.default_rng(seed)
    if name == "BitVector":
        return rng.random(n) < 0.5
    if name.startswith("Complex"):
        return rng.integers(-4, 5, n) + 1j * rng.integers(-4, 5, n)
    if name.startswith("UInt"):
        return rng.integers(0, 9, n)
    return rng.integers(-8, 9, n)


def logical(v):
    if isinstance(v, q.UnitVector):
        out = np.zeros(len(v))
        out[v.active_index] = v.scalar.real
        return out
    return np.asarray(v)


def quiet(f, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f(*args)


def assert_values(got, want):
    got = np.asarray(got)
    assert got.shape == want.shape
    if np.issubdtype(want.dtype, np.integer) or want.dtype == np.bool_:
        assert np.array_equal(got, want)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-6 if got.dtype in (np.float32, np.complex64) else 1e-12)


# ---- sums and differences -------------------------------------------------------------------

# Result classes by the promotion rules (docs/promotion.md), "lowest" precision mode.
PAIRS = [
    ("BitVector", "BitVector", "IntegerVector"),
    ("Int8Vector", "UInt8Vector", "Int16Vector"),
    ("Int64Vector", "UInt64Vector", "Int64Vector"),
    ("Float16Vector", "Float16Vector", "Float16Vector"),
    ("Float16Vector", "IntegerVector", "Float16Vector"),
    ("FloatVector", "ComplexFloat32Vector", "ComplexFloat32Vector"),
    ("ComplexFloat16Vector", "ComplexFloat16Vector", "ComplexFloat16Vector"),
    ("IntegerVector", "UnitVector", "FloatVector"),
    ("UnitVector", "UnitVector", "FloatVector"),
]


def make(name, n=5, seed=0):
    if name == "UnitVector":
        u = q.UnitVector(n, seed % n)
        u.scalar = 3.0
        return u
    return vector(name, sample(name, n, seed))


@pytest.mark.parametrize("op", ["__add__", "__sub__"])
@pytest.mark.parametrize("left, right, result", PAIRS)
def test_sum_and_difference_by_class_pair(op, left, right, result):
    a, b = make(left, seed=1), make(right, seed=2)
    c = quiet(getattr(a, op), b)
    assert type(c).__name__ == result
    assert not c.is_transposed() and c.scalar == 1 and c.is_temporary
    result_dtype = logical(c).dtype
    la, lb = logical(a).astype(result_dtype), logical(b).astype(result_dtype)
    assert_values(c, la + lb if op == "__add__" else la - lb)


@pytest.mark.parametrize("mode, result", [("lowest", "Float32Vector"), ("highest", "FloatVector")])
def test_float32_with_float64_follows_the_precision_mode(mode, result):
    before = q.get_precision_mode()
    q.set_precision_mode(mode)
    try:
        c = quiet(lambda: make("Float32Vector") + make("FloatVector", seed=3))
    finally:
        q.set_precision_mode(before)
    assert type(c).__name__ == result
    assert_values(c, (logical(make("Float32Vector")) + logical(make("FloatVector", seed=3))).astype(logical(c).dtype))


def test_sum_takes_the_left_orientation_and_the_logical_values():
    a, b = make("FloatVector", seed=1), make("FloatVector", seed=2)
    a.scalar = 2.0
    c = a.T + b
    assert c.shape == (1, 5) and c.scalar == 1
    np.testing.assert_allclose(np.asarray(c).ravel(), np.asarray(a) + np.asarray(b))  # a exports scaled
    z = make("ComplexFloat64Vector").conj() - make("ComplexFloat64Vector", seed=4)
    assert z.shape == (5,) and not z.is_conjugated()
    np.testing.assert_allclose(np.asarray(z), np.conj(logical(make("ComplexFloat64Vector"))) -
                               logical(make("ComplexFloat64Vector", seed=4)))


def test_numpy_operands_convert_first():
    v = make("IntegerVector")
    array = np.arange(5, dtype=np.int16)
    assert_values(v + array, logical(v) + array)
    assert_values(array + v, array + logical(v))
    with pytest.raises(ValueError):
        v + np.array(2.0)  # rank 0: taken by the array overload, refused by the conversion
    assert type(v + np.arange(5, dtype=np.complex64)).__name__ == "ComplexFloat32Vector"
    with pytest.raises(TypeError, match="Unsupported NumPy dtype for vector conversion"):
        v + np.arange(5).astype("datetime64[s]")


# The fourteen element types an addition operand converts from, float32 widening to float64.
ROUTES = [(np.float64, "FloatVector"), (np.float32, "FloatVector"), (np.float16, "Float16Vector"),
          (np.int32, "IntegerVector"), (np.int16, "Int16Vector"), (np.int8, "Int8Vector"),
          (np.int64, "Int64Vector"), (np.uint8, "UInt8Vector"), (np.uint16, "UInt16Vector"),
          (np.uint32, "UInt32Vector"), (np.uint64, "UInt64Vector"), (np.bool_, "BitVector"),
          (np.complex64, "ComplexFloat32Vector"), (np.complex128, "ComplexFloat64Vector")]


@pytest.mark.parametrize("dtype, converted", ROUTES)
def test_array_routes_through_add(dtype, converted):
    array = np.arange(4).astype(dtype)
    zero = q.BitVector(4)
    got = quiet(lambda: zero + array)
    # bit + x is x's own values (bit + bit promotes to int32)
    assert_values(got, array.astype(DTYPE[converted]).astype(logical(got).dtype))
    assert_values(quiet(lambda: array + zero), array.astype(DTYPE[converted]).astype(logical(got).dtype))


@pytest.mark.parametrize("op", ["__add__", "__sub__"])
@pytest.mark.parametrize("name", ["IntegerVector", "Int16Vector", "BitVector", "FloatVector", "ComplexFloat64Vector"])
@pytest.mark.parametrize("n, m", [(3, 5), (5, 3)])
def test_unequal_lengths_refused(op, name, n, m):
    with pytest.raises(ValueError, match="Dimension mismatch"):
        quiet(getattr(make(name, n), op), make(name, m))
    with pytest.raises(ValueError, match="Dimension mismatch"):
        make(name, n).dot(make(name, m))


# ---- Python scalars -------------------------------------------------------------------------

SCALARS = [
    ("IntegerVector", "__mul__", 2, "IntegerVector"),
    ("IntegerVector", "__mul__", 2.0, "FloatVector"),
    ("IntegerVector", "__mul__", np.float32(2), "FloatVector"),
    ("IntegerVector", "__rmul__", 1j, "ComplexFloat64Vector"),
    ("IntegerVector", "__add__", True, "IntegerVector"),
    ("Int8Vector", "__add__", 120, "Int8Vector"),  # wraps, as NumPy stores
    ("UInt8Vector", "__mul__", 200, "UInt8Vector"),
    ("BitVector", "__mul__", 2, "Int64Vector"),
    ("BitVector", "__add__", 0.5, "FloatVector"),
    ("Float16Vector", "__add__", 0.1, "Float16Vector"),
    ("Float32Vector", "__mul__", 3, "Float32Vector"),
    ("Float32Vector", "__mul__", 1j, "ComplexFloat32Vector"),
    ("Float16Vector", "__mul__", 2 + 1j, "ComplexFloat32Vector"),
    ("ComplexFloat32Vector", "__mul__", 2.5, "ComplexFloat32Vector"),
    ("ComplexFloat16Vector", "__mul__", 2j, "ComplexFloat16Vector"),
    ("UInt64Vector", "__add__", 2**62, "UInt64Vector"),
]


@pytest.mark.parametrize("name, op, x, result", SCALARS)
def test_python_scalars_follow_numpy(name, op, x, result):
    v = make(name)
    got = getattr(v, op)(x)
    assert type(got).__name__ == result and got.scalar == 1
    arithmetic = np.add if op == "__add__" else np.multiply
    want = arithmetic(logical(v), x.item() if isinstance(x, np.generic) else x)
    assert_values(got, np.asarray(want).astype(logical(got).dtype))


def test_reflected_and_shifted_forms():
    v = make("IntegerVector")
    assert_values(2 * v, logical(v * 2))
    assert_values(1.5 + v, logical(v) + 1.5)
    big = v + 2**70  # does not fit int64: the float overload takes the double nearest to it
    assert type(big).__name__ == "FloatVector"
    assert_values(big, logical(v) + float(2**70))
    assert (v.T * 3).shape == (1, 5)


@pytest.mark.parametrize("name, x", [("Int8Vector", 300), ("UInt8Vector", -1), ("UInt64Vector", -1), ("Int16Vector", -40000)])
@pytest.mark.parametrize("op", ["__add__", "__mul__"])
def test_integer_scalar_outside_the_type_overflows(name, x, op):
    with pytest.raises(OverflowError):
        getattr(make(name), op)(x)


def test_scaled_vector_is_written_out():
    v = make("IntegerVector")
    doubled = v * 2
    assert doubled.scalar == 1 and np.array_equal(np.asarray(doubled), 2 * logical(v))
    w = make("IntegerVector", seed=9)
    assert quiet(lambda: doubled @ w) == 2 * quiet(lambda: v @ w)


@pytest.mark.parametrize("expression", [lambda v: v + 2.0, lambda v: 3 * v, lambda v: v * 1j])
def test_a_python_scalar_takes_no_storage(file_storage, expression):
    v = q.FloatVector(np.arange(5.0))
    before = set(file_storage.iterdir())
    result = expression(v)
    assert len(set(file_storage.iterdir()) - before) == 1  # the result's own file
    assert [result[i] for i in range(5)] == list(expression(np.arange(5.0)))


def test_unit_vectors():
    u = q.UnitVector(4, 2)
    scaled = u * 3
    assert type(scaled).__name__ == "UnitVector" and scaled.scalar == 3 and scaled.active_index == 2
    assert type(u * 2.5).__name__ == "UnitVector"
    shifted = u + 1
    assert type(shifted).__name__ == "FloatVector" and np.array_equal(np.asarray(shifted), [1, 1, 2, 1])
    rotated = u.T * 1j
    assert type(rotated).__name__ == "ComplexFloat64Vector" and rotated.shape == (1, 4)
    assert np.array_equal(np.asarray(rotated).ravel(), [0, 0, 1j, 0])
    huge = q.UnitVector(2**40, 7) * 2.0  # stays storage-free
    assert huge.scalar == 2 and huge.dot(q.UnitVector(2**40, 7)) == 2.0


@pytest.mark.parametrize("expression", [
    lambda v, w: v - 1, lambda v, w: 1 - v, lambda v, w: v / 2, lambda v, w: -v, lambda v, w: v * w,
    lambda v, w: v + 2j, lambda v, w: v + None, lambda v, w: v @ None, lambda v, w: v.dot(None),
    lambda v, w: v - None,
])
def test_operands_without_an_overload_raise_type_error(expression):
    with pytest.raises(TypeError):
        expression(make("FloatVector"), make("FloatVector", seed=2))


def test_in_place_addition_rebinds():
    v = make("FloatVector")
    before = v
    v += 1.0
    assert v is not before and np.array_equal(np.asarray(v), np.asarray(before) + 1)


# ---- products -------------------------------------------------------------------------------

@pytest.mark.parametrize("name", STORED + ["UnitVector"])
def test_column_times_row_is_the_outer_product(name):
    v = make(name, 4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no warning for outer products
        m = v @ v.T
    assert (m.rows(), m.cols()) == (4, 4)
    la = logical(v)
    want = np.outer(la, la)
    got = np.asarray(m)
    if name == "ComplexFloat16Vector":
        np.testing.assert_allclose(got, want, rtol=1e-3)
    else:
        assert got.dtype == want.dtype or name == "UnitVector"
        assert_values(got, want.astype(got.dtype))


def test_outer_product_of_mixed_types_and_scales():
    a, b = make("Int8Vector", 3), make("Float32Vector", 4)
    m = a @ b.T
    assert type(m).__name__ == "Float32Matrix"
    assert_values(m, np.outer(logical(a), logical(b)).astype(np.float32))
    big = vector("Int8Vector", [100, -100])
    assert_values(big @ big.T, np.outer(logical(big), logical(big)))  # wraps in int8, as numpy.outer
    bits = make("BitVector", 70)
    bits.scalar = 2.0
    counted = bits @ bits.T
    assert counted.scalar == 4 and np.array_equal(np.asarray(counted), np.outer(logical(bits), logical(bits)))


@pytest.mark.parametrize("scalar", [2, -2.5, math.inf, math.nan, complex(2, math.inf), complex(2, math.nan), 0], ids=repr)
def test_outer_product_of_bit_vectors_reads_as_their_elements(scalar):
    """Each element of a bit outer product reads the product of the operands' element reads:
    NaN throughout when a scalar's imaginary part is not finite, as every read of that vector is."""
    a, b = vector("BitVector", [1, 0, 1, 1]), vector("BitVector", [0, 1, 1])
    a.scalar = scalar
    m = a @ b.T
    reads = lambda v: np.array([v.get_element_as_double(i) for i in range(len(v))])
    with np.errstate(invalid="ignore"):
        want = np.outer(reads(a), reads(b))
    got = np.array([[m.get_element_as_double(i, j) for j in range(3)] for i in range(4)])
    np.testing.assert_array_equal(got, want)


def test_outer_product_too_large_is_refused_before_allocation():
    u = q.UnitVector(2**33, 0)
    with pytest.raises(OverflowError):
        u @ u.T


@pytest.mark.parametrize("name", STORED + ["UnitVector"])
def test_inner_products_of_every_orientation(name):
    v, w = make(name, 6, seed=1), make(name, 6, seed=2)
    want = np.dot(logical(v), logical(w))
    for left, right in [(v.T, w), (v, w), (v.T, w.T)]:
        got = quiet(lambda: left @ right)
        if name in ("IntegerVector", "Int16Vector", "BitVector"):
            assert type(got) is int and got == int(np.dot(logical(v).astype(np.int64), logical(w).astype(np.int64)))
        elif name.startswith("Complex"):
            assert type(got) is complex and got == pytest.approx(complex(want))
        else:
            assert type(got) is float and got == pytest.approx(float(want))


def test_result_types_of_inner_products():
    i32, i16 = make("IntegerVector"), make("Int16Vector", seed=2)
    assert type(quiet(lambda: i32 @ i16)) is float
    assert type(i32.dot(make("IntegerVector", seed=3))) is float
    assert type(make("ComplexFloat32Vector") @ make("FloatVector")) is complex
    assert type(make("FloatVector").dot(make("ComplexFloat64Vector"))) is complex
    assert make("FloatVector") @ q.UnitVector(5, 3) == logical(make("FloatVector"))[3]


def test_exact_products_use_stored_values():
    v, w = make("IntegerVector", seed=1), make("IntegerVector", seed=2)
    plain = quiet(lambda: v @ w)
    v.scalar = 2
    assert quiet(lambda: v @ w) == plain
    assert v.dot(w) == pytest.approx(2 * plain)


def test_dot_has_no_conjugation_but_h_does():
    v = make("ComplexFloat64Vector", seed=1)
    w = make("ComplexFloat64Vector", seed=2)
    assert v.dot(w) == pytest.approx(complex(np.dot(logical(v), logical(w))))
    assert v.H @ w == pytest.approx(complex(np.vdot(logical(v), logical(w))))


@pytest.mark.parametrize("name, n, m, error", [
    ("IntegerVector", 3, 5, IndexError), ("IntegerVector", 5, 3, IndexError),
    ("Int16Vector", 3, 5, IndexError), ("Int16Vector", 5, 3, IndexError),
    ("BitVector", 3, 5, IndexError), ("BitVector", 5, 3, IndexError),
    ("FloatVector", 3, 5, ValueError), ("ComplexFloat64Vector", 5, 3, ValueError),
])
def test_inner_products_of_unequal_lengths_are_refused(name, n, m, error):
    with pytest.raises(error):
        quiet(lambda: make(name, n) @ make(name, m))


INT64_MAX = 2**63 - 1


@pytest.mark.parametrize("sign", [1, -1])
def test_accumulator_reaches_the_limit_and_refuses_one_more(sign):
    # (2^31 - 1)^2 = 2^62 - 2^32 + 1, twice, then the rest of the way to the limit.
    top = 2**31 - 1
    rest = INT64_MAX - 2 * top * top
    ones = [top, top, rest // top, rest % top]
    left = vector("IntegerVector", [sign * x for x in ones])
    right = vector("IntegerVector", [top, top, top, 1])
    assert quiet(lambda: left @ right) == sign * INT64_MAX
    limit = -INT64_MAX - 1
    if sign == 1:
        with pytest.raises(OverflowError, match="Integer dot overflow: accumulator overflow"):
            quiet(lambda: vector("IntegerVector", ones[:3] + [rest % top + 1]) @ right)
    else:
        assert quiet(lambda: vector("IntegerVector", [-x for x in ones[:3]] + [-(rest % top) - 1]) @ right) == limit
        with pytest.raises(OverflowError, match="Integer dot overflow: accumulator overflow"):
            quiet(lambda: vector("IntegerVector", [-x for x in ones[:3]] + [-(rest % top) - 2]) @ right)


def test_a_sum_that_leaves_the_range_on_the_way_is_refused():
    top = 2**31 - 1
    left = vector("IntegerVector", [top, top, top, -top])
    right = vector("IntegerVector", [top, top, top, top])
    with pytest.raises(OverflowError):
        quiet(lambda: left @ right)


def test_empty_and_bit_products():
    assert quiet(lambda: q.IntegerVector(0) @ q.IntegerVector(0)) == 0
    a = vector("BitVector", [True, False, True, True] * 20)
    b = vector("BitVector", [True, True, False, True] * 20)
    assert a @ b == 40 and a.dot(b) == 40.0


def test_bit_count_ignores_bits_stored_past_the_end(tmp_path):
    full = vector("BitVector", [True] * 64)
    path = str(tmp_path / "bits.bin")
    full.copy_storage(path)
    short = q.BitVector._from_storage(3, path, 0, 0, 1, False)
    assert short @ short == 3 and short.dot(short) == 3.0


def test_vector_times_matrix():
    v = make("FloatVector", 3)
    m = q.asarray(np.arange(6.0).reshape(3, 2))
    got = v @ m
    assert type(got).__name__ == "FloatVector" and got.shape == (1, 2)
    np.testing.assert_allclose(np.asarray(got).ravel(), logical(v) @ np.arange(6.0).reshape(3, 2))
    with pytest.raises(ValueError):
        make("FloatVector", 4) @ m


@pytest.mark.parametrize("threads", [1, 0])
def test_dot_is_the_same_on_one_and_all_threads(threads):
    rng = np.random.default_rng(5)
    a = q.FloatVector(rng.standard_normal(300_001))
    b = q.Float32Vector(rng.standard_normal(300_001).astype(np.float32))
    before = q.get_num_threads()
    reference = a.dot(b)
    try:
        q.set_num_threads(1 if threads == 1 else before)
        assert a.dot(b) == reference
    finally:
        q.set_num_threads(before)
    assert reference == pytest.approx(float(np.dot(np.asarray(a), np.asarray(b).astype(np.float64))))


# ---- warnings, each run in a fresh interpreter so the keys are unused ------------------------

WARNING_SCRIPT = """
import json, warnings
import numpy as np
import _quorvane as q
seen = []
def run(label, f):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = f()
    seen.append([label, [str(w.message) for w in caught], [w.category.__name__ for w in caught]])
    return result
i32 = q.IntegerVector(np.array([1, 2], dtype=np.int32))
i16 = q.Int16Vector(np.array([1, 2], dtype=np.int16))
bits = q.BitVector(2)
run("i32", lambda: i32 @ i32)
run("i32 again", lambda: i32 @ i32)
run("i32 dot", lambda: i32.dot(i32))
seen.append(["empty i16 result", [run("i16", lambda: q.Int16Vector(0) @ q.Int16Vector(0))], []])
run("i16 again", lambda: i16 @ i16)
run("bits @", lambda: bits @ bits)
run("bits +", lambda: bits + bits)
run("bits + again", lambda: bits + bits)
run("bits -", lambda: bits - bits)
run("array + bits", lambda: np.zeros(2, bool) + bits)
run("bits @ M", lambda: bits.T @ q.DenseBitMatrix(2))
run("column @ row", lambda: i32 @ i32.T)
print(json.dumps(seen))
"""


def test_warnings_once_per_key():
    seen = {label: (messages, categories) for label, messages, categories in run_fresh(WARNING_SCRIPT)}
    assert seen["i32"] == (["quorvane dot: using int64 accumulator for int32 @ int32 to avoid intermediate overflow; "
                            "raises on accumulator overflow."], ["QuorvaneDTypeWarning"])
    assert seen["i16"][0] == ["quorvane dot: using int64 accumulator for int16 @ int16 to avoid intermediate overflow; "
                              "raises on accumulator overflow."]
    assert seen["bits +"][0][0].startswith("quorvane add: bit operands promote to int32")
    assert seen["bits -"][0][0].startswith("quorvane subtract: bit operands promote to int32")
    assert seen["bits @ M"][0][0].startswith("quorvane matmul: bit operands promote to int32")
    assert seen["empty i16 result"][0] == [0]
    for label in ["i32 again", "i32 dot", "i16 again", "bits @", "bits + again", "array + bits", "column @ row"]:
        assert seen[label] == ([], []), label


ERROR_FILTER_SCRIPT = """
import json, warnings
import numpy as np
import _quorvane as q
warnings.simplefilter("error")
i32 = q.IntegerVector(np.array([3, 4], dtype=np.int32))
out = []
try:
    i32 @ i32
except Exception as e:
    out.append(type(e).__name__)
out.append(i32 @ i32)
try:
    q.IntegerVector(np.array([1], dtype=np.int32)) @ q.IntegerVector(np.array([1, 2], dtype=np.int32))
except Exception as e:
    out.append(type(e).__name__)
try:
    q.Int16Vector(3) @ q.Int16Vector(5)
except Exception as e:
    out.append(type(e).__name__)
print(json.dumps(out))
"""


def test_error_filter_raises_first_then_completes():
    # the int16 warning comes before the length refusal, so the filter raises it
    assert run_fresh(ERROR_FILTER_SCRIPT) == ["QuorvaneDTypeWarning", 25, "IndexError", "QuorvaneDTypeWarning"]


def documented_dot(x, y):
    """The real dot's summation order as docs/vectors.md states it, in NumPy: every addition
    in the same order, so the bits must match."""
    block, chunk = 65_536, 2_048
    total = np.float64(0.0)
    for b in range(0, len(x), block):
        block_sum = np.float64(0.0)
        for c in range(b, min(b + chunk * (block // chunk), len(x)), chunk):
            p = x[c:min(c + chunk, b + block, len(x))] * y[c:min(c + chunk, b + block, len(x))]
            whole = len(p) // 8 * 8
            lanes = np.cumsum(p[:whole].reshape(-1, 8), axis=0)[-1] if whole else np.zeros(8)
            for k, value in enumerate(p[whole:]):
                lanes[k] += value
            l = lanes
            block_sum += ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]))
        total += block_sum
    return total


def test_real_dot_sums_in_the_documented_order():
    rng = np.random.default_rng(11)
    n = 2 * 65_536 + 5 * 2_048 + 13
    # Magnitudes over many decades, so that any other order of additions gives other bits.
    x = rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n)
    y = rng.standard_normal(n)
    expected = documented_dot(x, y)
    assert expected != np.sum(x * y) and expected != math.fsum(x * y)
    assert q.FloatVector(x).dot(q.FloatVector(y)) == expected
