"""Bit operators, the integer complement, inverse and determinant against NumPy, in one run.

- DenseBitMatrix ^ at 32768 x 32768 (128 MiB per operand) beside np.bitwise_xor on the very
  same words read from the operands' storage files as uint8 (target: at least 1.0x), and, for
  scale, np.bitwise_xor on bool arrays of the same shape (8x the bytes; --bool-rows N to run it
  on fewer rows when memory is short, 0 to skip).
- ~IntegerMatrix on 1 GiB beside np.invert on the same values (target: at least 1.0x);
  --complement-mib N for another size.
- inverse and determinant of an n = 1024 FloatMatrix beside np.linalg.inv and np.linalg.det
  (target: at least 0.8x).

Every result is checked against its peer. Figures are best of several runs; every side makes
a new result each run, as the operators do. Run with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE
unset for NumPy's own kernel choice.

    python bench/bitwise.py [--bits N] [--bool-rows N] [--complement-mib N] [--threads N]

`--threads N` runs both sides on N threads (OPENBLAS_NUM_THREADS for NumPy's BLAS,
set_num_threads for ours): on a loaded machine that compares the kernels rather than the
oversubscription.
"""
import os
import sys
import tempfile


def option(name, default):
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


THREADS = option("--threads", 0)
if THREADS:
    os.environ["OPENBLAS_NUM_THREADS"] = str(THREADS)  # before NumPy loads its BLAS

import numpy as np  # noqa: E402

import _quorvane as q  # noqa: E402
from bench_common import best_seconds, blas_kernels  # noqa: E402


BITS = option("--bits", 32768)
BOOL_ROWS = option("--bool-rows", BITS)
COMPLEMENT_MIB = option("--complement-mib", 1024)
RUNS = 5


def row(name, ours, peer, peer_name, target=None):
    ratio = peer / ours
    verdict = "" if target is None else f"  (target >= {target:.1f}x: {'met' if ratio >= target else 'MISSED'})"
    print(f"{name:<22} ours {ours * 1e3:8.1f} ms   {peer_name:<26} {peer * 1e3:8.1f} ms   "
          f"{ratio:5.2f}x{verdict}")


def bit_operands(n):
    """Two random n x n bit matrices in memory, and the same words as NumPy uint8 arrays."""
    words = []
    with tempfile.TemporaryDirectory(prefix="bitwise-") as root:
        threshold, storage_root = q.get_memory_threshold(), q.get_storage_root()
        q.set_storage_root(root)
        q.set_memory_threshold(0)
        try:
            for seed in (1, 2):
                in_file = q.DenseBitMatrix.random(n, n, 0.5, seed)
                words.append(np.fromfile(in_file.backing_file, dtype=np.uint8))
                in_file.close()
                del in_file
        finally:
            q.set_memory_threshold(threshold)
            q.set_storage_root(storage_root)
    return q.DenseBitMatrix.random(n, n, 0.5, 1), q.DenseBitMatrix.random(n, n, 0.5, 2), words


def xor_section():
    a, b, (wa, wb) = bit_operands(BITS)
    print(f"DenseBitMatrix {BITS} x {BITS}: {wa.nbytes / 2**20:.0f} MiB per operand")
    ours, result = best_seconds(RUNS, lambda: a ^ b)
    peer, expected = best_seconds(RUNS, lambda: np.bitwise_xor(wa, wb))
    if int(q.sum(result).real) != int(np.bitwise_count(expected).sum()):
        sys.exit("MISMATCH: a ^ b against NumPy's XOR of the same words")
    del result, expected
    row("a ^ b", ours, peer, "np.bitwise_xor uint8", 1.0)
    del wa, wb
    if BOOL_ROWS:
        rng = np.random.default_rng(3)
        x = rng.random((BOOL_ROWS, BITS)) < 0.5
        y = rng.random((BOOL_ROWS, BITS)) < 0.5
        bool_peer, _ = best_seconds(3, lambda: np.bitwise_xor(x, y))
        scale = BITS / BOOL_ROWS
        print(f"{'':22} NumPy on bool arrays ({BOOL_ROWS} rows, {x.nbytes / 2**20:.0f} MiB each): "
              f"{bool_peer * 1e3:.1f} ms, {bool_peer * scale * 1e3:.1f} ms scaled to {BITS} rows "
              f"({bool_peer * scale / ours:.1f}x ours)")


def complement_section():
    count = COMPLEMENT_MIB * 2**20 // 4
    cols = 16384
    values = np.random.default_rng(4).integers(-2**31, 2**31, (count // cols, cols), dtype=np.int32)
    m = q.IntegerMatrix(values)
    print(f"IntegerMatrix {values.shape[0]} x {cols}: {values.nbytes / 2**20:.0f} MiB, {q.get_num_threads()} threads")
    ours, result = best_seconds(RUNS, lambda: ~m)
    peer, expected = best_seconds(RUNS, lambda: np.invert(values))
    if not np.array_equal(np.asarray(result), expected):
        sys.exit("MISMATCH: ~IntegerMatrix against np.invert")
    row("~IntegerMatrix", ours, peer, "np.invert", 1.0)


def linalg_section(n=1024):
    # I + G/(2 sqrt(n)): eigenvalues within 1/2 of 1, so well conditioned and with a determinant
    # of order 1 rather than one past double's range.
    a = np.eye(n) + np.random.default_rng(5).standard_normal((n, n)) / (2 * np.sqrt(n))
    m = q.FloatMatrix(a)
    print(f"FloatMatrix n = {n}")
    ours, inverse = best_seconds(RUNS, lambda: m.inverse())
    peer, expected = best_seconds(RUNS, lambda: np.linalg.inv(a))
    if np.linalg.norm(np.asarray(inverse) - expected) > 1e-10 * np.linalg.norm(expected):
        sys.exit("MISMATCH: inverse against np.linalg.inv")
    row("inverse", ours, peer, "np.linalg.inv", 0.8)
    ours, det = best_seconds(RUNS, lambda: m.determinant())
    peer, expected_det = best_seconds(RUNS, lambda: np.linalg.det(a))
    if not np.isclose(det, expected_det, rtol=1e-8):
        sys.exit(f"MISMATCH: determinant {det} against np.linalg.det {expected_det}")
    row("determinant", ours, peer, "np.linalg.det", 0.8)


def main():
    if THREADS:
        q.set_num_threads(THREADS)
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at start; our threads "
          f"{q.get_num_threads()}; NumPy {np.__version__} ({blas_kernels()})")
    xor_section()
    complement_section()
    linalg_section()
    print(f"load average {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
