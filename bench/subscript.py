"""Sub-matrix reads against NumPy's indexing of the same 4096 x 4096 float64 array, in one run.

Copies: a stepped, reversed or index-array selection becomes a new matrix with storage of its
own; the peers are NumPy's fancy indexing (which always copies) and, where the key is a plain
slice, NumPy's basic slicing followed by .copy(). Both sides write fresh pages. The figure is
GiB of result per second, best of a few runs, and our time relative to each peer (above 1
means faster than NumPy).

Views: a unit-step window shares the storage; its cost must not grow with the window, so it is
timed for a 4094 x 4094 and a 2 x 2 window next to NumPy's own slicing view (target: at most
0.5 us per view), best of a few runs of 20,000 calls.

Writes: a NumPy block assigned into a stepped and into a unit-step selection of a 3000 x 3000
float64 matrix, next to NumPy's own assignment into the same array (target: at least 1.0x).

    python bench/subscript.py
"""
import gc
import time

import numpy as np

import _quorvane as q

N = 4096
RUNS = 5
GIB = 1 << 30


def best_seconds(body, runs=RUNS):
    best = float("inf")
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        result = body()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def per_call_seconds(body, calls=20000, runs=RUNS):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(calls):
            body()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    a = np.random.default_rng(0).standard_normal((N, N))
    m = q.FloatMatrix(a)
    stored_t = np.ascontiguousarray(a.T)
    t = q.FloatMatrix(stored_t)
    t.set_transposed(True)  # reads as a, stored transposed; NumPy's peer is the same layout
    every_other = np.arange(0, N, 2)
    reversed_rows = np.arange(N - 1, -1, -1)
    perm = np.random.default_rng(1).permutation(N)
    print(f"{N} x {N} float64 ({a.nbytes / GIB:.3f} GiB source), one thread on both sides")

    # (label, ours, NumPy fancy indexing, NumPy basic slicing + copy or None)
    cases = [
        ("m[::2, :]", lambda: m[::2, :], lambda: a[every_other], lambda: a[::2, :].copy()),
        ("m[::2, ::2]", lambda: m[::2, ::2], lambda: a[np.ix_(every_other, every_other)], lambda: a[::2, ::2].copy()),
        ("m[::-1, :]", lambda: m[::-1, :], lambda: a[reversed_rows], lambda: a[::-1, :].copy()),
        ("m[perm, :]", lambda: m[perm, :], lambda: a[perm], None),
        ("m[:, perm[:1024]]", lambda: m[:, perm[:1024]], lambda: a[:, perm[:1024]], None),
        ("transposed[::2, :]", lambda: t[::2, :], lambda: stored_t.T[every_other], lambda: stored_t.T[::2, :].copy()),
    ]
    print(f"{'selection':>20} {'ours GiB/s':>11} {'fancy GiB/s':>12} {'vs fancy':>9} {'slice+copy':>11} {'vs slice':>9}")
    for label, ours, fancy, basic in cases:
        expected = fancy()
        assert np.array_equal(np.asarray(ours()), expected), label
        gib = expected.nbytes / GIB
        ours_s, fancy_s = best_seconds(ours), best_seconds(fancy)
        row = f"{label:>20} {gib / ours_s:11.2f} {gib / fancy_s:12.2f} {fancy_s / ours_s:8.2f}x"
        if basic is not None:
            basic_s = best_seconds(basic)
            row += f" {gib / basic_s:11.2f} {basic_s / ours_s:8.2f}x"
        print(row)

    print(f"{'view':>20} {'ours us':>11} {'NumPy us':>12} {'ratio':>9}")
    for label, ours, peer in [
        ("m[1:-1, 1:-1]", lambda: m[1:-1, 1:-1], lambda: a[1:-1, 1:-1]),
        ("m[7:9, 7:9]", lambda: m[7:9, 7:9], lambda: a[7:9, 7:9]),
    ]:
        ours_s, peer_s = per_call_seconds(ours), per_call_seconds(peer)
        print(f"{label:>20} {ours_s * 1e6:11.2f} {peer_s * 1e6:12.2f} {peer_s / ours_s:8.2f}x")


def writes(n=3000):
    rng = np.random.default_rng(2)
    a = rng.standard_normal((n, n))
    m = q.FloatMatrix(a)
    print(f"{n} x {n} float64 target")
    print(f"{'assignment':>20} {'ours ms':>11} {'NumPy ms':>12} {'ratio':>9}")
    for label, key in [("m[::2, ::2] = src", (slice(None, None, 2), slice(None, None, 2))),
                       ("m[1:-1, :] = src", (slice(1, -1), slice(None)))]:
        src = rng.standard_normal(a[key].shape)
        m[key] = src
        a[key] = src
        assert np.array_equal(np.asarray(m), a), label

        def ours():
            m[key] = src

        def peer():
            a[key] = src

        ours_s, peer_s = best_seconds(ours), best_seconds(peer)
        print(f"{label:>20} {ours_s * 1e3:11.2f} {peer_s * 1e3:12.2f} {peer_s / ours_s:8.2f}x")


if __name__ == "__main__":
    main()
    writes()
