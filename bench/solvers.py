"""Solvers against NumPy / SciPy, measured in one run on the same inputs and machine.

- n = 1024 float64: cholesky, qr, svd, solve (64 right-hand sides), eigh beside NumPy's
  LAPACK calls (target: at least 0.8x NumPy's speed).
- eigvals_arnoldi (k = 6, m = 20, n = 2048; float64, symmetric float64, complex128) beside
  scipy.sparse.linalg.eigs / eigsh on the same dense array with the same k, Krylov dimension and
  tolerance, both at the default thread count and at one thread.
- n = 4096 float64 at 8 threads: determinant, lu, cholesky and solve beside NumPy / SciPy.
- Wide LUs that the BLAS's own threaded getrf cannot take whole at any thread count
  (float64 768 × 11,600 and 4,096 × 18,000, where it kills the process): ours at 8 threads
  (blocked) beside SciPy's lu_factor of the same input on one BLAS thread, the most its getrf
  survives there (target: at least 1.0x).
- Orders past the BLAS's packing-buffer bound at 2 threads, where the LU and the Cholesky run
  blocked: determinant and cholesky beside the BLAS's own getrf and potrf (the same library,
  called directly on a copy of the same matrix) at the largest order the latter survives there,
  per order³ (target: at most 1.25x the library's time). `--no-large` leaves this out (minutes,
  and 14 GB of memory).
- compute_k_matrix on a sprinkled 2-d causal set of n = 4096 beside SciPy's triangular solve of
  the same K = (I + aC)^-1 C on the dense float64 C; memory: ours is the packed strict upper
  triangle (n^2/2 doubles), the peer's the dense operands and result.

While the vector classes are not registered, functions returning a vector compute their result
and then fail to convert it: those are timed up to that failure and marked.
Run with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset for NumPy's own kernel choice.
`--threads N` runs both sides on N threads (OPENBLAS_NUM_THREADS for NumPy's and SciPy's BLAS,
set_num_threads for ours): on a loaded machine one thread each compares the kernels rather
than the oversubscription.
"""
import ctypes
import os
import sys
import time

THREADS = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 0
if THREADS:
    os.environ["OPENBLAS_NUM_THREADS"] = str(THREADS)  # before NumPy loads its BLAS

import numpy as np
import scipy.linalg
import scipy.sparse.linalg

import _quorvane as q

RNG = np.random.default_rng(5)


def best_seconds(runs, body):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        try:
            body()
        except TypeError as error:
            if "Unable to convert function return value" not in str(error):
                raise
        best = min(best, time.perf_counter() - start)
    return best


def vector_results_pending():
    return not hasattr(q, "FloatVector")


def numpy_blas():
    """Which BLAS library and kernel NumPy runs (threadpoolctl when present, else OpenBLAS's own report)."""
    try:
        import threadpoolctl

        infos = threadpoolctl.threadpool_info()
        return "; ".join(f"{i.get('internal_api')} {i.get('architecture')} x{i.get('num_threads')}" for i in infos)
    except ImportError:
        pass
    with open("/proc/self/maps") as maps:
        libs = sorted({line.split()[-1] for line in maps if "openblas" in line and line.strip().endswith(".so")})
    reports = []
    for path in libs:
        lib = ctypes.CDLL(path)
        for name in ("scipy_openblas_get_config64_", "scipy_openblas_get_config", "openblas_get_config"):
            if hasattr(lib, name):
                getter = getattr(lib, name)
                getter.restype = ctypes.c_char_p
                reports.append(f"{os.path.basename(path)}: {getter().decode()}")
                break
    return "; ".join(reports) or "unknown"


def row(name, ours, peer, peer_name, note=""):
    print(f"{name:<28} ours {ours * 1e3:9.1f} ms   {peer_name} {peer * 1e3:9.1f} ms   "
          f"speed ratio {peer / ours:5.2f}x{note}")


def dense_section(n=1024):
    a = RNG.standard_normal((n, n))
    spd = a @ a.T + n * np.eye(n)
    b = RNG.standard_normal((n, 64))
    qa, qspd, qb = q.FloatMatrix(a), q.FloatMatrix(spd), q.FloatMatrix(b)
    pending = " (vector result not converted yet)" if vector_results_pending() else ""
    cases = [
        ("cholesky", lambda: q.cholesky(qspd), lambda: np.linalg.cholesky(spd), "NumPy", ""),
        ("qr", lambda: q.qr(qa), lambda: np.linalg.qr(a), "NumPy", ""),
        ("svd", lambda: q.svd(qa), lambda: np.linalg.svd(a, full_matrices=False), "NumPy", pending),
        ("solve", lambda: q.solve(qa, qb), lambda: np.linalg.solve(a, b), "NumPy", ""),
        ("eigh", lambda: q.eigh(qspd), lambda: np.linalg.eigh(spd), "NumPy", pending),
    ]
    print(f"n = {n} float64")
    for name, ours, peer, peer_name, note in cases:
        ours_s, peer_s = best_seconds(3, ours), best_seconds(3, peer)
        row(name, ours_s, peer_s, peer_name, note)


def factorisation_section(n=4096, threads=8):
    """The library's own routes: every factorisation at this order and thread count is its call."""
    q.set_num_threads(threads)
    restore = peer_blas_threads(threads)
    a = RNG.standard_normal((n, n))
    a[np.diag_indices(n)] += 8.0
    spd = (a + a.T) / 2 + n * np.eye(n)
    b = RNG.standard_normal((n, 64))
    qa, qspd, qb = q.FloatMatrix(a), q.FloatMatrix(spd), q.FloatMatrix(b)
    cases = [
        ("determinant", lambda: qa.determinant(), lambda: np.linalg.det(a), "NumPy"),
        ("lu", lambda: q.lu(qa), lambda: scipy.linalg.lu(a), "SciPy"),
        ("cholesky", lambda: q.cholesky(qspd), lambda: np.linalg.cholesky(spd), "NumPy"),
        ("solve", lambda: q.solve(qa, qb), lambda: np.linalg.solve(a, b), "NumPy"),
    ]
    print(f"n = {n} float64, {threads} threads")
    for name, ours, peer, peer_name in cases:
        row(name, best_seconds(3, ours), best_seconds(3, peer), peer_name)
    for lib, count in restore:
        lib.set_num_threads(count)
    q.set_num_threads(THREADS or 0)


def wide_lu_section(threads=8, shapes=((768, 11600), (4096, 18000))):
    """Past one thread's share of the columns beyond the pivots our LU runs blocked. SciPy's
    lu_factor calls the same threaded getrf, which dies on these shapes at 2 threads and more:
    its peer runs on one BLAS thread."""
    q.set_num_threads(threads)
    restore = peer_blas_threads(1)
    print(f"wide LU, float64: ours at {threads} threads (blocked), SciPy lu_factor on one BLAS thread")
    for m, n in shapes:
        a = RNG.standard_normal((m, n))
        matrix = q.FloatMatrix(a)
        row(f"lu {m} x {n}", best_seconds(3, lambda: q.lu(matrix)), best_seconds(3, lambda: scipy.linalg.lu_factor(a)),
            "SciPy 1 thread", "   (target >= 1.0x)")
        del matrix, a
    for lib, count in restore:
        lib.set_num_threads(count)
    q.set_num_threads(THREADS or 0)


def library_factorisation(routine, n):
    """The BLAS's own getrf or potrf on an n × n column-major array, as our module's library has it."""
    import scipy_openblas32

    lib = ctypes.CDLL(os.path.join(scipy_openblas32.get_lib_dir(), "libscipy_openblas.so"))
    pointer = ctypes.c_void_p
    if routine == "getrf":
        pivots = np.empty(n, dtype=np.int32)
        return lambda f: lib.scipy_LAPACKE_dgetrf_work(102, n, n, pointer(f.ctypes.data), n, pointer(pivots.ctypes.data))
    return lambda f: lib.scipy_LAPACKE_dpotrf_work(102, ord("L"), n, pointer(f.ctypes.data), n)


def large_order_section(threads=2, lu_order=21000, cholesky_order=15000):
    """Past the bound our LU and Cholesky run blocked; beside them the library's own factorisation
    at an order it survives at this thread count (LU to 21,200 and Cholesky to 15,500 on a SkylakeX
    kernel), both with the same copies in and out, per order³."""
    q.set_num_threads(threads)
    print(f"orders past the packing-buffer bound, {threads} threads (ours blocked; the library's own "
          f"getrf / potrf on the same library)")
    for name, routine, n in (("determinant", "getrf", lu_order), ("cholesky", "potrf", cholesky_order)):
        a = RNG.standard_normal((n, n))
        a += a.T
        a[np.diag_indices(n)] += 2.0 * n
        matrix = q.FloatMatrix(a)
        work = np.empty((n, n), order="F")
        call = library_factorisation(routine, n)

        def library():
            # Ours reads its row-major operand into a column-major copy, and makes the Cholesky
            # factor a row-major matrix with zeros above the diagonal: the peer does the same work.
            np.copyto(work, a)
            info = call(work)
            assert info == 0, info
            if routine == "potrf":
                factor = np.empty((n, n))
                np.copyto(factor, work)
                for i in range(n - 1):
                    factor[i, i + 1:] = 0.0

        ours = (lambda: matrix.determinant()) if routine == "getrf" else (lambda: q.cholesky(matrix))
        ours_s, library_s = best_seconds(2, ours), best_seconds(2, library)
        per = 1e9 / n ** 3
        print(f"{name + f' n = {n}':<28} ours {ours_s:7.2f} s   library {routine} {library_s:7.2f} s   "
              f"per n³ {ours_s * per:.3f} / {library_s * per:.3f} ns   time ratio {ours_s / library_s:4.2f}x "
              f"(target <= 1.25x)")
        del matrix, work, a
    q.set_num_threads(THREADS or 0)


def peer_blas_threads(n):
    """Sets the BLAS threads of NumPy's and SciPy's OpenBLAS (not ours); returns the old counts."""
    from threadpoolctl import ThreadpoolController

    ours = os.path.dirname(os.path.realpath(q.__file__))
    old = []
    for lib in ThreadpoolController().lib_controllers:
        if lib.user_api == "blas" and "scipy_openblas32" not in lib.filepath and not lib.filepath.startswith(ours):
            old.append((lib, lib.num_threads))
            lib.set_num_threads(n)
    return old


def arnoldi_section(n=2048, k=6, m=20, tol=1e-6):
    """Ours at the default thread count and at one, SciPy at its default and at one (threadpoolctl).

    Targets: ours at the default count at least 1.0x SciPy's time at its default, and never
    slower than ours on one thread.
    """
    a = RNG.standard_normal((n, n))
    symmetric = (a + a.T) / 2
    complex_a = a + 1j * RNG.standard_normal((n, n))
    cases = [
        ("float64", a, q.FloatMatrix(a), "eigs", scipy.sparse.linalg.eigs),
        ("symmetric float64", symmetric, q.FloatMatrix(symmetric), "eigsh", scipy.sparse.linalg.eigsh),
        ("complex128", complex_a, q.ComplexFloat64Matrix(complex_a), "eigs", scipy.sparse.linalg.eigs),
    ]
    default = THREADS or 0
    print(f"eigvals_arnoldi n = {n}, k = {k}, m = {m}, tol = {tol}: our threads {default or 'default'} "
          f"and 1, SciPy's BLAS at its default and 1")
    met = True
    for name, array, matrix, peer_name, peer_call in cases:
        def ours():
            return q.eigvals_arnoldi(matrix, k, m, tol)

        def peer():
            return peer_call(array, k=k, ncv=m, tol=tol, which="LM", return_eigenvectors=False)

        q.set_num_threads(default)
        ours_default, peer_default = best_seconds(3, ours), best_seconds(3, peer)
        q.set_num_threads(1)
        restore = peer_blas_threads(1)
        ours_one, peer_one = best_seconds(3, ours), best_seconds(3, peer)
        for lib, count in restore:
            lib.set_num_threads(count)
        q.set_num_threads(default)
        ok = peer_default / ours_default >= 1.0 and ours_default <= ours_one
        met &= ok
        row(f"{name}, default", ours_default, peer_default, f"SciPy {peer_name}")
        row(f"{name}, 1 thread", ours_one, peer_one, f"SciPy {peer_name}",
            f"   default/1-thread ours {ours_one / ours_default:4.2f}x{'' if ok else '  BELOW TARGET'}")
    print(f"  targets (>= 1.0x SciPy at the default count, default no slower than one thread): "
          f"{'met' if met else 'NOT met'}")


def k_matrix_section(n=4096, a=1.0):
    causet = q.sprinkle(q.MinkowskiDiamond(2), n, 11)
    dense = np.asarray(causet).astype(np.float64)
    relations = int(dense.sum())
    ours_seconds = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        k = q.compute_k_matrix(causet, a)
        ours_seconds = min(ours_seconds, time.perf_counter() - start)
    system = np.eye(n) + a * dense
    peer_seconds = best_seconds(3, lambda: scipy.linalg.solve_triangular(system, dense, lower=False))
    peer = scipy.linalg.solve_triangular(system, dense, lower=False)
    ours = np.asarray(k)
    error = np.max(np.abs(ours - peer)) / max(1.0, np.max(np.abs(peer)))
    print(f"compute_k_matrix n = {n}, a = {a}, {relations} relations ({relations / (n * (n - 1) / 2):.2f} of pairs)")
    row("K matrix", ours_seconds, peer_seconds, "SciPy solve_triangular")
    print(f"  max relative difference {error:.1e}; memory ours {n * (n - 1) / 2 * 8 / 2**20:.0f} MiB packed, "
          f"peer {3 * n * n * 8 / 2**20:.0f} MiB (C, I + aC, K dense)")


def main():
    if THREADS:
        q.set_num_threads(THREADS)
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at start; "
          f"our threads {q.get_num_threads()}; NumPy BLAS: {numpy_blas()}")
    dense_section()
    factorisation_section()
    wide_lu_section()
    if "--no-large" not in sys.argv:
        large_order_section()
    arnoldi_section()
    k_matrix_section()
    print(f"load average {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
