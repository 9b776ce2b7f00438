"""The order of q.sum and q.norm over a dense matrix's stored values, as docs/linalg.md writes
it, rebuilt in Python and compared bit for bit, on one thread and on several."""
import math

import numpy as np
import pytest

import _quorvane as q

BLOCK, LANES = 65_536, 8


def neumaier(acc, x):
    total, carry = acc
    t = total + x
    carry += (total - t) + x if abs(total) >= abs(x) else (x - t) + total
    return t, carry


def merge(acc, other):
    total, carry = neumaier(acc, other[0])
    return total, carry + other[1]


def documented_sum(values, complex_parts):
    """Blocks of 65,536 elements; in a block, value j (complex: real and imaginary parts
    interleaved) into lane j mod 8; lanes merged in order into the block, blocks in order."""
    re, im = (0.0, 0.0), (0.0, 0.0)
    per_element = 2 if complex_parts else 1
    flat = values.view(np.float64).tolist()
    for start in range(0, len(flat), BLOCK * per_element):
        block = flat[start:start + BLOCK * per_element]
        lanes = [(0.0, 0.0)] * LANES
        for j, x in enumerate(block):
            lanes[j % LANES] = neumaier(lanes[j % LANES], x)
        block_re, block_im = (0.0, 0.0), (0.0, 0.0)
        for k in range(min(LANES, len(block))):
            if complex_parts and k % 2:
                block_im = merge(block_im, lanes[k])
            else:
                block_re = merge(block_re, lanes[k])
        re, im = merge(re, block_re), merge(im, block_im)
    return complex(sum(re), sum(im))


def documented_norm(values):
    """The same lanes and blocks, plain sums of squares (all values here in the unscaled range)."""
    squares = np.square(values.view(np.float64))
    block_parts = BLOCK * (2 if np.iscomplexobj(values) else 1)
    total = 0.0
    for start in range(0, len(squares), block_parts):
        block = squares[start:start + block_parts]
        whole = len(block) // LANES * LANES
        lanes = list(np.add.accumulate(block[:whole].reshape(-1, LANES), axis=0)[-1]) if whole else [0.0] * LANES
        for k, x in enumerate(block[whole:]):
            lanes[k] += x
        block_total = 0.0
        for k in range(min(LANES, len(block))):
            block_total += lanes[k]
        total += block_total
    return math.sqrt(total)


@pytest.fixture
def threads():
    before = q.get_num_threads()
    yield
    q.set_num_threads(before)


@pytest.mark.parametrize("thread_count", [1, 4])
def test_sum_and_norm_follow_the_documented_order(thread_count, threads):
    q.set_num_threads(thread_count)
    rng = np.random.default_rng(5)
    shape = (131, 1009)  # two whole blocks and a part, the last lanes of each block partly used
    # Magnitudes over many decades, so that any other order gives other bits.
    x = rng.standard_normal(shape) * 10.0 ** rng.integers(-8, 9, shape)
    z = x + 1j * rng.standard_normal(shape) * 10.0 ** rng.integers(-8, 9, shape)
    expected = documented_sum(x.ravel(), False)
    assert expected.real != np.sum(x)
    assert q.sum(q.FloatMatrix(x)) == expected
    assert q.sum(q.ComplexFloat64Matrix(z)) == documented_sum(z.ravel(), True)
    assert q.norm(q.FloatMatrix(x)) == documented_norm(x.ravel())
    assert q.norm(q.ComplexFloat64Matrix(z)) == documented_norm(z.ravel())
