import math

import numpy as np
import pytest

import _quorvane as q
from conftest import SHAPED_CLASS_NAMES, SQUARE_ONLY_CLASS_NAMES, elements as element_rows, write

SHAPED = SHAPED_CLASS_NAMES
SQUARE_ONLY = SQUARE_ONLY_CLASS_NAMES


def writable(name, i, j):
    """Positions a freshly made matrix of the class accepts a non-zero value at."""
    if name == "IdentityMatrix":
        return False
    if name == "DiagonalMatrix":
        return i == j
    if name.startswith("Triangular") or name == "AntiSymmetricMatrix":
        return j > i  # made, and reopened, strictly upper triangular
    if name == "SymmetricMatrix":
        return j >= i
    return True


def filled(name, shape):
    m = getattr(q, name)(*shape)
    for i in range(m.rows()):
        for j in range(m.cols()):
            if writable(name, i, j):
                write(m, i, j, (i * m.cols() + j) % 5)
    return m


def elements(m):
    return np.array(element_rows(m), dtype=complex)


CASES = [(name, (2, 3)) for name in SHAPED] + [(name, (3,)) for name in SHAPED + SQUARE_ONLY]


@pytest.mark.parametrize("name, shape", CASES, ids=[f"{n}-{len(s)}" for n, s in CASES])
def test_round_trip_through_a_file(name, shape, tmp_path):
    original = filled(name, shape)
    expected = elements(original)
    assert expected.any()
    path = str(tmp_path / "stored")
    original.copy_storage(path)
    cls = getattr(q, name)

    reopened = cls._from_storage(*shape, path, 0, 9, 2.0, False)
    assert type(reopened) is cls and reopened.backing_file == path
    assert reopened.seed == 9 and reopened.scalar == 2 + 0j and not reopened.is_transposed()
    np.testing.assert_array_equal(elements(reopened), 2 * expected)
    # Keyword names; a transposed reopening shows the transpose of the same bytes.
    keywords = dict(zip(("rows", "cols") if len(shape) == 2 else ("n",), shape))
    flipped = cls._from_storage(**keywords, backing_file=path, offset=0, seed=0, scalar=1, is_transposed=True)
    assert flipped.shape == original.shape[::-1] and flipped.is_transposed()
    # Antisymmetric storage reads the same whatever the flag (its transpose negates the scalar
    # instead); reopening only records the flag.
    if name != "AntiSymmetricMatrix":
        np.testing.assert_array_equal(elements(flipped), expected.T)


def test_square_only_classes_have_one_form(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(bytes(64))
    for name in SQUARE_ONLY:
        with pytest.raises(TypeError):
            getattr(q, name)._from_storage(2, 2, str(path), 0, 0, 1.0, False)


def test_reopened_in_memory_copy_opens_once():
    original = filled("TriangularIntegerMatrix", (3,))
    key = original.copy_storage()
    assert key.startswith(":memory:#")
    np.testing.assert_array_equal(elements(q.TriangularIntegerMatrix._from_storage(3, key, 0, 0, 1, False)),
                                  elements(original))
    with pytest.raises(ValueError):
        q.TriangularIntegerMatrix._from_storage(3, key, 0, 0, 1, False)


def test_reopened_matrix_sees_later_file_writes(tmp_path):
    path = tmp_path / "values"
    np.zeros(6, dtype=np.float64).tofile(path)
    m = q.FloatMatrix._from_storage(2, 2, str(path), 16, 0, 1.0, False)
    on_disk = np.memmap(path, dtype=np.float64, mode="r+")
    on_disk[2:6] = [1.0, 2.0, 3.0, 4.0]
    on_disk.flush()
    np.testing.assert_array_equal(elements(m), [[1, 2], [3, 4]])


@pytest.mark.parametrize("name, dtype, width", [
    ("FloatMatrix", np.float64, 8), ("Int16Matrix", np.int16, 2), ("UInt8Matrix", np.uint8, 1),
])
def test_write_through_reopened_matrix_persists_after_close(name, dtype, width, tmp_path):
    path = tmp_path / "values"
    np.zeros(5, dtype=dtype).tofile(path)
    # Offset one element in, transposed: logical (0, 1) is stored (1, 0), file element 1 + 2.
    m = getattr(q, name)._from_storage(2, str(path), width, 0, 1.0, True)
    write(m, 0, 1, 7.0)
    m.close()
    assert m.backing_file == ""
    np.testing.assert_array_equal(np.fromfile(path, dtype=dtype), [0, 0, 0, 7, 0])


def test_packed_classes_reopen_strictly_triangular(tmp_path):
    # The diagonal-free layout of n = 3: rows at bytes 0 and 16, elements (0,1) (0,2) (1,2).
    path = tmp_path / "packed"
    np.array([1.0, 2.0, 3.0, 0.0], dtype=np.float64).tofile(path)
    m = q.TriangularFloatMatrix._from_storage(3, str(path), 0, 0, 1.0, False)
    np.testing.assert_array_equal(elements(m), [[0, 1, 2], [0, 0, 3], [0, 0, 0]])
    with pytest.raises(ValueError, match="Strictly upper triangular"):
        write(m, 1, 1, 1.0)


def test_refusals(tmp_path):
    path = tmp_path / "six"
    np.arange(6, dtype=np.float64).tofile(path)
    directory, file = str(tmp_path), str(path)
    cases = [
        ("FloatMatrix", (3, 3, file, 0), ValueError, "fewer than"),
        ("FloatMatrix", (2, 3, file, 8), ValueError, "fewer than"),
        ("FloatMatrix", (1, 1, file, 48), ValueError, "fewer than"),
        ("FloatMatrix", (1, 1, file, 4), ValueError, "not a multiple"),
        ("ComplexFloat16Matrix", (1, 1, file, 1), ValueError, "not a multiple"),
        ("DenseBitMatrix", (1, 64, file, 4), ValueError, "not a multiple"),
        ("TriangularBitMatrix", (3, file, 4), ValueError, "not a multiple"),
        ("DiagonalMatrix", (7, file, 0), ValueError, "fewer than"),
        ("SymmetricMatrix", (4, file, 0), ValueError, "fewer than"),
        ("FloatMatrix", (1, 1, file, 2**64 - 8), OverflowError, "overflows"),
        ("FloatMatrix", (2**33, 2**33, file, 0), OverflowError, "64 bits"),
        ("TriangularFloatMatrix", (2**40, file, 0), OverflowError, "64 bits"),
        ("FloatMatrix", (1, 1, ":memory:", 0), ValueError, "backing file is required"),
        ("IdentityMatrix", (2, ":memory:", 0), ValueError, "backing file is required"),
        ("Int8Matrix", (1, 1, "", 0), ValueError, "backing file is required"),
        ("FloatMatrix", (1, 1, file + ".missing", 0), ValueError, "Cannot open"),
        ("FloatMatrix", (1, 1, directory, 0), ValueError, "not a regular file"),
    ]
    for name, (*size, backing_file, offset), error, message in cases:
        with pytest.raises(error, match=message):
            getattr(q, name)._from_storage(*size, backing_file, offset, 0, 1.0, False)
    for bad in [(-1, file, 0, 0), (1, file, -8, 0), (1, file, 0, -1), (1, file, 0, 2**64)]:
        with pytest.raises(TypeError):
            q.FloatMatrix._from_storage(*bad, 1.0, False)
    # The file is intact after every refusal.
    np.testing.assert_array_equal(np.fromfile(path), np.arange(6))


def test_dense_bit_random_dispatch():
    cases = [  # arguments, shape, seed (None: drawn)
        ((3, 4, 0.5), (3, 4), None), ((3, 0.5), (3, 3), None), ((3, 0.5, 7), (3, 3), 7),
        ((3, 4, 0.5, 7), (3, 4), 7), ((3, 4, 5), (3, 3), 5),
    ]
    for args, shape, seed in cases:
        m = q.DenseBitMatrix.random(*args)
        assert type(m) is q.DenseBitMatrix and m.shape == shape
        if seed is not None:
            assert m.seed == seed
    # (3, 4, 5) is the square form with p = 4.0: every bit set.
    assert elements(q.DenseBitMatrix.random(3, 4, 5)).all()
    assert q.DenseBitMatrix.random(rows=2, cols=5, p=0.0).shape == (2, 5)


@pytest.mark.parametrize("cls, args", [(q.DenseBitMatrix, (9, 70)), (q.DenseBitMatrix, (40,)),
                                       (q.TriangularBitMatrix, (40,))])
def test_random_seeds(cls, args):
    drawn = cls.random(*args, 0.5)
    again = cls.random(*args, 0.5, seed=drawn.seed)
    np.testing.assert_array_equal(elements(again), elements(drawn))
    # None is no seed at all, not seed 0.
    unseeded = cls.random(*args, 0.5, None)
    zero = cls.random(*args, 0.5, 0)
    assert zero.seed == 0 and unseeded.seed != 0
    assert not np.array_equal(elements(unseeded), elements(zero))
    np.testing.assert_array_equal(elements(cls.random(*args, 0.5, 0)), elements(zero))


def test_random_refusals():
    with pytest.raises(ValueError):
        q.TriangularBitMatrix.random(3, math.nan)
    with pytest.raises(TypeError):
        q.TriangularBitMatrix.random(3, 0.5, -1)
    with pytest.raises(TypeError):
        q.TriangularBitMatrix.random(3, 4, 0.5)
    full = elements(q.TriangularBitMatrix.random(n=4, p=1.0))
    np.testing.assert_array_equal(full, np.triu(np.ones((4, 4)), 1))


def test_from_triangular():
    source = q.TriangularFloatMatrix(3, has_diagonal=True)
    upper = np.array([[1.0, 2, 3], [0, 4, 5], [0, 0, 6]])
    for i, j in zip(*np.triu_indices(3)):
        write(source, i, j, upper[i, j])
    strict = np.triu(upper, 1)
    for cls, expected in [(q.SymmetricMatrix, upper + np.triu(upper, 1).T), (q.AntiSymmetricMatrix, strict - strict.T)]:
        m = cls.from_triangular(source=source)
        assert type(m) is cls and m.is_temporary and m.backing_file == ":memory:"
        np.testing.assert_array_equal(elements(m), expected)
    for bad in [None, q.TriangularIntegerMatrix(3), q.TriangularBitMatrix(3), q.FloatMatrix(3), q.SymmetricMatrix(3)]:
        for cls in (q.SymmetricMatrix, q.AntiSymmetricMatrix):
            with pytest.raises(TypeError):
                cls.from_triangular(bad)


def test_transposed_view_reopens_its_storage_orientation(tmp_path):
    # A view's storage is in storage orientation; reopening it with its flag gives the view back.
    view = q.IntegerMatrix(np.arange(6, dtype=np.int32).reshape(2, 3)).T
    path = str(tmp_path / "view")
    view.copy_storage(path)
    again = q.IntegerMatrix._from_storage(2, 3, path, 0, 0, 1.0, True)
    np.testing.assert_array_equal(elements(again), elements(view))
