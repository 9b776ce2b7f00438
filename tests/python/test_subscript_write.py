import warnings

import numpy as np
import pytest

import _quorvane as q
from fresh_process import run_fresh

A = np.arange(12.0).reshape(3, 4)
BROADCAST = "Right-hand side cannot broadcast to the indexed slice"
PAIR_LENGTH = "Row and column index arrays must have the same length or be broadcastable (length 1)"
ELEMENT_KEYS = "Matrix indices must be integers (no slices) for this operation"
BIT_RULE = "Bit matrices only accept 0/1/False/True"


def float_matrix(a=A):
    return q.FloatMatrix(np.array(a, dtype=np.float64))


def keep_axes(key):
    """The key with integers as length-1 slices: NumPy then keeps both axes, as a matrix does."""
    if key is Ellipsis:
        return (slice(None), slice(None))
    return tuple(slice(k, k + 1 or None) if isinstance(k, int) else k for k in key)


def bits_of(m):
    return np.array([[m[i, j] for j in range(m.cols())] for i in range(m.rows())], dtype=float)


# (key, value) pairs that NumPy accepts the same way on a 3 x 4 array.
ACCEPTED = [
    ((slice(1, 3), slice(0, 2)), 7.0),
    ((slice(None, None, -1), 0), np.array([[10.0], [20.0], [30.0]])),
    ((slice(0, 3), 0), np.array([[1.0], [2.0], [3.0]])),
    ((1, slice(None)), np.array([1.0, 2.0, 3.0, 4.0])),
    ((slice(None), slice(None)), np.array([[9.0, 8.0, 7.0, 6.0]])),
    ((slice(None, None, 2), slice(1, None, 2)), np.array([[1.0], [2.0]])),
    ((np.array([2, 0]), slice(1, 3)), np.array([[1.0, 2.0], [3.0, 4.0]])),
    ((0, np.array([3, 1])), np.array([5.0, 6.0])),
    ((np.array([True, False, True]), slice(None)), -1.0),
    ((Ellipsis), 4.0),
    ((-1, slice(-2, None)), np.array([7.0, 8.0], dtype=np.float32)),
    ((slice(0, 0), slice(None)), np.ones((1, 4))),
]


@pytest.mark.parametrize("key,value", ACCEPTED)
@pytest.mark.filterwarnings("ignore:quorvane assignment. casting RHS")  # the float32 row; its warning has its own tests
def test_rectangular_writes_match_numpy(key, value):
    m, expected = float_matrix(), A.copy()
    expected[keep_axes(key)] = value
    m[key] = value
    np.testing.assert_array_equal(np.asarray(m), expected)


# Paired index arrays select element-wise; NumPy's own fancy assignment is the oracle.
PAIRED = [
    (np.array([0]), np.array([1, 2, 3]), 7.0),
    (np.array([0, 1, 2]), np.array([3]), np.array([1.0, 2.0, 3.0])),
    (np.array([0, 1, 2]), np.array([0, 1, 2]), np.array([[1.0, 2.0, 3.0]])),
    (np.array([1, 1]), np.array([2, 2]), np.array([5.0, 6.0])),  # duplicates: the last wins
]


@pytest.mark.parametrize("rows,cols,value", PAIRED)
def test_paired_writes_match_numpy(rows, cols, value):
    m, expected = float_matrix(), A.copy()
    rr, cc = np.broadcast_arrays(rows, cols)
    expected[rr, cc] = np.ravel(value) if np.ndim(value) else value
    m[rows, cols] = value
    np.testing.assert_array_equal(np.asarray(m), expected)


REFUSED = [
    ((slice(0, 3), 0), np.array([1.0, 2.0, 3.0]), ValueError, BROADCAST),  # 1-D is a row
    ((slice(0, 0), slice(None)), np.ones((2, 2)), ValueError, BROADCAST),  # empty, still checked
    ((np.array([0, 1, 2]), np.array([0, 1, 2])), np.ones((3, 1)), ValueError, BROADCAST),
    ((np.array([0, 1]), np.array([1, 2, 3])), np.ones((5, 5)), ValueError, PAIR_LENGTH),  # before the shape
    ((slice(None), slice(None)), np.ones((1, 1, 1)), ValueError, "Assignment array rank must be 0, 1, or 2"),
    ((slice(None), slice(None)), np.array(["x", "y"]), TypeError,
     "Assignment array dtype is not convertible to target matrix dtype"),
    ((slice(None), slice(None)), [1.0, 2.0], TypeError,
     "Cannot assign a value of type 'list' to matrix elements"),  # a list is a scalar
    ((slice(None), slice(None)), q.IntegerMatrix(1, 1), TypeError,  # another class is too
     "Cannot assign a value of type '_quorvane.IntegerMatrix' to matrix elements"),
    ((5, 0), 1.0, IndexError, None),
]


@pytest.mark.parametrize("key,value,error,message", REFUSED)
def test_refused_writes_leave_the_target(key, value, error, message):
    m = float_matrix()
    with pytest.raises(error) as info:
        m[key] = value
    if message:
        assert str(info.value) == message
    np.testing.assert_array_equal(np.asarray(m), A)


@pytest.mark.parametrize("assign", [
    lambda m: m.__setitem__((slice(1, 3), slice(None)), m[0:2, :]),
    lambda m: m.__setitem__((slice(None, None, -1), slice(None)), m),
    lambda m: m.__setitem__((slice(None), slice(None)), m[0:3, 0:4]),
    lambda m: m.__setitem__((np.array([2, 0, 1]), slice(None)), m),
])
def test_overlapping_right_hand_side_reads_as_before(assign):
    a = A[:, :3].copy()
    m, expected = float_matrix(a), a.copy()
    assign(m)
    assign(_NumpyAdapter(expected))  # NumPy buffers overlapping operands
    np.testing.assert_array_equal(np.asarray(m), expected)


# A NumPy view of the target's own storage (the zero-copy buffer export) overlaps the selection:
# the right-hand side is read in full before the first write, as NumPy does.
@pytest.mark.parametrize("assign", [
    lambda m, v: m.__setitem__((slice(1, None), slice(None)), v[:-1, :]),
    lambda m, v: m.__setitem__((slice(None, -1), slice(None, None, 2)), v[1:, ::2]),
    lambda m, v: m.__setitem__((slice(None), slice(None)), v[::-1, :]),
    lambda m, v: m.__setitem__((np.array([2, 0]), np.array([1, 3])), v[0, 1:3]),
    lambda m, v: m.__setitem__((np.array([1, 1, 2]), slice(None)), v[0:3, :]),
])
@pytest.mark.parametrize("rows", [3, 1200])
def test_right_hand_side_sharing_the_target_memory(assign, rows):
    a = np.arange(rows * 4.0).reshape(rows, 4)
    m, expected = float_matrix(a), a.copy()
    shared = np.asarray(memoryview(m))
    m[0, 0] = expected[0, 0] = -1.0
    assert shared[0, 0] == -1.0  # the very bytes the matrix writes
    assign(m, shared)
    assign(expected, expected.copy())
    np.testing.assert_array_equal(np.asarray(m), expected)


def test_large_stepped_and_row_writes_match_numpy():
    rng = np.random.default_rng(5)
    a = rng.standard_normal((700, 600))
    m, expected = float_matrix(a), a.copy()
    for key in [(slice(None, None, 2), slice(None, None, 2)), (slice(1, -1), slice(None)),
                (slice(None, None, -3), slice(5, None, 7))]:
        src = rng.standard_normal(expected[key].shape)
        m[key] = src
        expected[key] = src
    # A transposed target takes the same write through its column-major layout.
    t = float_matrix(a.T.copy())
    t.set_transposed(True)
    t[::2, 1:-1] = a[::2, 1:-1] * 3
    expected_t = a.copy()
    expected_t[::2, 1:-1] = a[::2, 1:-1] * 3
    np.testing.assert_array_equal(np.asarray(m), expected)
    np.testing.assert_array_equal(t.__array__(), expected_t)


class _NumpyAdapter:
    """Lets one lambda run on a matrix and on an ndarray."""

    def __init__(self, a):
        self.a = a

    def __getitem__(self, key):
        return self.a[key]

    def __setitem__(self, key, value):
        self.a[key] = value.a if isinstance(value, _NumpyAdapter) else value


def test_transposed_view_and_lazy_scalar_store_raw_values():
    t = float_matrix()
    t.set_transposed(True)
    t[1, 0] = 50.0
    t[slice(0, 2), 2] = np.array([[1.0], [2.0]])
    expected = A.T.copy()
    expected[1, 0] = 50.0
    expected[0:2, 2] = [1.0, 2.0]
    np.testing.assert_array_equal(np.asarray(t), expected)
    s = float_matrix()
    s.scalar = 2.0
    s[0, 0] = 3.0
    s[1, 0:2] = 4.0
    assert s[0, 0] == 6.0 and s[1, 1] == 8.0 and s.scalar == 2.0


def test_matrix_of_the_same_class_is_a_block_in_logical_shape():
    m = q.IntegerMatrix(np.zeros((2, 3), dtype=np.int32))
    src = q.IntegerMatrix(np.arange(6, dtype=np.int32).reshape(3, 2))
    src.set_transposed(True)
    m[:, :] = src
    np.testing.assert_array_equal(np.asarray(m), np.arange(6).reshape(3, 2).T)


# (class, value, stored value or exception): element keys, and region keys for scalars.
SCALARS = [
    ("IntegerMatrix", 1.5, RuntimeError),
    ("IntegerMatrix", np.float32(1.5), 1),
    ("IntegerMatrix", np.array(2.5), 2),
    ("IntegerMatrix", True, 1),
    ("IntegerMatrix", np.int64(7), 7),
    ("Int8Matrix", 200, RuntimeError),
    ("Int8Matrix", -128, -128),
    ("UInt8Matrix", -1, RuntimeError),
    ("UInt64Matrix", 2**64 - 1, 2**64 - 1),
    ("Float32Matrix", 1 / 3, np.float32(1 / 3)),
    ("Float32Matrix", 1j, RuntimeError),
    ("Float16Matrix", -2j, RuntimeError),
    ("FloatMatrix", "1", TypeError),
    ("FloatMatrix", None, TypeError),
    ("FloatMatrix", 10**400, TypeError),
    ("UInt64Matrix", 2**64, TypeError),
    ("ComplexFloat64Matrix", 1 + 2j, 1 + 2j),
    ("ComplexFloat32Matrix", 3, 3),
]


@pytest.mark.parametrize("cls,value,expected", SCALARS)
@pytest.mark.parametrize("key", [(0, 1), (slice(0, 1), slice(1, 2))])
def test_scalar_conversions(cls, value, expected, key):
    m = getattr(q, cls)(2, 2)
    if isinstance(expected, type):
        with pytest.raises(expected) as info:
            m[key] = value
        assert not np.asarray(m).any()
        if expected is RuntimeError:  # a number the element type refuses: which value, which class
            assert str(info.value) == (f"Cannot assign {value!r} (type '{type(value).__name__}') to an element of "
                                       f"{cls}: it does not convert to {np.asarray(m).dtype}")
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m[key] = value
        assert np.asarray(m)[0, 1] == expected


def test_float16_values_round_to_half():
    m = q.Float16Matrix(2, 2)
    m[0, 0] = 1e6
    m[0, 1] = 1
    m[1, :] = 1 + 2**-11  # a tie: rounds to even
    read = lambda: [[m.get(i, j) for j in range(2)] for i in range(2)]
    assert read() == [[np.inf, 1.0], [1.0, 1.0]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m[:, :] = np.array([[65520.0, 0.1]])
    assert read()[0] == [np.inf, float(np.float16(0.1))]


BIT_VALUES = [
    (True, 1), (1, 1), (1.0, 1), (False, 0), (0, 0), (0.0, 0), (-0.0, 0),
    (2, TypeError), (0.5, TypeError), (float("nan"), TypeError), (None, TypeError),
    (np.bool_(True), TypeError), (np.int64(1), TypeError), (np.float32(1.0), TypeError),
    ([1], TypeError), (2**70, TypeError),
]


@pytest.mark.parametrize("value,expected", BIT_VALUES)
@pytest.mark.parametrize("key", [(0, 1), (slice(None), 1)])
def test_bit_value_rule(value, expected, key):
    m = q.DenseBitMatrix(2, 2)
    m[0, 1] = True
    if isinstance(expected, type):
        with pytest.raises(expected) as info:
            m[key] = value
        if expected is TypeError:
            assert str(info.value) == BIT_RULE
        assert m[0, 1] == 1.0
    else:
        m[key] = value
        assert m[0, 1] == expected


def test_bit_arrays_cast_by_truth():
    m = q.DenseBitMatrix(2, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m[0, :] = np.array([0, 2, -1])
        m[1, 0:2] = np.array(5)
    np.testing.assert_array_equal(bits_of(m), [[0, 1, 1], [1, 1, 0]])
    m[np.array([1, 0]), np.array([2, 0])] = np.array([True, True])
    np.testing.assert_array_equal(bits_of(m), [[1, 1, 1], [1, 1, 1]])


def test_bit_self_assignment_reads_the_target_first():
    m = q.DenseBitMatrix(3, 2)
    m[0, :] = 1
    m[::-1, :] = m
    np.testing.assert_array_equal(bits_of(m), [[0, 0], [0, 0], [1, 1]])


def _run_fresh(body):
    """Runs `body` in a new interpreter, whose once-only warning keys are all unused."""
    script = (
        "import json, warnings, numpy as np, _quorvane as q\n"
        "from quorvane._internal import warnings as qw\n"
        "def record(call):\n"
        "    with warnings.catch_warnings(record=True) as seen:\n"
        "        warnings.simplefilter('always')\n"
        "        call()\n"
        "    return [[w.category.__name__, str(w.message), os.path.basename(w.filename)] for w in seen]\n"
        "import os\n" + body
    )
    return run_fresh(script)


CAST = "QuorvaneDTypeWarning"
RISK = "QuorvaneOverflowRiskWarning"

# (target class, source array, expected categories, names in the messages)
WARNING_RULES = [
    ("IntegerMatrix", "np.ones(2, dtype=np.int32)", [], None),
    ("IntegerMatrix", "np.ones(2)", [CAST, RISK], ("float64", "int32")),
    ("IntegerMatrix", "np.ones(2, dtype=np.int64)", [CAST, RISK], ("int64", "int32")),
    ("IntegerMatrix", "np.ones(2, dtype=np.int16)", [CAST], ("int16", "int32")),
    ("IntegerMatrix", "np.ones(2, dtype=np.uint32)", [CAST], ("uint32", "int32")),
    ("IntegerMatrix", "np.ones(2, dtype='>i4')", [CAST], (">i4", "int32")),
    ("Int64Matrix", "np.ones(2, dtype=np.complex64)", [CAST], ("complex64", "int64")),
    ("Int64Matrix", "np.ones(2, dtype=np.complex128)", [CAST, RISK], ("complex128", "int64")),
    ("UInt8Matrix", "np.ones(2, dtype=np.float16)", [CAST, RISK], ("float16", "uint8")),
    ("UInt8Matrix", "np.ones(2, dtype=np.bool_)", [CAST], ("bool", "uint8")),
    ("Float32Matrix", "np.ones(2)", [CAST], ("float64", "float32")),
    ("FloatMatrix", "np.ones(2, dtype=np.int64)", [CAST], ("int64", "float64")),
    ("Float16Matrix", "np.ones(2)", [CAST], ("float64", "float16")),
    ("DenseBitMatrix", "np.ones(2, dtype=np.int64)", [CAST], ("int64", "bool")),
]


def test_cast_warning_rules():
    body = "out = []\n"
    for cls, source, _, _ in WARNING_RULES:
        body += (f"m = q.{cls}(1, 2)\n"
                 f"out.append(record(lambda: m.__setitem__((0, slice(None)), {source})))\n")
    body += "m = q.IntegerMatrix(1, 2)\nrecord(lambda: m.__setitem__((0, slice(None)), np.ones(2)))\n"
    body += "out.append(record(lambda: m.__setitem__((0, slice(None)), np.ones(2))))\n"  # once only
    body += "print(json.dumps(out))\n"
    seen = _run_fresh(body)
    for (cls, source, categories, names), warned in zip(WARNING_RULES, seen[:-1]):
        warned = [w for w in warned if w[0].startswith("Quorvane")]  # NumPy's ComplexWarning aside
        assert [w[0] for w in warned] == categories, (cls, source)
        for category, message, filename in warned:
            assert filename == "<string>"  # stack level 3: the assignment's own line
            prefix = "casting RHS from" if category == CAST else "possible overflow when casting from"
            assert message == f"quorvane assignment: {prefix} {names[0]} to {names[1]}"
    assert seen[-1] == []


def test_rank0_array_warns_then_writes_truncated():
    seen = _run_fresh(
        "m = q.IntegerMatrix(1, 2)\n"
        "w = record(lambda: m.__setitem__((0, slice(None)), np.array(1.5)))\n"
        "print(json.dumps([[x[0] for x in w], np.asarray(m).tolist()]))\n")
    assert seen == [[CAST, RISK], [[1, 1]]]


def test_lossier_cast_is_not_hidden_by_an_earlier_one():
    seen = _run_fresh(
        "a = record(lambda: q.Int16Matrix(1, 2).__setitem__((0, slice(None)), np.ones(2, dtype=np.int32)))\n"
        "b = record(lambda: q.Int8Matrix(1, 2).__setitem__((0, slice(None)), np.ones(2, dtype=np.int64)))\n"
        "print(json.dumps([[x[0] for x in a], [x[0] for x in b]]))\n")
    assert seen == [[CAST, RISK], [CAST, RISK]]


def test_warning_as_error_leaves_the_target_unchanged():
    seen = _run_fresh(
        "m = q.IntegerMatrix(1, 2)\n"
        "warnings.simplefilter('error', qw.QuorvaneDTypeWarning)\n"
        "try:\n"
        "    m[0, :] = np.array([5.0, 6.0])\n"
        "    raised = False\n"
        "except qw.QuorvaneDTypeWarning:\n"
        "    raised = True\n"
        "first = np.asarray(m).tolist()\n"
        # The cast key is recorded; the overflow-risk step never ran, so it warns now.
        "w = record(lambda: m.__setitem__((0, slice(None)), np.array([5.0, 6.0])))\n"
        "print(json.dumps([raised, first, [x[0] for x in w], np.asarray(m).tolist()]))\n")
    assert seen == [True, [[0, 0]], [RISK], [[5, 6]]]


def test_scalars_never_warn():
    m = q.IntegerMatrix(2, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m[:, :] = np.float32(3.0)
        m[0, :] = np.int64(4)
    np.testing.assert_array_equal(np.asarray(m), [[4, 4], [3, 3]])


@pytest.mark.parametrize("cls,args,value", [
    ("ComplexFloat16Matrix", (2, 2), 1 + 1j),
    ("DiagonalMatrix", (2,), 2.0),
    ("TriangularFloatMatrix", (2, True), 2.0),
    ("TriangularIntegerMatrix", (2, True), 2),
])
def test_structured_classes_take_element_keys_only(cls, args, value):
    m = getattr(q, cls)(*args)
    m[0, -1] = value if cls != "DiagonalMatrix" else 0.0
    m[1, 1] = value
    assert m[1, 1] == value
    with pytest.raises(TypeError, match="no slices"):
        m[0, :] = value
    if cls.startswith("Triangular"):
        with pytest.raises(ValueError, match="Upper triangular"):
            m[1, 0] = value
    if cls == "DiagonalMatrix":
        with pytest.raises(ValueError, match="off-diagonal"):
            m[0, 1] = value
    with pytest.raises(TypeError):
        m[0, 0] = "text"


@pytest.mark.parametrize("cls,args", [("SymmetricMatrix", (2,)), ("AntiSymmetricMatrix", (2,)),
                                      ("IdentityMatrix", (2, 2))])
def test_classes_without_item_assignment(cls, args):
    with pytest.raises(TypeError):
        getattr(q, cls)(*args)[0, 1] = 1.0


def diagonal_warnings(call):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in seen]


TRIANGULAR_BIT = [
    # (key, value, expected set positions, diagonal warnings)
    ((0, 2), 1, {(0, 2)}, 0),
    ((2, 2), "not looked at", set(), 1),
    ((np.array([0, 1]), np.array([1, 1])), np.array([1, 1]), {(0, 1)}, 1),
    ((np.array([0.9]), np.array([2.7])), 1, {(0, 2)}, 0),
    ([np.array([0, 0]), np.array([1, 2])], np.array([0.0, 3.0]), {(0, 2)}, 0),
    ((np.array([], dtype=int), np.array([], dtype=int)), 1, set(), 0),
]


@pytest.mark.parametrize("key,value,expected,warned", TRIANGULAR_BIT)
def test_triangular_bit_writes(key, value, expected, warned):
    m = q.TriangularBitMatrix(3)
    messages = diagonal_warnings(lambda: m.__setitem__(key, value))
    assert messages == ["Diagonal assignment ignored for TriangularBitMatrix"] * warned
    assert {(i, j) for i in range(3) for j in range(3) if m[i, j]} == expected


@pytest.mark.parametrize("key,value,error,message", [
    ((np.array([-1]), np.array([2])), 1, IndexError, None),
    ((np.array([0]), np.array([5])), 1, IndexError, None),
    ((np.array([[0]]), np.array([1])), 1, ValueError, "Expected a 1D array"),
    ((np.array([0, 1]), np.array([1])), 1, ValueError, "rows and cols must have the same length"),
    ((np.array([0]), np.array([1])), np.array([[1]]), ValueError, "Expected a 1D array"),
    ((np.array([0]), np.array([1])), np.array([1, 0]), ValueError, "vals must have the same length as rows/cols"),
    ((np.array([0]), np.array([1])), 2, TypeError, BIT_RULE),
    ((1, 0), 1, ValueError, "Strictly upper triangular"),
    ((slice(None), 1), 1, TypeError, ELEMENT_KEYS),
    ((0, -1), 2, TypeError, BIT_RULE),
])
def test_triangular_bit_refusals(key, value, error, message):
    m = q.TriangularBitMatrix(3)
    with pytest.raises(error) as info:
        m[key] = value
    if message:
        assert str(info.value) == message
    assert not any(m[i, j] for i in range(3) for j in range(3))
