import os
import time

import numpy as np
import pytest

import _quorvane as q

BIT_MESSAGE = "Bit matrices only accept 0/1/False/True"


# class, value written with set, value get returns (and its exact type)
ROUND_TRIPS = [
    (q.Int8Matrix, True, 1),
    (q.Int8Matrix, -128, -128),
    (q.UInt8Matrix, 255, 255),
    (q.Int16Matrix, -32768, -32768),
    (q.UInt16Matrix, 65535, 65535),
    (q.IntegerMatrix, -7, -7),
    (q.UInt32Matrix, 2**32 - 1, 2**32 - 1),
    (q.Int64Matrix, -(2**63), -(2**63)),
    (q.UInt64Matrix, 2**63 + 5, 2**63 + 5),
    (q.FloatMatrix, 3, 3.0),
    (q.Float32Matrix, 0.1, float(np.float32(0.1))),
    (q.Float16Matrix, 1.5, 1.5),
    (q.ComplexFloat32Matrix, 1 + 0.1j, complex(np.complex64(1 + 0.1j))),
    (q.ComplexFloat64Matrix, 2, 2 + 0j),
    (q.ComplexFloat16Matrix, 0.5 - 2j, 0.5 - 2j),
    (q.DenseBitMatrix, 1.0, True),
    (q.TriangularFloatMatrix, -2.5, -2.5),
    (q.TriangularIntegerMatrix, 9, 9),
    (q.SymmetricMatrix, 4.0, 4.0),
    (q.DiagonalMatrix, 6.0, 6.0),
]


@pytest.mark.parametrize("cls, value, expected", ROUND_TRIPS, ids=lambda x: getattr(x, "__name__", None))
def test_set_then_get_returns_the_stored_value(cls, value, expected):
    m = cls(3)
    i, j = (1, 1) if cls is q.DiagonalMatrix else (1, 2)  # (1, 2) is inside every triangle
    m.set(i, j, value)
    got = m.get(i, j)
    assert got == expected and type(got) is type(expected)
    assert m.get(0, 0) == 0


def test_triangular_bit_set_and_get():
    t = q.TriangularBitMatrix(4)
    t.set(0, 3, True)
    assert t.get(0, 3) is True and t.get(1, 3) is False
    t.set(0, 3, 0.0)
    assert t.get(0, 3) is False


@pytest.mark.parametrize(
    "make, call, error, message",
    [
        (lambda: q.FloatMatrix(3), lambda m: m.get(-1, 0), TypeError, None),
        (lambda: q.IntegerMatrix(3), lambda m: m.set(0, -1, 1), TypeError, None),
        (lambda: q.FloatMatrix(3), lambda m: m.get(i=0, j=0), TypeError, None),
        (lambda: q.FloatMatrix(3), lambda m: m.get(0.0, 0), TypeError, None),
        (lambda: q.Int8Matrix(3), lambda m: m.set(0, 0, 200), TypeError, None),
        (lambda: q.UInt8Matrix(3), lambda m: m.fill(-1), TypeError, None),
        (lambda: q.IntegerMatrix(3), lambda m: m.set(0, 0, 1.5), TypeError, None),
        (lambda: q.FloatMatrix(3, 4), lambda m: m.get(3, 0), IndexError, "Index out of bounds"),
        (lambda: q.Float16Matrix(3), lambda m: m.get(3, 0), IndexError, "Index out of bounds"),
        (lambda: q.ComplexFloat16Matrix(3), lambda m: m.set(0, 3, 1j), IndexError, "Index out of bounds"),
        (lambda: q.DiagonalMatrix(3), lambda m: m.get_diagonal(3), IndexError, "Index out of bounds"),
        (lambda: q.FloatMatrix(3, 4), lambda m: m.set_identity(), ValueError, "Identity requires a square matrix"),
        (lambda: q.ComplexFloat64Matrix(4, 3), lambda m: m.set_identity(), ValueError,
         "Identity requires a square matrix"),
        (lambda: q.DenseBitMatrix(3), lambda m: m.fill(2), TypeError, BIT_MESSAGE),
        (lambda: q.DenseBitMatrix(3), lambda m: m.set(0, 0, np.True_), TypeError, BIT_MESSAGE),
        (lambda: q.TriangularBitMatrix(3), lambda m: m.set(0, 1, 0.5), TypeError, BIT_MESSAGE),
        (lambda: q.DiagonalMatrix(3), lambda m: m.set(0, 1, 1.0), ValueError,
         "Cannot set off-diagonal element to non-zero"),
        (lambda: q.AntiSymmetricMatrix(3), lambda m: m.set(0, 0, 1.0), ValueError,
         "Diagonal of anti-symmetric matrix must be zero"),
        (lambda: q.TriangularFloatMatrix(3), lambda m: m.set(2, 1, 0.0), ValueError, None),
        (lambda: q.IdentityMatrix(3), lambda m: m.set(0, 0, 1.0), AttributeError, None),
        (lambda: q.SymmetricMatrix(3), lambda m: m.fill(1.0), AttributeError, None),
        (lambda: q.IntegerMatrix(3), lambda m: m.set_identity(), AttributeError, None),
        (lambda: q.ComplexFloat32Matrix(3), lambda m: m.get_element_as_double(0, 0), RuntimeError, None),
    ],
)
def test_refusals_leave_the_matrix_unchanged(make, call, error, message):
    m = make()
    before = q.sum(m)
    with pytest.raises(error) as raised:
        call(m)
    if message is not None:
        assert str(raised.value) == message
    assert q.sum(m) == before


def test_get_does_not_wrap_negative_indices_but_subscripts_do():
    m = q.FloatMatrix(np.arange(6.0).reshape(2, 3))
    with pytest.raises(TypeError):
        m.get(-1, 0)
    assert m[-1, 0] == 3.0 == m.get(1, 0)


def test_float16_values_are_rounded_to_binary16():
    m = q.Float16Matrix(2)
    m.set(0, 0, 0.1)
    assert m.get(0, 0) == 0.0999755859375
    assert np.float16(m.get(0, 0)).view(np.uint16) == 0x2E66
    m.fill(65504.0)
    assert m.get(1, 1) == 65504.0
    m.fill(value=65520.0)
    assert m.get(0, 1) == np.inf and m.get(1, 0) == np.inf


def test_raw_and_scaled_reads():
    m = q.FloatMatrix(3)
    m.scalar = 2
    m.fill(3)
    assert m.get(0, 0) == 3.0
    assert m.get_element_as_double(0, 0) == 6.0 == q.MatrixBase.get(m, 0, 0)
    assert m.scalar == 2  # fill leaves the scalar alone
    m.set_identity()
    assert m.scalar == 1
    for i, j in [(0, 0), (0, 1)]:
        assert m.get(i, j) == m.get_element_as_double(i, j) == float(i == j)

    c = q.ComplexFloat32Matrix(2)
    c.set(0, 1, 1 + 2j)
    c.scalar = 2j
    c.set_conjugated(True)
    assert c.get(0, 1) == 1 + 2j
    assert c.get_element_as_complex(0, 1) == ((1 + 2j) * 2j).conjugate()
    assert q.MatrixBase.get(c, 0, 1) == c.get_element_as_complex(0, 1)

    identity = q.IdentityMatrix(3)
    identity.scalar = 3
    assert identity.get(0, 0) == 1.0 and identity.get(0, 1) == 0.0
    assert identity.get_element_as_double(0, 0) == 3.0
    assert q.MatrixBase.get(identity, 1, 1) == 3.0

    # Structured classes read as floats through MatrixBase, even for integer and bit elements.
    t = q.TriangularIntegerMatrix(3)
    t.set(0, 2, 5)
    assert type(q.MatrixBase.get(t, 0, 2)) is float and q.MatrixBase.get(t, 0, 2) == 5.0


def stored_values(m):
    return {m.get(i, j) for i in range(m.rows()) for j in range(m.cols())}


# class, fill value, the NumPy dtype of the class
FILLS = [
    (q.Int8Matrix, -3, np.int8), (q.UInt8Matrix, 200, np.uint8), (q.Int16Matrix, -300, np.int16),
    (q.UInt16Matrix, 60000, np.uint16), (q.IntegerMatrix, 7, np.int32), (q.UInt32Matrix, 2**32 - 1, np.uint32),
    (q.Int64Matrix, -(2**40), np.int64), (q.UInt64Matrix, 2**64 - 1, np.uint64), (q.Float32Matrix, 0.1, np.float32),
    (q.FloatMatrix, -2.5, np.float64), (q.ComplexFloat32Matrix, 1 - 1j, np.complex64),
    (q.ComplexFloat64Matrix, 2j, np.complex128),
]


@pytest.mark.parametrize("cls, value, dtype", FILLS, ids=lambda x: getattr(x, "__name__", None))
def test_fill_writes_every_element_of_the_view(cls, value, dtype):
    m = cls(4, 5)
    m.fill(value)
    assert np.array_equal(np.asarray(m), np.full((4, 5), value, dtype=dtype))

    # Views are checked through get: a view exports through doubles, which 64-bit values do not survive.
    # A window fills what it shows; copy-on-write keeps the write away from its source.
    base = cls(4, 5)
    window = base[1:3, 2:5]
    window.fill(value)
    assert stored_values(window) == {dtype(value).item()}
    assert not np.asarray(base).any()
    transposed = cls(4, 5)
    transposed.set_transposed(True)
    transposed.fill(value)
    assert transposed.shape == (5, 4) and stored_values(transposed) == {dtype(value).item()}


def test_set_identity_on_each_floating_class():
    for cls in [q.FloatMatrix, q.Float32Matrix, q.Float16Matrix, q.ComplexFloat32Matrix, q.ComplexFloat64Matrix]:
        m = cls(3)
        m.fill(5)
        m.scalar = 4
        m.set_identity()
        assert m.scalar == 1
        assert [[m.get_element_as_complex(i, j) for j in range(3)] for i in range(3)] == np.eye(3).tolist()


def test_complex_half_fill():
    m = q.ComplexFloat16Matrix(2, 3)
    m.fill(1 + 2j)
    assert stored_values(m) == {1 + 2j}
    m.fill(value=7)
    assert stored_values(m) == {7 + 0j}


def test_bit_values():
    b = q.DenseBitMatrix(3, 70)  # more than one word per row
    b.fill(value=1.0)
    assert all(b.get(i, j) for i in range(3) for j in range(70))
    for value, bit in [(False, False), (1, True), (-0.0, False), (True, True), (0, False)]:
        b.set(2, 69, value)
        assert b.get(2, 69) is bit
    b.fill(False)
    assert not any(b.get(i, j) for i in range(3) for j in range(70))


def test_diagonal_accessors():
    d = q.DiagonalMatrix(3)
    d.set_diagonal(2, 4.5)
    d.set(0, 1, 0.0)  # accepted off the diagonal, and nothing is stored
    d.set(1, 1, -1.0)
    assert [d.get_diagonal(i) for i in range(3)] == [0.0, -1.0, 4.5]
    assert d.get(2, 2) == 4.5 and d.get(0, 1) == 0.0 and d.get(2, 0) == 0.0


def test_antisymmetric_and_triangular_structure():
    a = q.AntiSymmetricMatrix(3)
    a.set(1, 0, 2.0)
    assert a.get(0, 1) == -2.0 and a.get(1, 0) == 2.0
    a.set(1, 1, 0.0)
    s = q.SymmetricMatrix(3)
    s.set(2, 0, 1.5)
    assert s.get(0, 2) == 1.5

    t = q.TriangularFloatMatrix(3)
    t.set(0, 1, 8.0)
    assert t.get(0, 1) == 8.0 and t.get(2, 1) == 0.0
    t.set_transposed(True)
    assert t.get(1, 0) == 8.0 and t.get(0, 1) == 0.0


def test_sprinkled_causet_reads_as_the_causal_order_of_its_points():
    region, n = q.MinkowskiBox(3, 1.0, 1.0), 90
    causet = q.sprinkle(region, n, 11)
    p = np.asarray(q.make_coordinates(region, n, 11, range(n)))
    dt = p[None, :, 0] - p[:, None, 0]
    dx2 = ((p[None, :, 1:] - p[:, None, 1:]) ** 2).sum(axis=2)
    related = (dt > 0) & (dx2 < dt * dt)
    got = np.array([[causet.get(i, j) for j in range(n)] for i in range(n)])
    assert related.any() and np.array_equal(got, related)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_parallel_fill_completes_in_a_forked_child():
    q.set_num_threads(4)
    try:
        q.FloatMatrix(512).fill(1.0)  # the workers exist before the fork
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                m = q.FloatMatrix(2048)
                m.fill(2.5)
                code = 0 if (m.get(0, 0), m.get(2047, 2047), q.sum(m)) == (2.5, 2.5, 2.5 * 2048 * 2048) else 1
            finally:
                os._exit(code)
        # A child stuck on a worker that did not survive the fork must fail the test, not hang it.
        for _ in range(1200):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                assert os.waitstatus_to_exitcode(status) == 0
                return
            time.sleep(0.1)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("parallel fill did not finish in the forked child")
    finally:
        q.set_num_threads(0)
