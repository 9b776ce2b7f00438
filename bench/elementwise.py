"""Matrix arithmetic operators against NumPy's ufuncs, in one run.

  add f64        _elementwise_add(a, b) and (a + b).eval()   vs  a + b   (float64)
  add i32        a + b (eager)                              vs  a + b   (int32)
  shift f64      (a + 2.0).eval()                           vs  a + 2.0
  times array    a * arr (the array copied in first)        vs  a * arr

Each operand is `GiB` large (1 by default) and in RAM; ours runs on 1 thread and on the pool's
threads, NumPy's ufuncs on one. Times are the best of 3; the ratio is NumPy's time over ours.
Ours and NumPy's operands never coexist, so the peak is about three operands.

    python bench/elementwise.py [GiB] [threads]   (defaults 1 and the pool's size)
"""
import gc
import os
import sys

import numpy as np

import _quorvane as q
from bench_common import best_seconds, blas_kernels

GIB = 1 << 30
COLS = 8192
RUNS = 3


def ours_cases(rows):
    def pair(cls, x, y):
        a, b = cls(rows, COLS), cls(rows, COLS)
        a.fill(x)
        b.fill(y)
        return a, b

    f64 = lambda: pair(q.FloatMatrix, 1.5, -0.25)
    i32 = lambda: pair(q.IntegerMatrix, 3, -7)
    return {
        "add f64 (_elementwise_add)": (f64, lambda a, b: q._elementwise_add(a, b)),
        "add f64 ((a + b).eval())": (f64, lambda a, b: (a + b).eval()),
        "add i32": (i32, lambda a, b: a + b),
        "shift f64 ((a + 2.0).eval())": (f64, lambda a, b: (a + 2.0).eval()),
        "times array (a * arr)": (lambda: (pair(q.FloatMatrix, 1.5, 0)[0], np.full((rows, COLS), -0.25)),
                                  lambda a, arr: a * arr),
    }


def numpy_cases(rows):
    f64 = lambda: (np.full((rows, COLS), 1.5), np.full((rows, COLS), -0.25))
    i32 = lambda: (np.full((rows, COLS), 3, np.int32), np.full((rows, COLS), -7, np.int32))
    add = lambda a, b: a + b
    return {
        "add f64 (_elementwise_add)": (f64, add),
        "add f64 ((a + b).eval())": (f64, add),
        "add i32": (i32, add),
        "shift f64 ((a + 2.0).eval())": (f64, lambda a, b: a + 2.0),
        "times array (a * arr)": (f64, lambda a, b: a * b),
    }


def timed(build, run):
    a, b = build()
    seconds, result = best_seconds(RUNS, lambda: run(a, b))
    del a, b, result
    gc.collect()
    return seconds


def main(gib, threads):
    rows = int(gib * GIB) // (8 * COLS)
    q.set_memory_threshold(1 << 50)
    print(f"{rows} x {COLS} operands ({gib} GiB as float64); load average {os.getloadavg()[0]:.1f}; "
          f"NumPy BLAS (unused by ufuncs): {blas_kernels()}")
    print(f"{'case':30} {'numpy s':>8} {'ours 1t s':>10} {'ratio':>6} {f'ours {threads}t s':>11} {'ratio':>6}")
    ours, peer = ours_cases(rows), numpy_cases(rows)
    for name in ours:
        numpy_seconds = timed(*peer[name])
        q.set_num_threads(1)
        one = timed(*ours[name])
        q.set_num_threads(threads)
        many = timed(*ours[name])
        print(f"{name:30} {numpy_seconds:8.3f} {one:10.3f} {numpy_seconds / one:6.2f} {many:11.3f} "
              f"{numpy_seconds / many:6.2f}")


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0,
         int(sys.argv[2]) if len(sys.argv) > 2 else q.get_num_threads())
