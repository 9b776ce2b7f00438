"""NumPy import and export against NumPy's own copy of the same array, in one run.

Ours: FloatMatrix(a) (import into new matrix storage) and FloatMatrix.__array__ (export into a
new array). The peer: np.array(a, copy=True) for a C-ordered array and np.ascontiguousarray for
a Fortran-ordered one, each also producing a new C-ordered copy in fresh memory. Both sides pay
for touching new pages; the figure is GiB copied per second, best of a few runs.

Targets: import and export of a C-ordered 1 GiB float64 array at least 0.8x NumPy's copy on one
thread and faster with more; Fortran-ordered imports through tiles, near NumPy's own transpose.

np.asarray of a 1 GiB SymmetricMatrix and TriangularFloatMatrix (the generic export, on the calling
thread alone with the lock held): at least 0.8x np.copy of the dense equivalent (`--structured`
runs only these).

__array__ of transposed, scaled, offset and conjugated views (on the calling thread alone with the
lock held): at least 0.8x NumPy making the same values (`--views` runs only these).

    python bench/numpy_io.py [GiB]   (default 1)
"""
import gc
import sys
import time

import numpy as np

import _quorvane as q

RUNS = 3
GIB = 1 << 30
ALL_THREADS = q.get_num_threads()


def best_seconds(body, clock=time.perf_counter):
    best = float("inf")
    for _ in range(RUNS):
        gc.collect()
        start = clock()
        result = body()
        best = min(best, clock() - start)
        del result
    return best


def thread_counts():
    counts, n = [], 1
    while n < ALL_THREADS:
        counts.append(n)
        n *= 2
    return counts + [ALL_THREADS]


def main():
    gib = float(sys.argv[1]) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else 1.0
    cols = 8192
    rows = int(gib * GIB) // (8 * cols)
    size_gib = rows * cols * 8 / GIB
    a = np.arange(rows * cols, dtype=np.float64).reshape(rows, cols)
    f = np.asfortranarray(a)
    print(f"{rows} x {cols} float64 ({size_gib:.2f} GiB), {ALL_THREADS} threads available")

    peer_c = best_seconds(lambda: np.array(a, copy=True))
    peer_f = best_seconds(lambda: np.ascontiguousarray(f))
    print(f"NumPy np.array(a, copy=True)      {size_gib / peer_c:6.2f} GiB/s")
    print(f"NumPy np.ascontiguousarray(F)     {size_gib / peer_f:6.2f} GiB/s")

    m = q.FloatMatrix(a)
    assert np.array_equal(m.__array__(), a) and np.array_equal(q.FloatMatrix(f).__array__(), a)
    print(f"{'threads':>8} {'import C':>18} {'export C':>18} {'import F':>18}   (GiB/s, ratio to NumPy)")
    try:
        for n in thread_counts():
            q.set_num_threads(n)
            figures = [
                (best_seconds(lambda: q.FloatMatrix(a)), peer_c),
                (best_seconds(lambda: m.__array__()), peer_c),
                (best_seconds(lambda: q.FloatMatrix(f)), peer_f),
            ]
            cells = [f"{size_gib / ours:6.2f} ({peer / ours:5.2f}x)" for ours, peer in figures]
            print(f"{n:>8} " + " ".join(f"{c:>18}" for c in cells))
    finally:
        q.set_num_threads(0)


def conversions(elements=1 << 26):
    """Imports next to the NumPy conversion of the same size: a float16 array copied as raw halves
    (one thread, lock held) next to an np.array copy, and a bool array packed into bit words next
    to np.packbits (NumPy's own packing, one thread). The bool pack runs on the pool without the
    lock from 1 MiB, so it is timed on 1, 2, 4 ... threads (target: at least 1.0x on one)."""
    rows = elements // 4096
    halves = np.arange(rows * 4096, dtype=np.float16).reshape(rows, 4096)
    flags = (np.arange(rows * 4096) % 3 == 0).reshape(rows, 4096)
    assert np.array_equal(np.asarray(q.asarray(flags[:64])), flags[:64])
    packbits = best_seconds(lambda: np.packbits(flags, axis=1, bitorder="little"))
    figures = [("Float16Matrix(a)", best_seconds(lambda: q.Float16Matrix(halves)),
                best_seconds(lambda: np.array(halves, copy=True)), "np.array copy")]
    try:
        for n in thread_counts():
            q.set_num_threads(n)
            figures.append((f"asarray(bool) x{n}", best_seconds(lambda: q.asarray(flags)), packbits, "np.packbits"))
    finally:
        q.set_num_threads(0)
    print(f"{rows} x 4096 elements")
    for name, ours, peer, peer_name in figures:
        print(f"{name:<18} {ours * 1e3:8.1f} ms   {peer_name:<14} {peer * 1e3:8.1f} ms   ratio {peer / ours:5.2f}x")


def view_exports(n=3000):
    """__array__ of views that are not the plain stored window, next to NumPy making the same
    values: a transposed view and np.ascontiguousarray(a.T), a scaled one and a * 2.0, a window
    with offsets and np.array(a[1:, 1:]), a conjugated complex one and np.conj(z). These copy on
    the calling thread alone with the lock held, so they are timed on one thread and on all of
    them to show that the pool's size changes nothing (target: at least 0.8x)."""
    rng = np.random.default_rng(3)
    a = rng.standard_normal((n, n))
    z = a + 1j * rng.standard_normal((n, n))
    transposed = q.FloatMatrix(a)
    transposed.set_transposed(True)
    scaled = q.FloatMatrix(a)
    scaled.set_scalar(2.0)
    window = q.FloatMatrix(a)[1:, 1:]
    conjugated = q.ComplexFloat64Matrix(z)
    conjugated.set_conjugated(True)
    assert np.array_equal(transposed.__array__(), a.T) and np.array_equal(scaled.__array__(), a * 2.0)
    assert np.array_equal(window.__array__(), a[1:, 1:]) and np.array_equal(conjugated.__array__(), np.conj(z))
    cases = [
        ("transposed.__array__", transposed, lambda: np.ascontiguousarray(a.T), "ascontiguousarray(a.T)"),
        ("scaled.__array__", scaled, lambda: a * 2.0, "a * 2.0"),
        ("window.__array__", window, lambda: np.array(a[1:, 1:]), "np.array(a[1:, 1:])"),
        ("conjugated.__array__", conjugated, lambda: np.conj(z), "np.conj(z) complex128"),
    ]
    peers = {name: best_seconds(peer) for name, _, peer, _ in cases}
    print(f"{n} x {n} float64 (complex128 for the conjugated) views")
    try:
        for threads in sorted({1, ALL_THREADS}):
            q.set_num_threads(threads)
            for name, matrix, _, peer_name in cases:
                ours = best_seconds(lambda: matrix.__array__())
                print(f"x{threads:<2} {name:<22} {ours * 1e3:8.1f} ms   {peer_name:<22} {peers[name] * 1e3:8.1f} ms   "
                      f"ratio {peers[name] / ours:5.2f}x")
    finally:
        q.set_num_threads(0)


def vector_io(n=10 ** 8):
    """Vectors keep the lock and one thread: FloatVector(a) and v.__array__() next to
    np.array(a, copy=True) (targets: at least 0.8x) and np.asarray(v) (a buffer, no copy). The
    rank-1 float32 widening and bool packing that the addition operand shares with asarray run
    next to a.astype(np.float64) and np.packbits; the bool packing alone runs on the pool without
    the lock (from 1 MiB), on all threads here."""
    a = np.arange(n, dtype=np.float64)
    v = q.FloatVector(a)
    assert np.array_equal(v.__array__(), a) and np.shares_memory(np.asarray(v), np.asarray(v))
    singles = a.astype(np.float32)
    flags = np.arange(n) % 3 == 0
    widened = q.asarray(singles)
    assert type(widened) is q.FloatVector and np.array_equal(np.asarray(widened), singles.astype(np.float64))
    del widened
    scaled = q.FloatVector(a)
    scaled.set_scalar(2.0)
    assert np.array_equal(scaled.__array__(), a * 2.0)
    peer = best_seconds(lambda: np.array(a, copy=True))
    figures = [
        ("FloatVector(a)", best_seconds(lambda: q.FloatVector(a)), peer, "np.array copy"),
        ("v.__array__()", best_seconds(lambda: v.__array__()), peer, "np.array copy"),
        ("np.asarray(v)", best_seconds(lambda: np.asarray(v)), peer, "np.array copy"),
        ("scaled.__array__()", best_seconds(lambda: scaled.__array__()), best_seconds(lambda: a * 2.0), "a * 2.0"),
        ("asarray(float32)", best_seconds(lambda: q.asarray(singles)),
         best_seconds(lambda: singles.astype(np.float64)), "astype(float64)"),
        ("asarray(bool)", best_seconds(lambda: q.asarray(flags)),
         best_seconds(lambda: np.packbits(flags, bitorder="little")), "np.packbits"),
    ]
    print(f"{n} elements per vector (one thread, lock held, but the bool packing)")
    for name, ours, peer_seconds, peer_name in figures:
        print(f"{name:<18} {ours * 1e3:9.3f} ms   {peer_name:<16} {peer_seconds * 1e3:8.1f} ms   "
              f"ratio {peer_seconds / ours:9.2f}x")


def structured_exports(gib=1.0):
    """np.asarray of a SymmetricMatrix and an upper TriangularFloatMatrix of `gib` GiB logical
    float64 values, next to np.copy of the dense equivalent (new memory on both sides). The
    generic export copies on the calling thread alone with the lock held, so the pool's size
    changes nothing. Target: at least 0.8x np.copy. The symmetric values are one constant (made
    by one lazy pass); the triangle has a value set on every stored page, so both read storage
    that is in memory."""
    n = int((gib * GIB / 8) ** 0.5)
    symmetric = (q.SymmetricMatrix(n) + 1.5).eval()
    triangle = q.TriangularFloatMatrix(n, True)
    for i in range(n):
        for j in range(i, n, 512):
            triangle.set(i, j, 1.0 + j)
    dense = np.full((n, n), 1.5)
    assert np.array_equal(np.asarray(symmetric), dense)
    print(f"{n} x {n} float64 logical ({n * n * 8 / GIB:.2f} GiB), np.asarray next to np.copy of the dense array")
    print(f"{'np.copy':>10} {'SymmetricMatrix':>26} {'TriangularFloatMatrix':>26}   (CPU time of the calling thread)")
    peer = best_seconds(lambda: np.copy(dense), time.thread_time)
    cells = []
    for matrix in (symmetric, triangle):
        ours = best_seconds(lambda: np.asarray(matrix), time.thread_time)
        target = " ok" if peer / ours >= 0.8 else " BELOW"
        cells.append(f"{ours * 1e3:7.0f} ms {peer / ours:5.2f}x{target:>6}")
    print(f"{peer * 1e3:7.0f} ms " + " ".join(f"{c:>26}" for c in cells))


if __name__ == "__main__":
    if "--structured" in sys.argv:
        structured_exports()
        sys.exit()
    if "--views" in sys.argv:
        view_exports()
        sys.exit()
    main()
    conversions()
    view_exports()
    vector_io()
    structured_exports()
