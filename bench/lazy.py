"""Lazy expressions against NumPy's eager temporaries, one child process per side, in one run.

  mad     (a * 2.0 + b).eval()                   vs  a * 2.0 + b   (NumPy makes one full temporary)
  sin     lazy_sin(a).eval()                     vs  np.sin(a)
  tiled   (lazy_mul_scalar(b, 2.0) + a).eval()   vs  a + b * 2.0
  fast    lazy_add(a, b).eval()                  vs  a + b
  chain   CHAIN_STEPS of x = x * 0.5 + 1.0, then x.eval(), on a 1024 x 1024 matrix, vs the same loop

a and b are float64, in RAM (1 GiB each by default). Peak extra memory is VmHWM after the call
minus VmRSS before it (the peak is reset first through /proc/self/clear_refs), minus the result
itself: what the evaluation needed beyond its output. Times are the best of 3. Ours runs with
one pool thread and with THREADS, NumPy on one. The tiled evaluation (every case but fast) runs
on the calling thread whatever the pool holds, so its THREADS figure is its one-thread figure;
the fast path's device call uses the pool. Targets, printed met or not for mad and sin: one
pass per tile, peak extra memory at most EXTRA_TARGET_MIB, >= 1.0x NumPy.

    python bench/lazy.py [GiB [case ...]]   (default 1, every case)

Run NumPy with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset (env -u ...).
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
THREADS = 8
EXTRA_TARGET_MIB = 16
# case: target against NumPy's time (both thread counts)
TARGETS = {"mad": 1.0, "sin": 1.0}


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


def child(side, case, gib, threads):
    rows, cols = (CHAIN_ROWS, CHAIN_ROWS) if case == "chain" else (int(gib * GIB) // (8 * COLS), COLS)
    nbytes = rows * cols * 8
    if side == "ours":
        import numpy  # noqa: F401  (the operators' NumPy checks would import it inside the measured call)

        import _quorvane as q
        q.set_memory_threshold(1 << 50)
        q.set_num_threads(threads)

        def build():
            a, b = q.FloatMatrix(rows, cols), q.FloatMatrix(rows, cols)
            a.fill(1.5)
            b.fill(-0.25)
            return a, b
        runs = {"mad": lambda s: (s[0] * 2.0 + s[1]).eval(),
                "sin": lambda s: q.lazy_sin(s[0]).eval(),
                "tiled": lambda s: (q.lazy_mul_scalar(s[1], 2.0) + s[0]).eval(),
                "fast": lambda s: q.lazy_add(s[0], s[1]).eval(),
                "chain": lambda s: chain(s[0]).eval()}
    else:
        import numpy as np

        def build():
            return np.full((rows, cols), 1.5), np.full((rows, cols), -0.25)
        runs = {"mad": lambda s: s[0] * 2.0 + s[1], "sin": lambda s: np.sin(s[0]), "tiled": lambda s: s[0] + s[1] * 2.0,
                "fast": lambda s: s[0] + s[1], "chain": lambda s: chain(s[0])}
    extra, seconds = measure(build, runs[case], nbytes)
    print(f"{extra} {seconds} {nbytes}")


def run_child(side, case, gib, threads=1):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, __file__, "--child", side, case, str(gib), str(threads)], env=env,
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2])


def main(gib, cases):
    import numpy  # noqa: F401  (loads NumPy's BLAS, which blas_kernels lists)

    print(f"float64 a, b of {gib} GiB each in RAM; load average {os.getloadavg()[0]:.1f}; "
          f"NumPy BLAS: {blas_kernels()}")
    print(f"{'case':6} {'side':9} {'extra MiB':>10} {'seconds':>8} {'GiB/s out':>10}")
    for case in cases:
        sides = [("numpy", 1), ("ours", 1), ("ours", THREADS)]
        times, extras = {}, {}
        for side, threads in sides:
            extra, seconds, nbytes = run_child(side, case, gib, threads)
            label = side if side == "numpy" else f"ours {threads}t"
            times[label], extras[label] = seconds, extra
            print(f"{case:6} {label:9} {extra / MIB:10.1f} {seconds:8.3f} {nbytes / GIB / seconds:10.2f}")
        one = times["numpy"] / times["ours 1t"]
        many = times["numpy"] / times[f"ours {THREADS}t"]
        line = f"{case:6} ratio numpy time / ours = {one:.2f} (1t), {many:.2f} ({THREADS}t)"
        if case in TARGETS:
            target = TARGETS[case]
            extra_mib = max(extras["ours 1t"], extras[f"ours {THREADS}t"]) / MIB
            met = lambda ok: "met" if ok else "NOT met"
            line += (f"; targets: >= {target:.1f}x {met(min(one, many) >= target)}, "
                     f"extra <= {EXTRA_TARGET_MIB} MiB {met(extra_mib <= EXTRA_TARGET_MIB)}")
        print(line, flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]))
    else:
        main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0, sys.argv[2:] or ["mad", "sin", "tiled", "fast", "chain"])
