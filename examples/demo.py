"""The main job: sprinkle causal sets into Minkowski spacetime and look at them as a physicist
would first: size, relations, ordering fraction and the Myrheim-Meyer dimension."""
import math
import time

import _quorvane as q

N = 20_000
SEED = 2024


def interval_ordering_fraction(d):
    """Expected fraction of related pairs for points sprinkled into an interval (causal diamond)
    of d-dimensional Minkowski spacetime: Gamma(d+1) Gamma(d/2) / (2 Gamma(3d/2)).
    It falls from 1 at d = 1 through 1/2 at d = 2 to 1/10 at d = 4."""
    return math.exp(math.lgamma(d + 1) + math.lgamma(d / 2) - math.lgamma(3 * d / 2)) / 2


def myrheim_meyer_dimension(r, low=1.0, high=64.0):
    """The d whose interval ordering fraction is r, by bisection (the fraction falls with d)."""
    if not interval_ordering_fraction(high) < r <= 1.0:
        return math.nan
    for _ in range(100):
        mid = (low + high) / 2
        if interval_ordering_fraction(mid) > r:
            low = mid
        else:
            high = mid
    return (low + high) / 2


def show(title, region, note):
    start = time.perf_counter()
    causet = q.sprinkle(region, N, SEED)
    seconds = time.perf_counter() - start
    relations = int(q.sum(causet).real)
    pairs = N * (N - 1) // 2
    r = relations / pairs
    print(f"{title}")
    print(f"  elements            {causet.rows():,}")
    print(f"  relations           {relations:,} of {pairs:,} pairs")
    print(f"  ordering fraction   {r:.5f}")
    print(f"  Myrheim-Meyer d     {myrheim_meyer_dimension(r):.3f}   ({note})")
    print(f"  sprinkled in        {seconds * 1e3:.0f} ms on {q.get_num_threads()} threads, "
          f"causal matrix {N * N / 16 / 2**20:.0f} MiB of bits")
    print()


print(q.__doc__)
print(f"{N:,} points each, seed {SEED}\n")
show("2-d causal diamond (MinkowskiDiamond(2), light-cone coordinates)", q.MinkowskiDiamond(2),
     "an interval: expect 2")
show("4-d box (MinkowskiBox(4, time 1.0, space 1.0))", q.MinkowskiBox(4, 1.0, 1.0),
     "the estimator assumes an interval; a box is none, and this one reads below 4")
