"""q.sum and q.norm against NumPy's x.sum() and np.linalg.norm(x), in one run.

Dense rows: one per element type and reduction, each operand holding as many elements as
`GiB` of float64 (1 by default), filled with the same values on both sides (NumPy's peer of the
complex half-precision class is complex64). Structured rows: the classes read in their own
layouts (packed triangles, diagonals, bits) and views (transposed, scaled, a window), at n with
n x n float64 near `GiB`, against NumPy on the dense equivalent (bool for the bit matrices).

Ours runs on 1 thread and on the pool's threads, NumPy on one (its sum and, for the norm, its
BLAS dot held to one thread through threadpoolctl), in alternating rounds over operands held at
once. Times are the best of 3 rounds; a ratio is NumPy's time over ours. Targets: >= 1.0x on one thread, >= 4x on the pool's threads (8 by default).
The last line times a plain parallel read of the float64 operand (NumPy's own sum on as many
row slices at once) beside our sum: the machine's streaming rate bounds every row.

    python bench/reductions.py [GiB] [threads]   (defaults 1 and the pool's size)
"""
import gc
import math
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import _quorvane as q
from bench_common import best_seconds, blas_kernels
from threadpoolctl import threadpool_limits

GIB = 1 << 30
COLS = 8192
RUNS = 3
ONE_THREAD_TARGET, MANY_THREADS_TARGET = 1.0, 4.0

DENSE = [  # (name, class, NumPy dtype, fill value)
    ("float64", q.FloatMatrix, np.float64, 1.5),
    ("float32", q.Float32Matrix, np.float32, 1.5),
    ("float16", q.Float16Matrix, np.float16, 1.5),
    ("complex128", q.ComplexFloat64Matrix, np.complex128, 1.5 - 0.5j),
    ("complex64", q.ComplexFloat32Matrix, np.complex64, 1.5 - 0.5j),
    ("complex half", q.ComplexFloat16Matrix, np.complex64, 1.5 - 0.5j),
    ("int64", q.Int64Matrix, np.int64, 3),
    ("int32", q.IntegerMatrix, np.int32, 3),
    ("int16", q.Int16Matrix, np.int16, 3),
    ("int8", q.Int8Matrix, np.int8, 3),
    ("uint64", q.UInt64Matrix, np.uint64, 3),
    ("uint32", q.UInt32Matrix, np.uint32, 3),
    ("uint16", q.UInt16Matrix, np.uint16, 3),
    ("uint8", q.UInt8Matrix, np.uint8, 3),
]

REDUCTIONS = [("sum", q.sum, lambda x: x.sum()), ("norm", q.norm, np.linalg.norm)]


def row(label, peer, ours_one, ours_many, threads):
    one, many = peer / ours_one, peer / ours_many
    met = "met" if one >= ONE_THREAD_TARGET and many >= MANY_THREADS_TARGET else "NOT MET"
    print(f"{label:34} {peer:8.3f} {ours_one:10.3f} {one:6.2f} {ours_many:11.3f} {many:6.2f}  {met}")


def compare(label, ours_of, peer_of, threads):
    """ours_of() and peer_of() build the operands; both are held while each reduction is timed
    in alternating rounds (NumPy, ours on 1 thread, ours on `threads`), so that a change of the
    machine's load falls on both sides, and the best round of each is kept."""
    x, m = peer_of(), ours_of()
    for what, ours, peer in REDUCTIONS:
        best = [float("inf")] * 3
        for _ in range(RUNS):
            with threadpool_limits(1):
                best[0] = min(best[0], best_seconds(1, lambda: peer(x))[0])
            q.set_num_threads(1)
            best[1] = min(best[1], best_seconds(1, lambda: ours(m))[0])
            q.set_num_threads(threads)
            best[2] = min(best[2], best_seconds(1, lambda: ours(m))[0])
        row(f"{label} {what}", *best, threads)
    del x, m
    gc.collect()


def dense(cls, rows, cols, value):
    m = cls(rows, cols)
    m.fill(value)
    return m


def touched(m, value, step):
    """m with every `step`-th element of each stored row set to `value`, so that every page of
    its storage is written and real (an untouched page reads as the one shared zero page, from
    cache); the rest stays zero (setting all n^2 / 2 elements one call at a time would take
    minutes). No kernel branches on the value of an element in range, zero included."""
    n = m.rows()
    for i in range(n):
        for j in range(i, n, step):
            m.set(i, j, value)
    return m


def structured(gib, threads):
    n = int(math.sqrt(gib * GIB / 8))
    print(f"-- structured, n = {n}: NumPy on the dense n x n equivalent (a packed triangle holds half "
          f"the elements); triangles hold every 256th (float64) or 512th (int32) value set, the rest zero")
    upper = np.triu(np.ones((n, n), dtype=bool))
    triangle = touched(q.TriangularFloatMatrix(n, True), 1.5, 256)

    def antisymmetric_peer():
        x = np.where(upper, 1.5, -1.5)
        np.fill_diagonal(x, 0.0)
        return x

    def diagonal():
        d = q.DiagonalMatrix(n)
        for i in range(n):
            d.set_diagonal(i, 1.5)
        return d

    def scaled():
        m = dense(q.FloatMatrix, n, n, 1.5)
        m.set_scalar(2.0)
        return m

    cases = [
        ("TriangularFloatMatrix", lambda: triangle, lambda: np.where(upper, 1.5, 0.0)),
        ("TriangularIntegerMatrix", lambda: touched(q.TriangularIntegerMatrix(n, True), 3, 512),
         lambda: np.where(upper, 3, 0).astype(np.int32)),
        ("SymmetricMatrix", lambda: q.SymmetricMatrix.from_triangular(triangle), lambda: np.full((n, n), 1.5)),
        ("AntiSymmetricMatrix", lambda: q.AntiSymmetricMatrix.from_triangular(triangle), antisymmetric_peer),
        ("DiagonalMatrix", diagonal, lambda: np.diag(np.full(n, 1.5))),
        ("FloatMatrix.T", lambda: dense(q.FloatMatrix, n, n, 1.5).T, lambda: np.full((n, n), 1.5).T),
        ("FloatMatrix, scalar 2", scaled, lambda: np.full((n, n), 3.0)),
        ("FloatMatrix window", lambda: dense(q.FloatMatrix, n, n, 1.5)[1:n - 1, 2:n - 1],
         lambda: np.full((n, n), 1.5)[1:n - 1, 2:n - 1]),
        ("DenseBitMatrix", lambda: q.DenseBitMatrix.random(n, n, 0.5, 1), lambda: np.ones((n, n), dtype=bool)),
        ("TriangularBitMatrix", lambda: q.TriangularBitMatrix.random(n, 0.5, 1), lambda: upper),
    ]
    for label, ours_of, peer_of in cases:
        compare(label, ours_of, peer_of, threads)


def streaming_read(rows, threads):
    """Our float64 sum beside the machine's plain parallel read of the same bytes: NumPy's
    x.sum() on `threads` row slices at once from a thread pool (NumPy leaves the interpreter
    lock in its loops), and on one; alternating rounds, best of each."""
    x = np.full((rows, COLS), 1.5)
    slices = np.array_split(x, threads)
    m = dense(q.FloatMatrix, rows, COLS, 1.5)
    best = [float("inf")] * 4
    with threadpool_limits(1), ThreadPoolExecutor(threads) as pool:
        for _ in range(RUNS):
            best[0] = min(best[0], best_seconds(1, lambda: x.sum())[0])
            best[1] = min(best[1], best_seconds(1, lambda: sum(pool.map(np.sum, slices)))[0])
            q.set_num_threads(threads)
            best[2] = min(best[2], best_seconds(1, lambda: q.sum(m))[0])
            q.set_num_threads(1)
            best[3] = min(best[3], best_seconds(1, lambda: q.sum(m))[0])
    q.set_num_threads(threads)
    del x, slices, m
    gc.collect()
    one, parallel, ours, ours_one = best
    gigabytes = rows * COLS * 8 / 1e9
    print(f"-- streaming read of {gigabytes:.2f} GB of float64:")
    print(f"   NumPy sum, 1 thread: {one:.3f} s ({gigabytes / one:.1f} GB/s); on {threads} threads' slices at once: "
          f"{parallel:.3f} s ({gigabytes / parallel:.1f} GB/s, {one / parallel:.2f}x its one thread)")
    print(f"   ours, 1 thread: {ours_one:.3f} s ({gigabytes / ours_one:.1f} GB/s); {threads} threads: {ours:.3f} s "
          f"({gigabytes / ours:.1f} GB/s, {one / ours:.2f}x NumPy's one thread)")


def main(gib, threads):
    rows = int(gib * GIB) // (8 * COLS)
    q.set_memory_threshold(1 << 50)
    print(f"{rows} x {COLS} dense operands ({gib} GiB as float64); load average {os.getloadavg()[0]:.1f}; "
          f"NumPy BLAS: {blas_kernels()}")
    print(f"targets: >= {ONE_THREAD_TARGET}x NumPy on 1 thread, >= {MANY_THREADS_TARGET}x on {threads}")
    print(f"{'case':34} {'numpy s':>8} {'ours 1t s':>10} {'ratio':>6} {f'ours {threads}t s':>11} {'ratio':>6}  target")
    for name, cls, dtype, value in DENSE:
        compare(name, lambda: dense(cls, rows, COLS, value), lambda: np.full((rows, COLS), value, dtype), threads)
    structured(gib, threads)
    streaming_read(rows, threads)
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0,
         int(sys.argv[2]) if len(sys.argv) > 2 else q.get_num_threads())
