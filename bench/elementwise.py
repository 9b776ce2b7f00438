"""Matrix arithmetic operators against NumPy's ufuncs and numexpr, in one run.

Forms on float64 matrices (every one a LazyMatrix evaluated by the expression engine, the
product's lazy side materialised first) and the eager integer and NumPy-operand rows:

  a + b                (a + b).eval()               vs  a + b            numexpr "a + b"
  a * 2.0 + b          (a * 2.0 + b).eval()         vs  a * 2.0 + b      numexpr "a * 2.0 + b"
  (a + 2.0) * b - c    ((a + 2.0) * b - c).eval()   vs  the same         numexpr the same
  a += b               x = a; x += b (a new matrix) vs  a += b (in place) numexpr out=a
  _elementwise_add     q._elementwise_add(a, b)     vs  a + b
  add i32              a + b (eager)                vs  a + b (int32)
  a + 2.0              (a + 2.0).eval()             vs  a + 2.0
  a * arr              a * arr (arr copied in)      vs  a * arr

Ours runs on 1 thread and on `threads`, NumPy's ufuncs on one, numexpr on `threads`. Each row
prints the ratios (peer's time over ours) and whether its targets are met: on one thread
>= 0.9x NumPy for the element-wise forms (>= 1 / 1.3 at the small size), on `threads`
>= 1.0x numexpr for a + b (the fast path: the device's kernel on the pool; the tiled forms run on
the calling thread, so their `threads` figure is their one-thread one). Times are the best of 3
(20 at the small size); ours, NumPy's and numexpr's
operands never coexist. The table runs at `GiB` (1 by default) and again at 8 MiB.

    python bench/elementwise.py [GiB] [threads]   (defaults 1 and 8)

Run NumPy with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset (env -u ...); ufuncs use no BLAS.
"""
import gc
import os
import sys
import time

import numpy as np

import _quorvane as q
from bench_common import blas_kernels

try:
    import numexpr
except ImportError:  # the numexpr column is left empty
    numexpr = None

GIB = 1 << 30
MIB = 1 << 20
COLS = 8192
RUNS = 3
SMALL_RUNS = 20
SMALL_BYTES = 8 * MIB
ONE_THREAD_TARGET = 0.9
SMALL_TARGET = 1 / 1.3
NUMEXPR_TARGET = 1.0


def best(run, state, runs):
    """The fastest of `runs` calls; each result is dropped before the next call."""
    seconds = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = run(*state)
        seconds = min(seconds, time.perf_counter() - start)
        del result
    return seconds


def iadd_ours(a, b, c):
    x = a
    x += b
    return x


def iadd_numpy(a, b, c):
    a += b
    return a


# name: (our operands' class and values, ours, NumPy, numexpr expression or None,
#        one-thread target against NumPy, numexpr target on `threads`)
ROWS = {
    "a + b": ("f64", lambda a, b, c: (a + b).eval(), lambda a, b, c: a + b, "a + b", True, True),
    "a * 2.0 + b": ("f64", lambda a, b, c: (a * 2.0 + b).eval(), lambda a, b, c: a * 2.0 + b, "a * 2.0 + b", True,
                    False),
    "(a + 2.0) * b - c": ("f64", lambda a, b, c: ((a + 2.0) * b - c).eval(), lambda a, b, c: (a + 2.0) * b - c,
                          "(a + 2.0) * b - c", True, False),
    "a += b": ("f64", iadd_ours, iadd_numpy, "a + b -> a", True, False),
    "_elementwise_add": ("f64", lambda a, b, c: q._elementwise_add(a, b), lambda a, b, c: a + b, None, False, False),
    "add i32": ("i32", lambda a, b, c: a + b, lambda a, b, c: a + b, None, False, False),
    "a + 2.0": ("f64", lambda a, b, c: (a + 2.0).eval(), lambda a, b, c: a + 2.0, None, False, False),
    "a * arr": ("arr", lambda a, b, c: a * b, lambda a, b, c: a * b, None, False, False),
}

VALUES = (1.5, -0.25, 0.75)


def ours_operands(kind, rows):
    if kind == "i32":
        made = [q.IntegerMatrix(rows, COLS) for _ in range(2)]
        for m, v in zip(made, (3, -7)):
            m.fill(v)
        return made + [None]
    made = [q.FloatMatrix(rows, COLS) for _ in range(3)]
    for m, v in zip(made, VALUES):
        m.fill(v)
    if kind == "arr":
        made[1] = np.full((rows, COLS), VALUES[1])
    return made


def numpy_operands(kind, rows):
    if kind == "i32":
        return [np.full((rows, COLS), 3, np.int32), np.full((rows, COLS), -7, np.int32), None]
    return [np.full((rows, COLS), v) for v in VALUES]


def timed(make, run, runs):
    state = make()
    seconds = best(run, state, runs)
    del state
    gc.collect()
    return seconds


def numexpr_seconds(expression, rows, runs):
    if numexpr is None or expression is None:
        return None
    if expression.endswith("-> a"):
        return timed(lambda: numpy_operands("f64", rows),
                     lambda a, b, c: numexpr.evaluate(expression[:-5], out=a), runs)
    return timed(lambda: numpy_operands("f64", rows), lambda a, b, c: numexpr.evaluate(expression), runs)


def verdict(ratio, target):
    return "met" if ratio >= target else "NOT met"


def table(nbytes, threads):
    rows = max(1, nbytes // (8 * COLS))
    small = nbytes < GIB // 2
    one_target = SMALL_TARGET if small else ONE_THREAD_TARGET
    runs = SMALL_RUNS if small else RUNS
    print(f"\n{rows} x {COLS} operands ({rows * COLS * 8 / MIB:.0f} MiB as float64); "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'form':18} {'numpy':>7} {'ours 1t':>8} {'ratio':>6} {f'ne {threads}t':>7} {f'ours {threads}t':>8} "
          f"{'vs np':>6} {'vs ne':>6}  targets")
    for name, (kind, ours, peer, expression, one_thread, vs_numexpr) in ROWS.items():
        numpy_s = timed(lambda: numpy_operands(kind, rows), peer, runs)
        ne_s = numexpr_seconds(expression, rows, runs)
        q.set_num_threads(1)
        one = timed(lambda: ours_operands(kind, rows), ours, runs)
        q.set_num_threads(threads)
        many = timed(lambda: ours_operands(kind, rows), ours, runs)
        targets = []
        if one_thread:
            targets.append(f"1t >= {one_target:.2f}x numpy {verdict(numpy_s / one, one_target)}")
        if vs_numexpr and ne_s is not None:
            targets.append(f"{threads}t >= {NUMEXPR_TARGET:.1f}x numexpr {verdict(ne_s / many, NUMEXPR_TARGET)}")
        ne_text = f"{ne_s * 1e3:7.2f}" if ne_s is not None else f"{'-':>7}"
        vs_ne = f"{ne_s / many:6.2f}" if ne_s is not None else f"{'-':>6}"
        print(f"{name:18} {numpy_s * 1e3:7.2f} {one * 1e3:8.2f} {numpy_s / one:6.2f} {ne_text} {many * 1e3:8.2f} "
              f"{numpy_s / many:6.2f} {vs_ne}  {'; '.join(targets) or '-'}", flush=True)


def main(gib, threads):
    q.set_memory_threshold(1 << 50)
    if numexpr is not None:
        numexpr.set_num_threads(threads)
    print(f"NumPy {np.__version__} (one thread; BLAS, unused by ufuncs: {blas_kernels()}); numexpr "
          f"{numexpr.__version__ if numexpr else 'not installed'} on {threads} threads; "
          f"times in ms, ratios peer time / ours")
    table(int(gib * GIB), threads)
    table(SMALL_BYTES, threads)


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0, int(sys.argv[2]) if len(sys.argv) > 2 else 8)
