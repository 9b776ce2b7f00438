import numpy as np
import pytest

import _quorvane as q


def causal_matrix(region, points):
    """The region's order on every pair (row precedes column), computed from scratch in NumPy
    with the region's own arithmetic."""
    p = np.asarray(points, dtype=np.float64).reshape(len(points), region.dimension())
    a, b = p[:, None, :], p[None, :, :]
    if isinstance(region, q.MinkowskiDiamond):
        return np.all(a < b, axis=2)
    dt = b[..., 0] - a[..., 0]
    earlier = a[..., 0] < b[..., 0]
    if isinstance(region, q.MinkowskiCylinder):
        d = np.abs(b[..., 1] - a[..., 1])
        return earlier & (dt > np.minimum(region.circumference - d, d))
    space_squared = np.zeros_like(dt)
    for c in range(1, region.dimension()):
        dx = b[..., c] - a[..., c]
        space_squared = space_squared + dx * dx
    return earlier & (space_squared < dt * dt)


REGIONS = [
    lambda: q.MinkowskiBox(4, 1.0, 1.0),
    lambda: q.MinkowskiBox(2, 2.0, 0.5),
    lambda: q.MinkowskiBox(1, 1.0, 1.0),
    lambda: q.MinkowskiDiamond(2),
    lambda: q.MinkowskiDiamond(3),
    lambda: q.MinkowskiCylinder(2, 1.0, 0.75),
]


@pytest.mark.parametrize("make_region", REGIONS)
@pytest.mark.parametrize("n", [0, 1, 2, 65, 300])
def test_sprinkle_is_the_pairwise_causality_of_its_points(make_region, n):
    region = make_region()
    causet = q.sprinkle(region, n, 42)
    assert type(causet) is q.TriangularBitMatrix
    assert (causet.rows(), causet.cols()) == (n, n)
    assert causet.seed == 42 and causet.is_temporary

    points = q.make_coordinates(region, n, 42, range(n))
    assert len(points) == n and all(len(p) == region.dimension() for p in points)
    times = [p[0] for p in points]
    assert times == sorted(times)
    related = causal_matrix(region, points)
    assert not np.tril(related).any()  # sorted times put every relation above the diagonal
    assert q.sum(causet) == related.sum()


@pytest.mark.parametrize("make_region", [REGIONS[0], REGIONS[3], REGIONS[5]])
@pytest.mark.parametrize("n", [2, 65, 300, 1000])
def test_file_backed_sprinkle_writes_the_same_words(make_region, n, file_storage):
    # A triangle placed in a file is written through the file, block by block: every word must
    # land where the mapping reads it.
    region = make_region()
    causet = q.sprinkle(region, n, 5)
    assert causet.backing_file.startswith(str(file_storage))
    related = causal_matrix(region, q.make_coordinates(region, n, 5, range(n)))
    q.set_memory_threshold(2**40)
    in_ram = causet.conj()  # a copy of every word, into RAM, which NumPy may take
    np.testing.assert_array_equal(np.asarray(in_ram, dtype=bool), related)


def test_seed_reproduces_and_diamond_of_dimension_zero_relates_all():
    box = q.MinkowskiBox(3, 1.0, 1.0)
    first = q.make_coordinates(box, 200, 9, range(200))
    assert q.make_coordinates(box, 200, 9, range(200)) == first
    assert q.make_coordinates(box, 200, 10, range(200)) != first
    assert q.sum(q.sprinkle(box, 200, 9)) == q.sum(q.sprinkle(box, 200, 9))
    assert q.sum(q.sprinkle(q.MinkowskiDiamond(0), 50, 1)) == 50 * 49 // 2


def test_make_coordinates_selects_by_label():
    box = q.MinkowskiBox(2, 1.0, 1.0)
    every = q.make_coordinates(box, 20, 4, list(range(20)))
    assert q.make_coordinates(box, 20, 4, (5, 0, 5, 19)) == [every[5], every[0], every[5], every[19]]
    assert q.make_coordinates(box, 20, 4, []) == []


def test_regions_report_their_fields_and_volumes():
    cases = [
        (q.MinkowskiBox(3, 2.0, 3.0), 3, 18.0),
        (q.MinkowskiBox(4, 2.0, 3.0), 4, 54.0),
        (q.MinkowskiBox(dimension=2, time_extent=1.0, space_extent=2.0), 2, 2.0),
        (q.MinkowskiDiamond(7), 7, 1.0),
        (q.MinkowskiDiamond(dimension=2), 2, 1.0),
        (q.MinkowskiCylinder(2, 2.0, 5.0), 2, 10.0),
        (q.MinkowskiCylinder(dimension=2, height=1.0, circumference=1.0), 2, 1.0),
    ]
    for region, dimension, volume in cases:
        assert isinstance(region, q.CausalSpacetime)
        assert region.dimension() == dimension and region.volume() == volume
    box, cylinder = cases[2][0], cases[6][0]
    assert (box.time_extent, box.space_extent) == (1.0, 2.0)
    assert (cylinder.height, cylinder.circumference) == (1.0, 1.0)
    with pytest.raises(AttributeError):
        box.time_extent = 3.0


def test_keyword_calls():
    region = q.MinkowskiDiamond(2)
    assert q.sum(q.sprinkle(spacetime=region, n=5, seed=7)) == q.sum(q.sprinkle(region, 5, 7))
    assert q.make_coordinates(spacetime=region, n=5, seed=7, indices=[1]) == q.make_coordinates(region, 5, 7, [1])


BOX = q.MinkowskiBox(2, 1.0, 1.0)


@pytest.mark.parametrize("call, error, message", [
    (lambda: q.sprinkle(None, 10, 1), ValueError, "spacetime must not be None"),
    (lambda: q.make_coordinates(None, 10, 1, [0]), ValueError, "spacetime must not be None"),
    (lambda: q.CausalSpacetime(), TypeError, None),
    (lambda: q.MinkowskiCylinder(3, 1.0, 1.0), RuntimeError, "MinkowskiCylinder only supports dimension 2 currently."),
    (lambda: q.MinkowskiDiamond(2**31), TypeError, None),
    (lambda: q.MinkowskiBox(0, 1.0, 1.0), ValueError, None),
    (lambda: q.sprinkle(BOX, -1, 1), TypeError, None),
    (lambda: q.sprinkle(BOX, 10, -1), TypeError, None),
    (lambda: q.sprinkle(BOX, 2**64, 1), TypeError, None),
    (lambda: q.make_coordinates(BOX, 10, 1, [3, -1]), TypeError, None),
    (lambda: q.make_coordinates(BOX, 10, 1, "01"), TypeError, None),
    (lambda: q.make_coordinates(BOX, 10, 1, [3, 10]), IndexError, None),
    (lambda: q.sprinkle(q.MinkowskiDiamond(-1), 10, 1), ValueError, None),
    (lambda: q.sprinkle(BOX, 2**40, 1), OverflowError, None),  # the bit triangle overflows 64-bit bytes
])
def test_refusals(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message


def test_storage_that_cannot_be_had_is_refused_before_drawing():
    # In memory, 2**30 points need 2**56 bytes of bits: the allocation fails, not the draw.
    threshold = q.get_memory_threshold()
    q.set_memory_threshold(2**63)
    try:
        with pytest.raises(MemoryError):
            q.sprinkle(BOX, 2**30, 1)
    finally:
        q.set_memory_threshold(threshold)
