"""Lazy expressions against NumPy's eager temporaries, one child process per side, in one run.

  tiled   (lazy_mul_scalar(b, 2.0) + a).eval()   vs  a + b * 2.0   (NumPy makes one full temporary)
  fast    lazy_add(a, b).eval()                  vs  a + b
  chain   CHAIN_STEPS of x = x * 0.5 + 1.0, then x.eval(), on a 1024 x 1024 matrix, vs the same loop

a and b are float64, in RAM (1 GiB each by default). Peak extra memory is VmHWM after the call
minus VmRSS before it (the peak is reset first through /proc/self/clear_refs), minus the result
itself: what the evaluation needed beyond its output. Times are the best of 3.

    python bench/lazy.py [GiB [case ...]]   (default 1, every case)
"""
import os
import subprocess
import sys
import time

from bench_common import blas_kernels

GIB = 1 << 30
MIB = 1 << 20
COLS = 8192
RUNS = 3
CHAIN_ROWS = 1024
CHAIN_STEPS = 2000


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " missing")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def measure(build, run, result_bytes):
    """(peak extra bytes of the first run, best seconds over RUNS)."""
    state = build()
    reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    result = run(state)
    best = time.perf_counter() - start
    extra = (status_kib("VmHWM") - before) * 1024 - result_bytes
    del result
    for _ in range(RUNS - 1):
        start = time.perf_counter()
        result = run(state)
        best = min(best, time.perf_counter() - start)
        del result
    return extra, best


def chain(x):
    for _ in range(CHAIN_STEPS):
        x = x * 0.5 + 1.0
    return x


def child(side, case, gib):
    rows, cols = (CHAIN_ROWS, CHAIN_ROWS) if case == "chain" else (int(gib * GIB) // (8 * COLS), COLS)
    nbytes = rows * cols * 8
    if side == "ours":
        import _quorvane as q
        q.set_memory_threshold(1 << 50)

        def build():
            a, b = q.FloatMatrix(rows, cols), q.FloatMatrix(rows, cols)
            a.fill(1.5)
            b.fill(-0.25)
            return a, b
        runs = {"tiled": lambda s: (q.lazy_mul_scalar(s[1], 2.0) + s[0]).eval(),
                "fast": lambda s: q.lazy_add(s[0], s[1]).eval(),
                "chain": lambda s: chain(s[0]).eval()}
    else:
        import numpy as np

        def build():
            return np.full((rows, cols), 1.5), np.full((rows, cols), -0.25)
        runs = {"tiled": lambda s: s[0] + s[1] * 2.0, "fast": lambda s: s[0] + s[1], "chain": lambda s: chain(s[0])}
    extra, seconds = measure(build, runs[case], nbytes)
    print(f"{extra} {seconds} {nbytes}")


def run_child(side, case, gib):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, __file__, "--child", side, case, str(gib)], env=env,
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2])


def main(gib, cases):
    import numpy  # noqa: F401  (loads NumPy's BLAS, which blas_kernels lists)

    print(f"float64 a, b of {gib} GiB each in RAM; load average {os.getloadavg()[0]:.1f}; "
          f"NumPy BLAS: {blas_kernels()}")
    print(f"{'case':6} {'side':6} {'extra MiB':>10} {'seconds':>8} {'GiB/s out':>10}")
    for case in cases:
        times = {}
        for side in ("ours", "numpy"):
            extra, seconds, nbytes = run_child(side, case, gib)
            times[side] = seconds
            print(f"{case:6} {side:6} {extra / MIB:10.1f} {seconds:8.3f} {nbytes / GIB / seconds:10.2f}")
        print(f"{case:6} ratio numpy time / ours = {times['numpy'] / times['ours']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0, sys.argv[2:] or ["tiled", "fast", "chain"])
