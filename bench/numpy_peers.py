"""Our dense members beside NumPy's and SciPy's own calls on the same data, in one run.

Through the Python API (1 GiB float64, best of 3, at 1 thread and all workers):
  fill         FloatMatrix.fill into touched storage       vs  ndarray.fill into a touched array
  copy into    m[:, :] = a into touched storage            vs  np.copyto(dst, a), dst touched
  import       FloatMatrix(a) into new storage             vs  np.copyto(np.empty_like(a), a)
NumPy runs these on one thread whatever the worker count.

`@`, `inv` and `eigh` are not bound in Python yet: NumPy's `a @ b`, `np.linalg.inv`,
`np.linalg.eigh` and SciPy's `eigh(driver="evd")` are timed here on the matrices
bench_linalg_kernels uses (same sizes and value ranges), and that binary (our C++ members,
next to direct OpenBLAS / LAPACKE calls) is run in the same process tree right after, so the
rows can be read side by side. BLAS threads: all workers on both sides.

    python bench/numpy_peers.py [GiB]   (default 1)
"""
import os
import re
import subprocess
import sys
import time

import numpy as np
import scipy.linalg

import _quorvane as q
from bench_common import blas_kernels

RUNS = 3
GIB = 1 << 30
ALL_THREADS = q.get_num_threads()


def best_seconds(body, prepare=None, runs=RUNS):
    best = float("inf")
    for _ in range(runs):
        state = prepare() if prepare else None
        start = time.perf_counter()
        result = body(state) if prepare else body()
        best = min(best, time.perf_counter() - start)
        del result, state
    return best


def element_rows(gib):
    cols = 8192
    rows = int(gib * GIB) // (8 * cols)
    a = np.arange(rows * cols, dtype=np.float64).reshape(rows, cols)
    touched = np.zeros_like(a)
    size_gib = a.nbytes / GIB
    m = q.FloatMatrix(a)
    print(f"-- {rows} x {cols} float64 ({size_gib:.2f} GiB): GiB/s, ratio = peer time / ours")
    peers = {
        "fill": best_seconds(lambda: touched.fill(1.25)),
        "copy into": best_seconds(lambda: np.copyto(touched, a)),
        "import": best_seconds(lambda: np.copyto(np.empty_like(a), a)),
    }
    print(f"{'threads':>8} " + " ".join(f"{name + ' (NumPy ' + format(size_gib / t, '.1f') + ')':>24}"
                                      for name, t in peers.items()))

    def assign():
        m[:, :] = a

    try:
        for threads in sorted({1, ALL_THREADS}):
            q.set_num_threads(threads)
            ours = {
                "fill": best_seconds(lambda: m.fill(1.25)),
                "copy into": best_seconds(assign),
                "import": best_seconds(lambda: q.FloatMatrix(a)),
            }
            cells = [f"{size_gib / ours[k]:6.2f} ({peers[k] / ours[k]:5.2f}x)" for k in peers]
            print(f"{threads:>8} " + " ".join(f"{c:>24}" for c in cells))
    finally:
        q.set_num_threads(0)
    print()


def random_matrix(n, dtype, seed, symmetric=False):
    rng = np.random.default_rng(seed)
    m = rng.uniform(-1.0, 1.0, (n, n))
    if symmetric:
        m = np.tril(m) + np.tril(m, -1).T
    else:
        m += n * np.eye(n)  # well conditioned, as bench_linalg_kernels makes them
    return np.ascontiguousarray(m, dtype=dtype)


def linalg_rows():
    rows = []
    for dtype, name in ((np.float64, "f64"), (np.float32, "f32")):
        for n in (1024, 2048):
            a, b = random_matrix(n, dtype, 1), random_matrix(n, dtype, 2)
            rows.append((f"multiply {name} n={n}", "a @ b", best_seconds(lambda: a @ b, runs=5)))
    a = random_matrix(1024, np.float64, 3)
    rows.append(("inverse f64 n=1024", "np.linalg.inv", best_seconds(lambda: np.linalg.inv(a), runs=5)))
    s = random_matrix(1024, np.float64, 4, symmetric=True)
    evd = best_seconds(lambda: scipy.linalg.eigh(s, driver="evd"))
    rows.append(("eigh f64 n=1024", "scipy eigh evd", evd))
    rows.append(("eigh f64 n=1024", "np.linalg.eigh", best_seconds(lambda: np.linalg.eigh(s))))

    binary = os.path.join(os.path.dirname(q.__file__), "bench_linalg_kernels")
    ours = {}
    if os.access(binary, os.X_OK):
        out = subprocess.run([binary], check=True, capture_output=True, text=True).stdout
        print(out.splitlines()[0])
        for line in out.splitlines():
            match = re.match(r"(\S+ \S+ n=\d+)\s+ours\s+([\d.]+) s\s+peer\s+([\d.]+) s", line)
            if match:
                ours[match.group(1)] = (float(match.group(2)), float(match.group(3)))
    else:
        print(f"({binary} not built: NumPy's figures only)")
    print(f"-- {ALL_THREADS} BLAS threads: seconds; ratio = NumPy or SciPy time / ours")
    print(f"{'':22} {'NumPy / SciPy':>28} {'ours (C++ member)':>18} {'direct LAPACK':>14} {'ratio':>6}")
    for key, peer_name, peer in rows:
        mine, direct = ours.get(key, (float("nan"), float("nan")))
        print(f"{key:22} {peer_name:>16} {peer:10.4f} {mine:18.4f} {direct:14.4f} {peer / mine:6.2f}")
    print()


def main():
    gib = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at start; NumPy {np.__version__}, "
          f"SciPy {scipy.__version__}; BLAS: {blas_kernels()}")
    element_rows(gib)
    linalg_rows()
    print(f"load average {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
