"""Counting the relations of a causal set against NumPy counting the same words, in one run.

Ours: q.sum(causet) over a 4-d box sprinkle (a TriangularBitMatrix), at 1 thread and at all
workers. The peer: np.bitwise_count(words).sum() over the very words of that matrix, read from
its storage file into a NumPy array (NumPy counts on one thread). Both count warm memory; the
counts must agree. Figures are best of several runs.

Targets at n = 100,000: at least 1.0x the peer on one thread and at least 4x it on all workers.

    python bench/bit_count.py [n]   (default 100000)
"""
import os
import sys
import tempfile

import numpy as np

import _quorvane as q
from bench_common import blas_kernels, best_seconds

SEED = 7
RUNS = 7
ALL_THREADS = q.get_num_threads()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at start; NumPy {np.__version__} "
          f"({blas_kernels()})")
    with tempfile.TemporaryDirectory(prefix="bit-count-") as root:
        # A file only to hand NumPy the words; ours counts the same sprinkle made in memory.
        threshold = q.get_memory_threshold()
        q.set_storage_root(root)
        q.set_memory_threshold(0)
        try:
            in_file = q.sprinkle(q.MinkowskiBox(4, 1.0, 1.0), n, SEED)
        finally:
            q.set_memory_threshold(threshold)
        words = np.fromfile(in_file.backing_file, dtype=np.uint64)
        in_file.close()
        del in_file
    causet = q.sprinkle(q.MinkowskiBox(4, 1.0, 1.0), n, SEED)
    print(f"n = {n:,}: {words.nbytes / 1e6:.0f} MB of words")

    numpy_seconds, numpy_count = best_seconds(RUNS, lambda: int(np.bitwise_count(words).sum()))
    results = []
    for threads in sorted({1, ALL_THREADS}):
        q.set_num_threads(threads)
        seconds, total = best_seconds(RUNS, lambda: q.sum(causet))
        if int(total.real) != numpy_count:
            sys.exit(f"MISMATCH: sum {int(total.real)} against NumPy's {numpy_count}")
        results.append((threads, seconds))
    q.set_num_threads(ALL_THREADS)

    print(f"relations {numpy_count:,} (both), ordering fraction {numpy_count / (n * (n - 1) / 2):.4f}")
    print(f"{'':18} {'ms':>8} {'GB/s':>7} {'x NumPy':>8}")
    print(f"{'NumPy, 1 thread':18} {numpy_seconds * 1e3:8.1f} {words.nbytes / numpy_seconds / 1e9:7.1f}")
    targets = {1: 1.0, ALL_THREADS: 4.0}
    for threads, seconds in results:
        ratio = numpy_seconds / seconds
        target = targets[threads]
        print(f"{f'ours, {threads} thread' + ('s' if threads > 1 else ''):18} {seconds * 1e3:8.1f} "
              f"{words.nbytes / seconds / 1e9:7.1f} {ratio:8.2f}  (target >= {target:.1f}x: "
              f"{'met' if ratio >= target else 'MISSED'})")
    print(f"load average {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
