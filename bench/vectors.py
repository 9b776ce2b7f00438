"""Vectors against NumPy on the same values, in one run.

Element access (report only): one v[i] is one bound call: the binding layer's dispatch and the
conversion of the index and of the value dominate, so the figure shows what a Python loop over a
vector costs next to the same loop over a NumPy array. Reads and writes of float64 and int32,
nanoseconds per access, best of a few runs.

A scalar sum (target): `FloatVector + 2.0` on SCALAR_N float64 elements in RAM against NumPy's
`a + 2.0` (one thread), ours on one thread and on the pool's count; best of SCALAR_RUNS, each
making a new result. Target: ours on one thread at least 1.0x NumPy.

    python bench/vectors.py [elements for the scalar sum]
"""
import os
import sys
import time

import numpy as np

import _quorvane as q
from bench_common import blas_kernels

N = 1 << 16
RUNS = 5
SCALAR_N = 10**8
SCALAR_RUNS = 5
SCALAR_TARGET = 1.0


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


def best_fresh_seconds(body):
    """The fastest of SCALAR_RUNS calls, each result dropped outside the timing (its unmapping is
    not the operation's cost), with one result kept for checking."""
    best, kept = float("inf"), None
    for _ in range(SCALAR_RUNS):
        start = time.perf_counter()
        result = body()
        best = min(best, time.perf_counter() - start)
        kept = result if kept is None else kept
        del result
    return best, kept


def scalar_sum(n):
    threshold, threads = q.get_memory_threshold(), q.get_num_threads()
    q.set_memory_threshold(1 << 50)  # in RAM, as NumPy's
    try:
        a = np.arange(n, dtype=np.float64) * 0.5
        v = q.FloatVector(a)
        numpy_s, expected = best_fresh_seconds(lambda: a + 2.0)
        print(f"\nFloatVector + 2.0, {n:.0e} float64, best of {SCALAR_RUNS}; load {os.getloadavg()[0]:.1f}; "
              f"NumPy {np.__version__} ({blas_kernels()})")
        print(f"{'ours threads':<14}{'ours ms':>9}{'NumPy ms':>10}{'NumPy/ours':>12}  target")
        for count in sorted({1, threads}):
            q.set_num_threads(count)
            ours_s, result = best_fresh_seconds(lambda: v + 2.0)
            assert np.array_equal(np.asarray(result), expected)
            del result
            ratio = numpy_s / ours_s
            verdict = (f">= {SCALAR_TARGET:.1f}x {'met' if ratio >= SCALAR_TARGET else 'NOT met'}" if count == 1
                       else "(report)")
            print(f"{count:<14}{ours_s * 1e3:>9.0f}{numpy_s * 1e3:>10.0f}{ratio:>12.2f}  {verdict}")
    finally:
        q.set_num_threads(threads)
        q.set_memory_threshold(threshold)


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
    scalar_sum(int(float(sys.argv[1])) if len(sys.argv) > 1 else SCALAR_N)


if __name__ == "__main__":
    main()
