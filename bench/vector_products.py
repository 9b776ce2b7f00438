"""Vector products against NumPy on the same values, in one run.

- float64 dot of two n-vectors: ours (pool) against numpy.dot (its BLAS dot).
- bit dot of n bits: ours (AND + popcount over words) against np.count_nonzero(a & b) on bool
  arrays, and np.bitwise_count of the packed bytes.
- exact int32 @ of n elements (one sequential checked pass) against np.dot of int64 copies,
  the copy included.
- outer products of two m-vectors, bool and float64, against np.outer.

Targets: dot >= 0.9x numpy.dot; bit dot >= 20x count_nonzero; bool outer >= 10x and float64
outer >= 1.0x np.outer. The results must agree. Figures are the best of several runs.

    python bench/vector_products.py [n] [m]   (defaults 10**8 and 10**4; two float64 vectors
    of n elements take 1.6 GB)
"""
import os
import sys
import tempfile
import warnings

import numpy as np

import _quorvane as q
from bench_common import best_seconds, blas_kernels

RUNS = 5


def row(label, ours, peer, target=None):
    ratio = peer / ours
    note = "" if target is None else f"  (target {target}x: {'met' if ratio >= target else 'NOT met'})"
    print(f"{label:34} {ours * 1e3:9.2f} ms  {peer * 1e3:9.2f} ms  {ratio:6.2f}x{note}")


def check(same, what):
    if not same:
        sys.exit(f"MISMATCH: {what}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10**8
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 10**4
    print(f"{os.cpu_count()} CPUs, {q.get_num_threads()} workers, load average {os.getloadavg()[0]:.1f} at start; "
          f"NumPy {np.__version__} ({blas_kernels()})")
    print(f"n = {n:,}, m = {m:,}")
    print(f"{'':34} {'ours':>12}  {'NumPy':>12}  {'ratio':>7}")
    rng = np.random.default_rng(1)

    x, y = rng.standard_normal(n), rng.standard_normal(n)
    a, b = q.FloatVector(x), q.FloatVector(y)
    ours, got = best_seconds(RUNS, lambda: a.dot(b))
    peer, want = best_seconds(RUNS, lambda: np.dot(x, y))
    check(abs(got - want) <= 1e-9 * np.sqrt(n) * (abs(want) + 1), f"dot {got} against {want}")
    row("float64 dot", ours, peer, 0.9)
    del a, b, x, y

    bits_x, bits_y = rng.random(n) < 0.5, rng.random(n) < 0.5
    a, b = bit_vector(bits_x), bit_vector(bits_y)
    ours, got = best_seconds(RUNS, lambda: a @ b)
    peer, want = best_seconds(RUNS, lambda: int(np.count_nonzero(bits_x & bits_y)))
    check(got == want, f"bit dot {got} against {want}")
    row("bit dot vs count_nonzero(a & b)", ours, peer, 20.0)
    packed_x, packed_y = np.packbits(bits_x), np.packbits(bits_y)
    peer, want = best_seconds(RUNS, lambda: int(np.bitwise_count(packed_x & packed_y).sum()))
    check(got == want, "packed count")
    row("bit dot vs bitwise_count(packed)", ours, peer)
    del a, b, bits_x, bits_y, packed_x, packed_y

    ints_x = rng.integers(-1000, 1000, n, dtype=np.int32)
    ints_y = rng.integers(-1000, 1000, n, dtype=np.int32)
    a, b = q.IntegerVector(ints_x), q.IntegerVector(ints_y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours, got = best_seconds(RUNS, lambda: a @ b)
    peer, want = best_seconds(RUNS, lambda: int(np.dot(ints_x.astype(np.int64), ints_y.astype(np.int64))))
    check(got == want, f"int32 dot {got} against {want}")
    row("int32 @ (exact) vs int64 np.dot", ours, peer)
    del a, b, ints_x, ints_y

    outer_x, outer_y = rng.random(m) < 0.5, rng.random(m) < 0.5
    a, b = bit_vector(outer_x), bit_vector(outer_y)
    ours, got = best_seconds(RUNS, lambda: a @ b.T)
    peer, want = best_seconds(RUNS, lambda: np.outer(outer_x, outer_y))
    check(np.array_equal(np.asarray(got), want), "bool outer")
    del got, want
    row("bool outer", ours, peer, 10.0)

    fx, fy = rng.standard_normal(m), rng.standard_normal(m)
    a, b = q.FloatVector(fx), q.FloatVector(fy)
    ours, got = best_seconds(RUNS, lambda: a @ b.T)
    peer, want = best_seconds(RUNS, lambda: np.outer(fx, fy))
    check(np.array_equal(np.asarray(got), want), "float64 outer")
    row("float64 outer", ours, peer, 1.0)
    print(f"load average {os.getloadavg()[0]:.1f} at end")


def bit_vector(bits):
    """A BitVector holding `bits`: the packed words written to a file and attached, then copied
    into memory (conjugate() is a copy with storage of its own, and real bits ignore the flag)."""
    with tempfile.TemporaryDirectory(prefix="vector-products-") as root:
        path = os.path.join(root, "bits")
        words = np.zeros(-(-len(bits) // 64) * 8, dtype=np.uint8)
        packed = np.packbits(bits, bitorder="little")
        words[:len(packed)] = packed
        words.tofile(path)
        attached = q.BitVector._from_storage(len(bits), path, 0, 0, 1, False)
        own = attached.conjugate()
        attached.close()
    own.set_conjugated(False)
    return own


if __name__ == "__main__":
    main()
