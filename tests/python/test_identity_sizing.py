import numpy as np
import pytest

import _quorvane as q

BOOL = "IdentityMatrix\\(x\\): bool is not a valid size"
PAIR = "IdentityMatrix\\(\\[rows, cols\\]\\) requires two integers"
OTHER = "IdentityMatrix\\(x\\) expects an int, \\[rows, cols\\], or a matrix/vector"
CAST = "Unable to cast"


class Shaped:
    def __init__(self, rows, cols):
        self.rows, self.cols = rows, cols


class ShapedByMethods:
    def rows(self):
        return 4

    def cols(self):
        return 1


class Sized:
    size = 5


class FailingRows:
    cols = 2

    @property
    def rows(self):
        raise MemoryError


class FailingSize:
    def size(self):
        raise ValueError("size failed")


class LookupInterrupted:
    def __getattr__(self, name):
        raise KeyboardInterrupt


CASES = [  # x, shape or (error, message)
    (3, (3, 3)),
    (0, (0, 0)),
    (True, (TypeError, BOOL)),
    (-1, (RuntimeError, CAST)),
    (2**64, (RuntimeError, CAST)),
    ([2, 3], (2, 3)),
    ((2, 3), (2, 3)),
    ([True, 2], (1, 2)),
    ([2.0, 3], (TypeError, PAIR)),
    ([2, -3], (RuntimeError, CAST)),
    ("ab", (TypeError, PAIR)),
    ([1, 2, 3], (TypeError, OTHER)),
    ([], (TypeError, OTHER)),
    ({}, (TypeError, OTHER)),
    ({1: 2, 3: 4}, (TypeError, OTHER)),
    (None, (TypeError, OTHER)),
    (2.5, (TypeError, OTHER)),
    (q.FloatMatrix(2, 5), (2, 5)),
    (q.IntegerMatrix(np.arange(10, dtype=np.int32).reshape(2, 5)).T, (5, 2)),
    (q.TriangularBitMatrix(3), (3, 3)),
    (Shaped(2, 7), (2, 7)),
    (Shaped(np.int64(2), 3), (2, 3)),
    (Shaped(-2, 3), (RuntimeError, CAST)),
    (Shaped(2.0, 3), (RuntimeError, CAST)),
    (ShapedByMethods(), (4, 1)),
    (Sized(), (5, 5)),
    (np.zeros((2, 3)), (6, 6)),
    (np.int64(4), (1, 1)),
    (FailingRows(), (MemoryError, None)),
    (FailingSize(), (ValueError, "size failed")),
    (LookupInterrupted(), (KeyboardInterrupt, None)),
]


@pytest.mark.parametrize("x, expected", CASES, ids=[type(x).__name__ + str(k) for k, (x, _) in enumerate(CASES)])
def test_identity_from_object(x, expected):
    if isinstance(expected[0], int):
        m = q.IdentityMatrix(x)
        assert type(m) is q.IdentityMatrix and m.shape == expected
        assert m.is_temporary
    else:
        error, message = expected
        with pytest.raises(error, match=message):
            q.IdentityMatrix(x)
        # Nothing left pending: the next call works.
        assert q.IdentityMatrix(2).shape == (2, 2)


def test_other_constructors_keep_their_forms():
    assert q.IdentityMatrix(x=3).shape == (3, 3)
    assert q.IdentityMatrix(n=4).shape == (4, 4)
    assert q.IdentityMatrix(2, 3).shape == (2, 3)
    assert q.IdentityMatrix(rows=2, cols=3).shape == (2, 3)
    with pytest.raises(TypeError):
        q.IdentityMatrix()
