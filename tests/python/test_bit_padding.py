"""Bit files whose padding holds ones: the bits of a row's words that no element owns (past the
last column, past n in a vector, on or below the diagonal of a triangle) must never reach an
answer. Every word kernel is checked against the element-by-element reading of the same object.
The files end in ".quorvane" so that the NumPy export guard lets them through."""
import warnings

import numpy as np
import pytest

import _quorvane as q


def stray_file(tmp_path, empty, fill):
    """The storage of `empty` written to a file, then overwritten with words holding ones in
    every position, element or padding ("ones"), or random words ("random")."""
    path = str(tmp_path / f"{fill}.quorvane")
    empty.copy_storage(path)
    count = len(np.fromfile(path, dtype=np.uint64))
    words = np.full(count, np.iinfo(np.uint64).max, dtype=np.uint64) if fill == "ones" else \
        np.random.default_rng(38).integers(0, np.iinfo(np.uint64).max, count, dtype=np.uint64, endpoint=True)
    words.tofile(path)
    return path


def read(m):
    """The elements one at a time, as a bool array."""
    if isinstance(m, q.BitVector):
        return np.array([m.get(i) for i in range(m.size())], dtype=bool)
    return np.array([[m.get(i, j) for j in range(m.cols())] for i in range(m.rows())], dtype=bool)


def stray_bits(m, tmp_path):
    """How many bits that no element owns are set in the storage of a bit matrix or triangle."""
    path = tmp_path / "copy.bin"
    m.copy_storage(str(path))
    words = iter(int(w) for w in np.fromfile(path, dtype=np.uint64))
    path.unlink()
    triangle = isinstance(m, q.TriangularBitMatrix)
    stray = 0
    for i in range(m.rows()):
        # A triangle's row i holds the words of columns i + 1 .. n - 1; a bit matrix's row all.
        first_column, end_column = (i + 1, m.cols()) if triangle else (0, m.cols())
        if first_column >= end_column:
            continue
        for w in range(first_column // 64, -(-end_column // 64)):
            own = sum(1 << (c % 64) for c in range(max(first_column, 64 * w), min(end_column, 64 * w + 64)))
            stray += bin(next(words) & ~own).count("1")
    return stray


def ones_vector(n):
    v = q.BitVector(n)
    for i in range(n):
        v.set(i, True)
    return v


FILLS = ["ones", "random"]


@pytest.fixture(autouse=True)
def quiet_promotion():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def sums_agree(m, expected):
    assert q.sum(m) == expected.sum()
    assert q.norm(m) == pytest.approx(np.sqrt(expected.sum()))


# One word per row with padding, two words per row with padding.
@pytest.mark.parametrize("shape", [(3, 5), (2, 70)])
@pytest.mark.parametrize("fill", FILLS)
def test_bit_matrix_kernels_ignore_padding(tmp_path, shape, fill):
    m = q.DenseBitMatrix._from_storage(*shape, stray_file(tmp_path, q.DenseBitMatrix(*shape), fill), 0, 0, 1.0, False)
    a = read(m)
    assert stray_bits(m, tmp_path) > 0
    sums_agree(m, a)
    zeros = q.DenseBitMatrix(*shape)
    for result, expected in [(m | zeros, a), (m ^ zeros, a), (m & m, a), (~m, ~a)]:
        assert (read(result) == expected).all()
        sums_agree(result, expected)
        assert stray_bits(result, tmp_path) == 0
    ai = a.astype(np.int64)
    assert (np.asarray(m @ m.T) == ai @ ai.T).all()
    assert (np.asarray(m.T @ m) == ai.T @ ai).all()
    ones = ones_vector(shape[1])
    assert (np.asarray(m @ ones) == ai.sum(axis=1)).all()
    assert (np.asarray(m) == a).all()
    assert (m._to_numpy_fast() == a).all()


@pytest.mark.parametrize("n", [3, 70])
@pytest.mark.parametrize("fill", FILLS)
def test_bit_triangle_kernels_ignore_padding(tmp_path, n, fill):
    c = q.TriangularBitMatrix._from_storage(n, stray_file(tmp_path, q.TriangularBitMatrix(n), fill), 0, 0, 1.0, False)
    a = read(c)
    assert not np.tril(a).any() and stray_bits(c, tmp_path) > 0
    sums_agree(c, a)
    for result, expected in [(c.elementwise_multiply(c), a), (c * c, a), (~c, np.triu(~a, 1))]:
        assert (read(result) == expected).all()
        sums_agree(result, expected)
        assert stray_bits(result, tmp_path) == 0
    ai, af = a.astype(np.int64), a.astype(float)
    assert (np.asarray(c @ c) == ai @ ai).all()
    assert (np.asarray(c.T @ c) == ai.T @ ai).all()
    ones = ones_vector(n)
    assert (np.asarray(c @ ones) == ai.sum(axis=1)).all()
    assert (np.asarray(ones @ c) == ai.sum(axis=0)).all()
    assert (np.asarray(c) == a).all()
    # C is nilpotent: its K and Möbius matrices are exact small integers.
    identity = np.eye(n)
    assert np.asarray(q.compute_k_matrix(c, 1.0)) == pytest.approx(af @ np.linalg.inv(identity + af), abs=1e-9)
    assert np.asarray(c.invert()) == pytest.approx(np.linalg.inv(identity + af), abs=1e-9)
    # Arnoldi on a nilpotent matrix is ill-conditioned: the peer is the same triangle in RAM,
    # built element by element, whose padding is zero.
    clean = q.TriangularBitMatrix(n)
    for i, j in zip(*np.nonzero(a)):
        clean.set(int(i), int(j), True)
    assert np.asarray(q.eigvals_arnoldi(c, 1, n)) == pytest.approx(np.asarray(q.eigvals_arnoldi(clean, 1, n)),
                                                                   abs=1e-6)


@pytest.mark.parametrize("n", [5, 70])
@pytest.mark.parametrize("fill", FILLS)
def test_bit_vector_kernels_ignore_padding(tmp_path, n, fill):
    v = q.BitVector._from_storage(n, stray_file(tmp_path, q.BitVector(n), fill), 0, 0, 1.0, False)
    a = read(v)
    sums_agree(v, a)
    assert v.dot(v) == a.sum()
    assert (np.asarray(v) == a).all()
    ones = q.DenseBitMatrix(n, n)
    ones.fill(True)
    assert (np.asarray(ones @ v) == np.full(n, a.sum())).all()
