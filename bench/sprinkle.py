"""Sprinkling against its peer, measured in one run on the same region, points and machine.

The peer is the same algorithm written straightforwardly in NumPy: the labelled points (taken
from make_coordinates, so both sides relate identical points and the relation counts must
agree), rows in chunks broadcast against the later columns, the box rule evaluated with the
same arithmetic, into an n x n boolean matrix. The peer's time leaves out drawing the points;
ours includes everything `sprinkle` does.

Targets: at least 100x the peer at n = 20,000 in a 4-d box; n = 100,000 finishing with the
causal matrix in about n^2/16 bytes. Also: ns per pair per thread and scaling with threads.
"""
import os
import sys
import time

import numpy as np

import _quorvane as q
from bench_common import best_seconds

SEED = 7
ALL_THREADS = q.get_num_threads()
BOX = q.MinkowskiBox(4, 1.0, 1.0)


def pairs(n):
    return n * (n - 1) // 2


def numpy_sprinkle(points, chunk_rows=256):
    """Causal matrix of labelled box points: C[i, j] = i precedes j, for j > i."""
    n, d = points.shape
    causal = np.zeros((n, n), dtype=bool)
    for r0 in range(0, n, chunk_rows):
        r1 = min(n, r0 + chunk_rows)
        a = points[r0:r1, None, :]
        b = points[None, r0:, :]
        dt = b[..., 0] - a[..., 0]
        space_squared = np.zeros_like(dt)
        for c in range(1, d):
            dx = b[..., c] - a[..., c]
            space_squared += dx * dx
        related = (a[..., 0] < b[..., 0]) & (space_squared < dt * dt)
        causal[r0:r1, r0:] = np.triu(related, 1)
    return causal


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " missing from /proc/self/status")


def reset_peak_rss():
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def relation_count(causet):
    return int(q.sum(causet).real)


def against_numpy(n=20_000):
    print(f"-- 4-d box, n = {n:,}: ours against NumPy (same points)")
    points = np.asarray(q.make_coordinates(BOX, n, SEED, range(n)))
    numpy_seconds, causal = best_seconds(1, lambda: numpy_sprinkle(points))
    numpy_relations = int(np.count_nonzero(causal))
    del causal
    ours_seconds, causet = best_seconds(5, lambda: q.sprinkle(BOX, n, SEED))
    ours_relations = relation_count(causet)
    q.set_num_threads(1)
    single_seconds, _ = best_seconds(3, lambda: q.sprinkle(BOX, n, SEED))
    q.set_num_threads(ALL_THREADS)
    if ours_relations != numpy_relations:
        sys.exit(f"MISMATCH: sprinkle found {ours_relations} relations, NumPy {numpy_relations}")
    ratio = numpy_seconds / ours_seconds
    print(f"relations      {ours_relations:,} (both)")
    print(f"NumPy          {numpy_seconds * 1e3:9.1f} ms  (1 thread, points given, n^2 bytes)")
    print(f"ours, 1 thread {single_seconds * 1e3:9.1f} ms  ratio {numpy_seconds / single_seconds:7.1f}x")
    print(f"ours, {ALL_THREADS} threads{ours_seconds * 1e3:9.1f} ms  ratio {ratio:7.1f}x  "
          f"(target >= 100x: {'met' if ratio >= 100 else 'MISSED'})")
    print()


def large(n=100_000):
    print(f"-- 4-d box, n = {n:,}: time and memory")
    expected_bytes = n * n / 16
    rss_before = status_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    causet = q.sprinkle(BOX, n, SEED)
    seconds = time.perf_counter() - start
    peak_delta = (status_kib("VmHWM") - rss_before) * 1024
    relations = relation_count(causet)
    in_file = causet.backing_file not in ("", ":memory:")
    print(f"time           {seconds:9.2f} s   {seconds * ALL_THREADS / pairs(n) * 1e9:.3f} ns per pair per thread "
          f"({ALL_THREADS} threads)")
    print(f"relations      {relations:,} (ordering fraction {relations / pairs(n):.4f})")
    print(f"peak RSS delta {peak_delta / 1e9:9.3f} GB  against n^2/16 = {expected_bytes / 1e9:.3f} GB "
          f"and n^2 = {n * n / 1e9:.1f} GB"
          f"{' (matrix in a temporary file: its pages count as they are written)' if in_file else ''}")
    print()


def thread_scaling(n=20_000):
    print(f"-- 4-d box, n = {n:,}: scaling with threads (best of 3)")
    print(f"{'threads':>7} {'ms':>9} {'ns/pair/thread':>15} {'speed-up':>9}")
    counts = sorted({1, 2, 4, ALL_THREADS})
    single = None
    for threads in counts:
        q.set_num_threads(threads)
        seconds, _ = best_seconds(3, lambda: q.sprinkle(BOX, n, SEED))
        single = single or seconds
        print(f"{threads:7d} {seconds * 1e3:9.1f} {seconds * threads / pairs(n) * 1e9:15.3f} {single / seconds:9.2f}")
    q.set_num_threads(ALL_THREADS)
    print()


if __name__ == "__main__":
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at start")
    large()  # first, so that the peak RSS is not the NumPy peer's
    against_numpy()
    thread_scaling()
