"""q.sum and q.norm of dense matrices against NumPy's x.sum() and np.linalg.norm(x), in one run.

One row per element type: float64, float32, complex128, float16 and int32 (sum and norm), each
operand `GiB` large as float64 would be (1 by default), filled with the same values on both
sides. Ours runs on 1 thread and on the pool's threads, NumPy on one (its sum and, for the norm,
its BLAS dot held to one thread through threadpoolctl). Times are the best of 3; the ratio is
NumPy's time over ours.

    python bench/reductions.py [GiB] [threads]   (defaults 1 and the pool's size)
"""
import gc
import os
import sys

import numpy as np

import _quorvane as q
from bench_common import best_seconds, blas_kernels
from threadpoolctl import threadpool_limits

GIB = 1 << 30
COLS = 8192
RUNS = 3

TYPES = [  # (name, class, NumPy dtype, fill value)
    ("float64", q.FloatMatrix, np.float64, 1.5),
    ("float32", q.Float32Matrix, np.float32, 1.5),
    ("complex128", q.ComplexFloat64Matrix, np.complex128, 1.5 - 0.5j),
    ("float16", q.Float16Matrix, np.float16, 1.5),
    ("int32", q.IntegerMatrix, np.int32, 3),
]


def main(gib, threads):
    rows = int(gib * GIB) // (8 * COLS)
    q.set_memory_threshold(1 << 50)
    print(f"{rows} x {COLS} operands ({gib} GiB as float64); load average {os.getloadavg()[0]:.1f}; "
          f"NumPy BLAS: {blas_kernels()}")
    print(f"{'case':20} {'numpy s':>8} {'ours 1t s':>10} {'ratio':>6} {f'ours {threads}t s':>11} {'ratio':>6}")
    for name, cls, dtype, value in TYPES:
        for what, ours, peer in [("sum", q.sum, lambda x: x.sum()), ("norm", q.norm, np.linalg.norm)]:
            x = np.full((rows, COLS), value, dtype)
            with threadpool_limits(1):
                numpy_seconds, _ = best_seconds(RUNS, lambda: peer(x))
            del x
            gc.collect()
            m = cls(rows, COLS)
            m.fill(value)
            q.set_num_threads(1)
            one, _ = best_seconds(RUNS, lambda: ours(m))
            q.set_num_threads(threads)
            many, _ = best_seconds(RUNS, lambda: ours(m))
            del m
            gc.collect()
            print(f"{name + ' ' + what:20} {numpy_seconds:8.3f} {one:10.3f} {numpy_seconds / one:6.2f} "
                  f"{many:11.3f} {numpy_seconds / many:6.2f}")


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0,
         int(sys.argv[2]) if len(sys.argv) > 2 else q.get_num_threads())
