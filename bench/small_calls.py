"""Element-wise calls on 8 MiB operands against NumPy's, one thread, in one run.

On operands this small a call's fixed costs weigh as much as its memory traffic: making the
result (mapping, first-touch page faults, unmapping), the hand-off to the engine, the binding.
Each form runs on 1024 x 1024 float64 operands (the integer form on 2048 x 1024 int32, the
vector on 10^6 float64); ours on one pool thread, NumPy's ufuncs on one. A call's time is the
best of 5 loops of CALLS calls, after one warm-up loop, so both sides reuse freed memory the
way a user's loop does. The target: ours within 1.3x NumPy's time.

With one thread configured our pool runs every loop inline, so both sides do all their work on
the calling thread and its CPU time (page faults included) is the whole cost of a call. The
target is judged on that CPU time, which another process's load barely moves; the wall-clock
ratio is printed beside it.

  (a + b).eval()      vs  a + b
  (a * 2.0 + b).eval() vs a * 2.0 + b
  ((a + 2.0) * b - c).eval()  vs  (a + 2.0) * b - c
  a += b              vs  a += b (NumPy in place; ours returns a new matrix)
  int32 a + b         vs  a + b
  FloatVector + 2.0   vs  a + 2.0
  np.asarray((a + b).eval())  vs  a + b   (each result leaves through the buffer protocol)

    python bench/small_calls.py [calls]   (default 100)
"""
import os
import sys
import time

import numpy as np

import _quorvane as q
from bench_common import blas_kernels

ROWS, COLS = 1024, 1024
VECTOR = 10**6
TARGET = 1.3  # our time over NumPy's, at most


def per_call_seconds(body, calls):
    """(CPU seconds of the calling thread, wall seconds) per call, each the best of 5 loops."""
    for _ in range(calls):
        body()
    cpu = wall = float("inf")
    for _ in range(5):
        cpu_start, wall_start = time.thread_time(), time.perf_counter()
        for _ in range(calls):
            body()
        cpu = min(cpu, (time.thread_time() - cpu_start) / calls)
        wall = min(wall, (time.perf_counter() - wall_start) / calls)
    return cpu, wall


def filled(cls, value, rows=ROWS, cols=COLS):
    m = cls(rows, cols)
    m.fill(value)
    return m


def cases():
    a, b, c = filled(q.FloatMatrix, 1.5), filled(q.FloatMatrix, -0.25), filled(q.FloatMatrix, 3.0)
    ia, ib = filled(q.IntegerMatrix, 3, 2 * ROWS), filled(q.IntegerMatrix, -7, 2 * ROWS)
    na, nb, nc = (np.full((ROWS, COLS), x) for x in (1.5, -0.25, 3.0))
    nia, nib = (np.full((2 * ROWS, COLS), x, np.int32) for x in (3, -7))
    nv = np.linspace(-1.0, 1.0, VECTOR)
    v = q.FloatVector(nv)
    accumulated = na.copy()

    def ours_iadd():
        x = a
        x += b

    def numpy_iadd():
        nonlocal accumulated
        accumulated += nb

    return [
        ("(a + b).eval()", lambda: (a + b).eval(), lambda: na + nb),
        ("(a * 2.0 + b).eval()", lambda: (a * 2.0 + b).eval(), lambda: na * 2.0 + nb),
        ("((a + 2.0) * b - c).eval()", lambda: ((a + 2.0) * b - c).eval(), lambda: (na + 2.0) * nb - nc),
        ("a += b", ours_iadd, numpy_iadd),
        ("int32 a + b", lambda: ia + ib, lambda: nia + nib),
        ("FloatVector + 2.0", lambda: v + 2.0, lambda: nv + 2.0),
        ("np.asarray((a + b).eval())", lambda: np.asarray((a + b).eval()), lambda: na + nb),
    ]


def main(calls):
    q.set_num_threads(1)
    print(f"8 MiB operands, one thread, {calls} calls per loop; load average {os.getloadavg()[0]:.1f}; "
          f"NumPy BLAS (unused by ufuncs): {blas_kernels()}")
    print(f"{'form':28} {'ours ms':>8} {'numpy ms':>9} {'ours/numpy':>11} {'wall ours/numpy':>16}  "
          f"target <= {TARGET}x (CPU)")
    for name, ours, peer in cases():
        (ours_cpu, ours_wall), (numpy_cpu, numpy_wall) = per_call_seconds(ours, calls), per_call_seconds(peer, calls)
        ratio = ours_cpu / numpy_cpu
        print(f"{name:28} {ours_cpu * 1e3:8.3f} {numpy_cpu * 1e3:9.3f} {ratio:11.2f} {ours_wall / numpy_wall:16.2f}  "
              f"{'met' if ratio <= TARGET else 'NOT met'}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100)
