#pragma once
// Keeping OpenBLAS's threaded factorisations inside their packing buffers.
//
// Every BLAS thread packs its operands into one buffer of fixed size, allocated once per thread.
// The threaded GEMM, TRSM and TRMM block their columns so that a block always fits. Two threaded
// drivers do not: the LU (getrf), and the symmetric rank-k update on the lower triangle
// (syrk/herk) that the Cholesky (potrf) runs on. Each packs its thread's whole share of the
// trailing columns, as deep as the update, and past the buffer's end it writes over whatever lies
// there: a crash, or another thread's buffer and a wrong result. One thread takes the serial
// drivers, which block.
//
// The rank-2k update (syr2k/her2k) of the tridiagonal reduction in syevd/heevd/heevr is split
// another way: each thread runs the serial driver on its own columns, blocked to fit. That driver
// can still pack up to GEMM_P columns past its block, which overruns only when the update is
// nearly GEMM_Q deep (a lower dsyr2k of 22,000 × 384 at two threads dies); LAPACK makes the
// reduction's updates kTridiagonalBlock deep. The same reduction's symmetric matrix-vector
// products (symv/hemv) do fill one buffer by the thread count, though: the calling thread's
// holds one result vector of the order per thread, then its own scratch, about (T + 1) vectors
// in all (zhemv of order 32,000 at 64 threads dies); the reduction runs on as many threads as
// leave that within half the buffer (tridiagonal_reduction_threads).
//
// So before such a call we bound the widest share it can hand a thread, from the drivers' own
// partitions, and compare it with the buffer. The numbers are OpenBLAS's (0.3 series):
// - the buffer: 32 << BUFFERSIZE bytes, and scipy-openblas32 is built with BUFFERSIZE=20, so 32 MiB.
//   Half of it is ours to fill: the rest covers the A-panel the thread keeps in front of it,
//   alignment, rounding of shares to the kernels' unroll, and a build with a smaller buffer.
// - the depth of a packed column: GEMM_Q elements, at most 768 single and 384 double-precision
//   values on any x86-64 kernel the library may pick (param.h: Dunnington; SkylakeX, Cooperlake
//   and Sapphire Rapids pack 384 doubles), so 3 KiB a column for real and 6 KiB for complex types.
//   A rank-k update shallower than GEMM_Q still places the second half of a share GEMM_Q deep
//   past the first.
// - the shares: the LU's calling thread takes about 1/T of the trailing columns, but never more
//   than the pivot columns still to come, and the other T − 1 threads split the rest. Where rows
//   run short below a panel they are handed out first, and the thread that takes the last of
//   them takes every column left; below a wide matrix's last panel no row is left at all, so one
//   thread packs all the columns − rows columns beyond the pivots, however many threads there
//   are. No share passes max(columns/T + GEMM_Q, columns − rows). The lower rank-k update gives
//   its first thread the columns that hold 1/T of the triangle's area, columns/√T.
// Past the bound, the LU and the Cholesky run blocked (getrf_blocked, potrf_blocked): panels as
// wide as the library's own factorisation stays within bounds for, and the large updates through
// TRSM, GEMM and, for the Cholesky, rank-k updates on blocks no wider than a panel.
#include <cstdint>

namespace quorvane::core::linalg::lapack {

// The BLAS's thread count now: the budget every threaded driver splits its work by.
int blas_threads();

// The widest panel (columns) the library's own factorisation takes at `threads` threads: a
// matrix of at most that order (Cholesky), or with at most that many columns and not too much
// wider than tall (LU: lu_fits), goes to the library whole; any other is factorised blocked with
// panels of that width. Unbounded (UINT64_MAX) at one thread.
uint64_t lu_panel_limit(int threads, bool complex);
uint64_t cholesky_panel_limit(int threads, bool complex);
bool lu_fits(uint64_t m, uint64_t n, int threads, bool complex);

// The most BLAS threads the tridiagonal reduction (syevd, heevd, heevr) of order n takes for
// elements of `element_bytes` bytes (at least 1).
uint64_t tridiagonal_reduction_threads(uint64_t n, uint64_t element_bytes);

// The depth of the tridiagonal reduction's rank-2k updates: LAPACK's block size for xSYTRD and
// xHETRD (ilaenv). Far shallower than GEMM_Q, which is why they need no bound.
inline constexpr uint64_t kTridiagonalBlock = 32;

// Blocked forms over the library's own factorisation on panels `panel` columns wide, with the
// LAPACK calling convention (column-major, 1-based pivots, info as the library's). Defined for
// float, double and both complex types.
template <class C>
int getrf_blocked(int m, int n, C* a, int lda, int* ipiv, uint64_t panel);
template <class C>
int potrf_blocked(int n, C* a, int lda, uint64_t panel);

}  // namespace quorvane::core::linalg::lapack
