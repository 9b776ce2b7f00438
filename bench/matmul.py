"""Matrix products against NumPy, measured in one run on the same values and machine.

Run with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset, so NumPy's BLAS picks its own kernel:
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/matmul.py [--full]

Targets:
- float64 and float32, n = 2048: at least 0.9x NumPy `@`.
- int32, n = 2048, values within +-1000 (every sum fits int32) and +-3000 (it does not): at
  least 10x NumPy's int32 `@` (no BLAS; its time is taken on the first 256 rows and scaled by
  8, `--full` runs it whole) and at least 0.5x NumPy float64 `@` of the same values.
- n = 2000 structured operands: SymmetricMatrix, TriangularFloatMatrix, DiagonalMatrix and a
  transposed view with a lazy scalar, each `@ FloatMatrix`, within 1.15x of our FloatMatrix @
  FloatMatrix on all of the pool's threads and on one (NumPy `@` on the dense equivalents
  printed beside, its BLAS held to the same thread count). Our dense @ dense is timed again,
  turn about, beside each case. `--structured` runs only these.
- n = 4096 bit products: TriangularBitMatrix C² of a sprinkled causal set at least 50x NumPy
  `Cb @ Cb` on the bool array (whole), DenseBitMatrix (p = 0.3) at least 50x NumPy uint8 `@`
  (first 512 rows, scaled by 8); both at least 10x NumPy float64 `@` of the 0/1 values.
  Words counted per second are printed next to the streaming popcount rate of `sum`.
"""
import os
import sys
import time
import warnings

import numpy as np

import _quorvane as q
from bench_common import best_seconds, blas_kernels

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # NumPy then keeps its own thread count
    import contextlib

    def threadpool_limits(_):
        return contextlib.nullcontext()

FULL = "--full" in sys.argv
ALL_THREADS = q.get_num_threads()


def line(label, ours, peer, peer_name, target):
    ratio = peer / ours
    mark = "ok" if ratio >= target else "BELOW TARGET"
    print(f"  {label:<44} ours {ours * 1e3:9.1f} ms   {peer_name} {peer * 1e3:10.1f} ms   {ratio:7.2f}x  (target {target}x, {mark})")


def float_products(n=2048):
    print(f"-- float products, n = {n}")
    rng = np.random.default_rng(1)
    for cls, dtype in (("FloatMatrix", np.float64), ("Float32Matrix", np.float32)):
        x, y = rng.standard_normal((n, n)).astype(dtype), rng.standard_normal((n, n)).astype(dtype)
        a, b = getattr(q, cls)(x), getattr(q, cls)(y)
        ours, c = best_seconds(3, lambda: a @ b)
        peer, expected = best_seconds(3, lambda: x @ y)
        np.testing.assert_allclose(np.asarray(c), expected, rtol=1e-3, atol=1e-2)
        line(f"{cls} @ {cls}", ours, peer, "NumPy @", 0.9)


def int32_products(n=2048):
    for bound in (1000, 3000):
        print(f"-- int32 products, n = {n}, values in [-{bound}, {bound}]")
        rng = np.random.default_rng(bound)
        x = rng.integers(-bound, bound + 1, size=(n, n), dtype=np.int32)
        y = rng.integers(-bound, bound + 1, size=(n, n), dtype=np.int32)
        a, b = q.IntegerMatrix(x), q.IntegerMatrix(y)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                ours, c = best_seconds(3, lambda: a @ b)
                result = np.asarray(c).astype(np.int64)
                kind = "int32 result"
            except OverflowError:
                # The int32 result cannot hold these sums: time the exact product through int64.
                a64, b64 = q.Int64Matrix(x.astype(np.int64)), q.Int64Matrix(y.astype(np.int64))
                ours, c = best_seconds(3, lambda: a64 @ b64)
                result = np.asarray(c)
                kind = "int32 sums overflow; int64 operands"
        xf, yf = x.astype(np.float64), y.astype(np.float64)
        peer_float, expected = best_seconds(3, lambda: xf @ yf)
        assert np.array_equal(result, expected.astype(np.int64))
        rows = n if FULL else 256
        peer_int, partial = best_seconds(1, lambda: x[:rows] @ y)
        peer_int *= n / rows
        print(f"  ({kind}; NumPy int32 timed on {rows} rows x {n // rows})")
        line("IntegerMatrix @ IntegerMatrix vs int32", ours, peer_int, "NumPy int32 @", 10)
        line("IntegerMatrix @ IntegerMatrix vs float64", ours, peer_float, "NumPy f64 @ ", 0.5)


def filled(matrix, values, upper_only):
    """matrix with values[i, j] set at every stored position (j >= i for the upper-only kinds)."""
    n = values.shape[0]
    for i in range(n):
        row = values[i].tolist()
        for j in range(i if upper_only else 0, n):
            matrix.set(i, j, row[j])
    return matrix


def interleaved_best(runs, bodies, clock=time.perf_counter):
    """Best time of each body, the bodies taking turns so that each sees the same machine load."""
    best, results = [float("inf")] * len(bodies), [None] * len(bodies)
    for _ in range(runs):
        for k, body in enumerate(bodies):
            start = clock()
            results[k] = body()
            best[k] = min(best[k], clock() - start)
    return best, results


def structured_products(n=2000):
    print(f"-- structured operands @ FloatMatrix, n = {n} (target: within 1.15x of dense @ dense, on the pool's "
          f"threads and on one)")
    rng = np.random.default_rng(7)
    x, y = rng.standard_normal((n, n)), rng.standard_normal((n, n))
    b = q.FloatMatrix(y)
    dense_a = q.FloatMatrix(x)
    sym = np.triu(x) + np.triu(x, 1).T
    diagonal = q.DiagonalMatrix(n)
    for i in range(n):
        diagonal.set_diagonal(i, float(x[i, i]))
    scaled = q.FloatMatrix(x).T
    scaled.set_scalar(2.0)
    cases = (
        ("SymmetricMatrix @ FloatMatrix", filled(q.SymmetricMatrix(n), sym, True), sym),
        ("TriangularFloatMatrix @ FloatMatrix", filled(q.TriangularFloatMatrix(n, True), np.triu(x), True), np.triu(x)),
        ("DiagonalMatrix @ FloatMatrix", diagonal, np.diag(np.diag(x))),
        ("(FloatMatrix.T, scalar 2) @ FloatMatrix", scaled, x.T * 2.0),
    )
    for threads in (ALL_THREADS, 1):
        q.set_num_threads(threads)
        # On one thread all the work runs on the calling thread (our pool and both BLAS run
        # inline), so its CPU time is taken: steadier than wall time on a shared machine.
        clock = time.perf_counter if threads > 1 else time.thread_time
        with threadpool_limits(threads):
            print(f"  {threads} thread(s), {'wall' if threads > 1 else 'CPU'} time, load average "
                  f"{os.getloadavg()[0]:.1f}")
            # NumPy is timed apart: its BLAS threads keep spinning for a while after a call, and
            # would take the cores from whatever runs next.
            (dense_time,), _ = interleaved_best(5, [lambda: dense_a @ b], clock)
            (peer_time,), _ = interleaved_best(5, [lambda: x @ y], clock)
            line("FloatMatrix @ FloatMatrix", dense_time, peer_time, "NumPy @", 0.9)
            for label, a, dense in cases:
                # Our dense @ dense is timed again beside each case, turn about.
                (ours, dense_time), (c, _) = interleaved_best(5, [lambda: a @ b, lambda: dense_a @ b], clock)
                (peer,), (expected,) = interleaved_best(5, [lambda: dense @ y], clock)
                np.testing.assert_allclose(np.asarray(c), expected, rtol=1e-9, atol=1e-9)
                ratio = dense_time / ours
                mark = "ok" if ratio >= 1 / 1.15 else "BELOW TARGET"
                print(f"  {label:<44} ours {ours * 1e3:9.1f} ms   dense @ dense {dense_time * 1e3:8.1f} ms   "
                      f"{ratio:5.2f}x  NumPy @ dense equivalent {peer * 1e3:8.1f} ms  (target 0.87x, {mark})")
    q.set_num_threads(0)


def popcount_rate():
    """Streaming popcount of `sum` over a large bit matrix, in words per second."""
    m = q.DenseBitMatrix.random(8192, 0.5, 3)
    seconds, _ = best_seconds(5, lambda: q.sum(m))
    return 8192 * 8192 / 64 / seconds


def triangle_words(n):
    """Words the triangular product counts: pairs i < j over words (i+1)/64 .. (j-1)/64."""
    i = np.arange(n)[:, None]
    j = np.arange(n)[None, :]
    span = (j - 1) // 64 - (i + 1) // 64 + 1
    return int(np.where(j > i + 1, np.maximum(span, 0), 0).sum())


def bit_case(label, matrix, words, peak, slow_peer, slow_rows):
    """Ours against NumPy's float64 @ of the 0/1 values and against its bool or uint8 loop."""
    bits = np.asarray(matrix)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours, counts = best_seconds(3, lambda: matrix @ matrix)
    values = bits.astype(np.float64)
    peer_float, expected = best_seconds(3, lambda: values @ values)
    if type(matrix).__name__ == "TriangularBitMatrix":
        expected = np.triu(expected, 1)
    assert np.array_equal(np.asarray(counts), expected.astype(np.int32))
    n = bits.shape[0]
    slow = bits.astype(slow_peer)
    peer_slow, _ = best_seconds(1, lambda: slow[:slow_rows] @ slow)
    peer_slow *= n / slow_rows
    name = np.dtype(slow_peer).name
    scope = "whole" if slow_rows == n else f"{slow_rows} rows x {n // slow_rows}"
    line(f"{label} vs {name} ({scope})", ours, peer_slow, f"NumPy {name} @", 50)
    line(f"{label} vs float64", ours, peer_float, "NumPy f64 @ ", 10)
    print(f"  words counted {words / ours / 1e9:.2f} G/s; streaming popcount of sum {peak / 1e9:.2f} G words/s")


def bit_products(n=4096):
    print(f"-- bit products, n = {n}")
    peak = popcount_rate()
    bit_case("TriangularBitMatrix C @ C", q.sprinkle(q.MinkowskiDiamond(2), n, 11), triangle_words(n), peak, np.bool_, n)
    bit_case("DenseBitMatrix D @ D", q.DenseBitMatrix.random(n, 0.3, 5), n * n * (n // 64), peak, np.uint8,
             n if FULL else 512)


def main():
    print(f"BLAS: {blas_kernels()}; our threads: {q.get_num_threads()}; load average {os.getloadavg()[0]:.1f}")
    if os.environ.get("OPENBLAS_CORETYPE") or os.environ.get("OPENBLAS_L2_SIZE"):
        print("  (OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE set: NumPy's figures are not its own)")
    if "--structured" in sys.argv:
        structured_products()
    else:
        float_products()
        structured_products()
        int32_products()
        bit_products()
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
