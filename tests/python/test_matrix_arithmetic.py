"""Matrix arithmetic with a matrix or a NumPy array on the other side, against NumPy on the
logical arrays: which results are lazy, their class and element type (the promotion table's),
their values, broadcasting, shape errors and keep-alive."""
import gc
import itertools
import os
import weakref

import numpy as np
import pytest

import _quorvane as q
from conftest import CLASS_DTYPE, DENSE_CLASSES as DENSE

A = np.array([[1.5, -2.0, 3.25], [0.5, 4.0, -1.0], [2.0, 0.25, 6.0]])
B = np.array([[0.5, 1.0, -2.0], [3.0, -0.75, 2.5], [1.25, 2.0, -4.0]])
SMALL = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]])


def filled(cls, values):
    m = getattr(q, cls)(values.shape[0])
    for (i, j), v in np.ndenumerate(values):
        if v:
            m.set(i, j, v)
    return m


def transposed():
    m = q.FloatMatrix(B.T.copy())
    m.set_transposed(True)
    return m


def scaled():
    m = q.FloatMatrix(B)
    m.set_scalar(-2.0)
    return m


# Operand name -> (factory, element type).
OPERANDS = {
    "FloatMatrix": (lambda: q.FloatMatrix(A), "float64"),
    "Float32Matrix": (lambda: q.Float32Matrix(A.astype(np.float32)), "float32"),
    "Float16Matrix": (lambda: q.Float16Matrix(B.astype(np.float16)), "float16"),
    "IntegerMatrix": (lambda: q.IntegerMatrix((SMALL - 5).astype(np.int32)), "int32"),
    "Int8Matrix": (lambda: q.Int8Matrix((SMALL * 14).astype(np.int8)), "int8"),
    "UInt64Matrix": (lambda: q.UInt64Matrix(SMALL.astype(np.uint64)), "uint64"),
    "DenseBitMatrix": (lambda: q.asarray(SMALL % 3 != 0), "bit"),
    "ComplexFloat64Matrix": (lambda: q.ComplexFloat64Matrix(A + 1j * B), "complex_float64"),
    "DiagonalMatrix": (lambda: filled("DiagonalMatrix", np.diag([2.0, -3.0, 0.5])), "float64"),
    "TriangularFloatMatrix": (lambda: filled("TriangularFloatMatrix", np.triu(A, 1)), "float64"),
    "SymmetricMatrix": (lambda: filled("SymmetricMatrix", B + B.T), "float64"),
    "transposed view": (transposed, "float64"),
    "scaled view": (scaled, "float64"),
}
FLOATS = {"float64", "float32", "float16"}
OPS = {
    "+": ("add", lambda a, b: a + b, np.add),
    "-": ("subtract", lambda a, b: a - b, np.subtract),
    "*": ("elementwise_multiply", lambda a, b: a * b, np.multiply),
    "/": ("elementwise_divide", lambda a, b: a / b, np.true_divide),
}
FUNCTIONS = {"+": q._elementwise_add, "-": q._elementwise_subtract, "*": q._elementwise_multiply,
             "/": q._elementwise_divide}


def logical(m):
    return np.asarray(m)


def expected_values(op, a, b, result_dtype):
    """NumPy's result on the logical arrays, computed as the core does: integers in int64 and
    stored wrapping, everything else in double (complex double) and rounded once."""
    np_type = DENSE[result_dtype].dtype
    if result_dtype == "bit" or np.issubdtype(np_type, np.integer):
        with np.errstate(over="ignore"):
            return OPS[op][2](a.astype(np.int64), b.astype(np.int64)).astype(np_type)
    wide = np.complex128 if np.issubdtype(np_type, np.complexfloating) else np.float64
    with np.errstate(divide="ignore", invalid="ignore"):
        return OPS[op][2](a.astype(wide), b.astype(wide)).astype(np_type)


def check(result, op, a, b, a_dtype, b_dtype):
    result_dtype = q._debug_resolve_promotion(OPS[op][0], a_dtype, b_dtype)["result_dtype"]
    if isinstance(result, q.LazyMatrix):
        assert result.dtype == result_dtype
        result = result.eval()
    assert CLASS_DTYPE[type(result).__name__] == result_dtype
    expected = expected_values(op, logical(a), logical(b), result_dtype)
    rtol = {"float16": 1e-3, "float32": 1e-6, "complex_float32": 1e-6}.get(result_dtype, 1e-12)
    np.testing.assert_allclose(logical(result).astype(expected.dtype), expected, rtol=rtol, equal_nan=True)


PAIRS = list(itertools.product(OPERANDS, OPERANDS))


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("left, right", PAIRS)
def test_matrix_with_matrix_against_numpy(left, right, op, unlimited_export, recwarn):
    (make_a, a_dtype), (make_b, b_dtype) = OPERANDS[left], OPERANDS[right]
    a, b = make_a(), make_b()
    result = OPS[op][1](a, b)
    assert isinstance(result, q.LazyMatrix) == (op != "*" and a_dtype in FLOATS and b_dtype in FLOATS)
    check(result, op, a, b, a_dtype, b_dtype)


@pytest.mark.parametrize("op", OPS)
def test_module_functions_are_never_lazy(op, unlimited_export, recwarn):
    a, b = q.FloatMatrix(A), q.Float32Matrix(B.astype(np.float32))
    result = FUNCTIONS[op](a=a, b=b)
    assert isinstance(result, q.MatrixBase)
    check(result, op, a, b, "float64", "float32")


@pytest.mark.parametrize("function", FUNCTIONS.values())
@pytest.mark.parametrize("other", [None, 2.0, A])
def test_module_functions_take_only_matrices(function, other):
    with pytest.raises(TypeError):
        function(q.FloatMatrix(A), other)


@pytest.mark.parametrize("spell, oracle", [
    (lambda a, b: a * b, np.multiply),
    (lambda a, b: q._elementwise_add(a, b), np.add),
    (lambda a, b: a - b, np.subtract),
    (lambda a, b: b / a, lambda a, b: b / a),
])
def test_one_row_broadcasts_on_the_eager_path(spell, oracle, unlimited_export):
    a, b = q.IntegerMatrix(SMALL.astype(np.int32)), q.IntegerMatrix(np.array([[2, 4, 8]], dtype=np.int32))
    np.testing.assert_allclose(logical(spell(a, b)), oracle(SMALL, np.array([[2, 4, 8]])))


def test_lazy_shapes_must_match_in_logical_orientation(unlimited_export):
    a, b = q.FloatMatrix(np.ones((2, 3))), q.FloatMatrix(np.ones((3, 2)))
    for spell in (lambda: a + b, lambda: a - b, lambda: a / b, lambda: a + q.FloatMatrix(np.ones((1, 3)))):
        with pytest.raises(RuntimeError, match="^Dimension mismatch in binary expression$"):
            spell()
    b.set_transposed(True)
    np.testing.assert_array_equal(np.asarray(a + b), np.full((2, 3), 2.0))
    assert isinstance(q.FloatMatrix(0, 5) + a, q.LazyMatrix)


@pytest.mark.parametrize("spell", [lambda a, b: a + b, lambda a, b: a * b, lambda a, b: q._elementwise_divide(a, b)])
def test_eager_shape_errors_are_value_errors(spell):
    a, b = q.IntegerMatrix(2, 3), q.IntegerMatrix(3, 2)
    with pytest.raises(ValueError, match="^Dimension mismatch$"):
        spell(a, b)


def test_in_place_add_returns_a_new_matrix_and_leaves_the_old_one(unlimited_export):
    a = q.FloatMatrix(A)
    old, before = a, np.asarray(a).copy()
    a += q.FloatMatrix(B)
    assert isinstance(a, q.FloatMatrix) and a is not old
    np.testing.assert_array_equal(np.asarray(a), A + B)
    np.testing.assert_array_equal(np.asarray(old), before)


def test_in_place_add_of_none_is_type_error():
    a = q.FloatMatrix(A)
    with pytest.raises(TypeError):
        a += None


# ---- keep-alive ---------------------------------------------------------------------------

def float_pair():
    return q.FloatMatrix(A), q.FloatMatrix(B)


def int_matrix():
    return (q.IntegerMatrix(SMALL.astype(np.int32)),)


def float_matrix():
    return (q.FloatMatrix(A),)


# (operands, operation, which operands the result keeps alive). A lazy result reads its operands
# by address and a scaled view reads its operand's storage; every other result has storage of its
# own and keeps nothing. The overloads that never kept anything (complex and NumPy scalars, arrays,
# products, vectors) still keep nothing, views included: a view holds its storage itself.
KEEP_ALIVE = {
    "lazy sum": (float_pair, lambda a, b: a + b, [True, True]),
    "lazy difference": (float_pair, lambda a, b: a - b, [True, True]),
    "lazy quotient": (float_pair, lambda a, b: a / b, [True, True]),
    "lazy scalar sum": (float_matrix, lambda a: a + 1.0, [True]),
    "lazy scalar product": (float_matrix, lambda a: 2 * a, [True]),
    "view by an int": (int_matrix, lambda a: a * 2, [True]),
    "view by a quotient": (int_matrix, lambda a: a / 4, [True]),
    "view by a NumPy float": (float_matrix, lambda a: a * np.float64(2.0), [True]),
    "view by a complex keeps nothing": (float_matrix, lambda a: a * 2j, [False]),
    "triangular view": (lambda: (q.TriangularFloatMatrix(3),), lambda a: a * 2.0, [True]),
    "view of a view keeps the owner": (lambda: (lambda a: (a, a * 2))(int_matrix()[0]), lambda a, v: v * 3, [True, False]),
    "integer plus int": (int_matrix, lambda a: a + 1, [False]),
    "int minus integer": (int_matrix, lambda a: 5 - a, [False]),
    "integer plus float matrix": (lambda: (int_matrix()[0], q.FloatMatrix(B)), lambda a, b: a + b, [False, False]),
    "element-wise product": (float_pair, lambda a, b: a * b, [False, False]),
    "in-place sum": (float_pair, lambda a, b: a.__iadd__(b), [False, False]),
    "in-place scalar": (int_matrix, lambda a: a.__iadd__(3), [False]),
    "array operand": (float_matrix, lambda a: a + B, [False]),
    "NumPy scalar sum": (float_matrix, lambda a: a + np.float32(1.0), [False]),
    "matrix product": (float_pair, lambda a, b: a @ b, [False, False]),
    "matrix times vector": (lambda: (q.FloatMatrix(A), q.FloatVector(B[0])), lambda a, v: a @ v, [False, False]),
    "vector sum": (lambda: (q.FloatVector(A[0]), q.FloatVector(B[0])), lambda v, w: v + w, [False, False]),
    "vector scaled": (lambda: (q.FloatVector(A[0]),), lambda v: v * 2.0, [False]),
    "vector times matrix": (lambda: (q.FloatVector(A[0]).T, q.FloatMatrix(B)), lambda v, a: v @ a, [False, False]),
}


@pytest.mark.parametrize("make, operation, kept", KEEP_ALIVE.values(), ids=KEEP_ALIVE.keys())
def test_a_result_keeps_alive_exactly_the_operands_it_reads(make, operation, kept, unlimited_export):
    operands = make()
    expected = np.asarray(operation(*operands))
    refs = [weakref.ref(o) for o in operands]
    result = operation(*operands)
    del operands
    gc.collect()
    assert [r() is not None for r in refs] == kept
    np.testing.assert_array_equal(np.asarray(result), expected)
    del result
    gc.collect()
    assert all(r() is None for r in refs)


# The update loops of an iterative method: every intermediate goes as soon as the name moves on,
# in RAM and with each temporary in a file of its own (once each step kept the previous matrix,
# and a file loop died at the kernel's mapping limit). Views all read the first matrix's storage
# and keep that one alone.
UPDATE_LOOPS = {
    "x = x + 1": (lambda: q.IntegerMatrix(2), lambda x, y: x + 1),
    "x = x * 0.5 (views)": (lambda: q.IntegerMatrix(2), lambda x, y: x * 0.5),
    "z = z / y": (lambda: q.FloatMatrix(np.full((64, 64), 2.0)), lambda z, y: z / y),
    "x = (x * 0.5 + 1.0) * y": (lambda: q.FloatMatrix(np.ones((64, 64))), lambda x, y: (x * 0.5 + 1.0) * y),
}


@pytest.mark.parametrize("placement", ["ram", "files"])
@pytest.mark.parametrize("start, step", UPDATE_LOOPS.values(), ids=UPDATE_LOOPS.keys())
def test_update_loops_run_in_constant_memory(start, step, placement, request):
    folder = request.getfixturevalue("file_storage") if placement == "files" else None
    y = q.FloatMatrix(np.full((64, 64), 1.25))
    x = start()
    intermediates = []
    for _ in range(1000):
        intermediates.append(weakref.ref(x))
        x = step(x, y)
    gc.collect()
    assert sum(r() is not None for r in intermediates) <= 1
    if folder is not None:
        # y and x, give or take a temporary; a chain would leave one file per step.
        assert sum(len(files) for _, _, files in os.walk(folder)) <= 3


# ---- NumPy array operands ------------------------------------------------------------

ARRAY_ROWS = [
    # (spell, NumPy's value): M is FloatMatrix(A), arr a float64 2-D array.
    (lambda m, arr: m + arr, lambda a, arr: a + arr),
    (lambda m, arr: arr + m, lambda a, arr: arr + a),
    (lambda m, arr: m - arr, lambda a, arr: a - arr),
    (lambda m, arr: arr - m, lambda a, arr: arr - a),
    (lambda m, arr: m * arr, lambda a, arr: a * arr),
    (lambda m, arr: arr * m, lambda a, arr: arr * a),
    (lambda m, arr: m / arr, lambda a, arr: a / arr),
    (lambda m, arr: arr / m, lambda a, arr: arr / a),
]


@pytest.mark.parametrize("spell, oracle", ARRAY_ROWS)
@pytest.mark.parametrize("arr", [B, B[0], B.T], ids=["2-D", "1-D", "strided"])
def test_array_operands_are_eager(spell, oracle, arr):
    result = spell(q.FloatMatrix(A), arr)
    assert type(result) is q.FloatMatrix
    np.testing.assert_allclose(np.asarray(result), oracle(A, arr), rtol=1e-15)


@pytest.mark.parametrize("spell", [lambda m, arr: m + arr, lambda m, arr: m - arr, lambda m, arr: m * arr,
                                   lambda m, arr: m / arr, lambda m, arr: arr - m, lambda m, arr: arr * m,
                                   lambda m, arr: arr / m, lambda m, arr: arr + m])
@pytest.mark.parametrize("arr", [np.ones((2, 2, 2)), np.ones((3, 3), dtype=np.float64)[None]], ids=["3-d", "3-d view"])
def test_array_rank_other_than_one_or_two_is_value_error(spell, arr):
    with pytest.raises(ValueError, match="^Unsupported array rank for elementwise operation$"):
        spell(q.FloatMatrix(A), arr)


@pytest.mark.parametrize("spell", [lambda m, arr: m + arr, lambda m, arr: m - arr, lambda m, arr: m * arr,
                                   lambda m, arr: m / arr])
def test_zero_dimensional_array_on_the_right_is_value_error(spell):
    with pytest.raises(ValueError, match="^Unsupported array rank for elementwise operation$"):
        spell(q.FloatMatrix(A), np.array(2.0))


# On the left of + and -, a 0-d integer array offers __index__ and is served as an int scalar.
@pytest.mark.parametrize("spell, oracle", [(lambda m, z: z + m, lambda a: 3 + a), (lambda m, z: z - m, lambda a: 3 - a)])
def test_zero_dimensional_integer_array_on_the_left_is_a_scalar(spell, oracle):
    result = spell(q.IntegerMatrix(SMALL.astype(np.int32)), np.array(3))
    assert type(result) is q.IntegerMatrix
    np.testing.assert_array_equal(np.asarray(result), oracle(SMALL))


def test_unsupported_array_dtype_is_type_error():
    with pytest.raises(TypeError, match="^Unsupported NumPy dtype for matrix conversion$"):
        q.FloatMatrix(A) * np.array([["a", "b", "c"]] * 3)


def test_float32_array_on_the_left_is_the_left_operand():
    result = B.astype(np.float32) - q.FloatMatrix(A)
    dtype = q._debug_resolve_promotion("subtract", "float32", "float64")["result_dtype"]
    assert type(result).__name__ == DENSE[dtype].name
    np.testing.assert_allclose(np.asarray(result), B.astype(np.float32) - A, rtol=1e-6)


def test_in_place_add_of_an_array_rebinds_to_the_sum():
    m = q.FloatMatrix(A)
    old = m
    m += B
    assert type(m) is q.FloatMatrix and m is not old
    np.testing.assert_array_equal(np.asarray(m), A + B)
    np.testing.assert_array_equal(np.asarray(old), A)


def test_array_result_keeps_no_array_reference():
    arr = B.copy()
    result = q.FloatMatrix(A) + arr
    arr[:] = 0
    np.testing.assert_array_equal(np.asarray(result), A + B)
