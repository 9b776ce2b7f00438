"""Element access of a vector against NumPy's a[i] on the same values, in one run (report only).

One v[i] is one bound call: the binding layer's dispatch and the conversion of the index and of
the value dominate, so the figure shows what a Python loop over a vector costs next to the same
loop over a NumPy array. Reads and writes of float64 and int32, nanoseconds per access, best of
a few runs.

    python bench/vectors.py
"""
import time

import numpy as np

import _quorvane as q

N = 1 << 16
RUNS = 5


def ns_per_access(loop):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        loop()
        best = min(best, time.perf_counter() - start)
    return best / N * 1e9


def reads(container):
    def loop():
        for i in range(N):
            container[i]
    return loop


def writes(container, value):
    def loop():
        for i in range(N):
            container[i] = value
    return loop


def main():
    print(f"{N} accesses per run, best of {RUNS}; ns per access")
    print(f"{'case':<22}{'ours':>8}{'NumPy':>8}{'ours/NumPy':>12}")
    for cls, dtype, value in [(q.FloatVector, np.float64, 1.5), (q.IntegerVector, np.int32, 7)]:
        v, a = cls(N), np.zeros(N, dtype)
        for label, ours, peer in [("v[i]", reads(v), reads(a)), ("v[i] = x", writes(v, value), writes(a, value))]:
            ours_ns, peer_ns = ns_per_access(ours), ns_per_access(peer)
            print(f"{cls.__name__ + ' ' + label:<22}{ours_ns:>8.0f}{peer_ns:>8.0f}{ours_ns / peer_ns:>12.2f}")
    u = q.UnitVector(N, 3)
    print(f"{'UnitVector v[i]':<22}{ns_per_access(reads(u)):>8.0f}")


if __name__ == "__main__":
    main()
