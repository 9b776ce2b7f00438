// The bounds of blas_packing.hpp, the blocked LU and Cholesky that keep within them, and the
// three routines of lapack_routines.hpp that choose between those and the library's own.
#include "blas_packing.hpp"

#include "blas.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>

#include "lapack_routines.hpp"

namespace quorvane::core::linalg::lapack {
namespace {

// Half of the 32 MiB thread buffer (blas_packing.hpp says why half).
constexpr uint64_t kFillableBufferBytes = (uint64_t{32} << 20) / 2;
// GEMM_Q: the deepest a packed column goes, in single-precision values (double: half as many).
constexpr uint64_t kDeepestPackedColumn = 768;
// The columns a rank-k update may add to a share in rounding it up to the kernel's unroll.
constexpr uint64_t kShareRounding = 64;
// What symv/hemv adds to each vector it keeps in the buffer: rounding the order up to 256, and 16.
constexpr uint64_t kSymvPadding = 272;

// The widest share (columns) a thread may pack at `column_bytes` a packed column.
uint64_t widest_share(uint64_t column_bytes) { return kFillableBufferBytes / column_bytes; }

// A packed column of the factorisations' updates: GEMM_Q deep, in bytes. Single and double
// precision come to the same (768 · 4 = 384 · 8).
uint64_t factorisation_column_bytes(bool complex) { return kDeepestPackedColumn * sizeof(float) * (complex ? 2 : 1); }

template <class C>
constexpr bool is_complex_type = !std::is_floating_point_v<C>;

// cblas takes a real scalar by value and a complex one by address.
template <class C>
auto blas_scalar(const C& v) {
    if constexpr (is_complex_type<C>) return static_cast<const void*>(&v);
    else return v;
}
template <class C>
const C kOne = C(1);
template <class C>
const C kMinusOne = C(-1);

// The library calls of the blocked forms, one set per type; lower triangles throughout.
template <class C>
struct Calls;

#define QUORVANE_BLOCKED_CALLS(C, R, p, rank_k)                                                                  \
    template <>                                                                                                  \
    struct Calls<C> {                                                                                            \
        static int getrf(int m, int n, C* a, int lda, int* ipiv) {                                               \
            return LAPACKE_##p##getrf_work(LAPACK_COL_MAJOR, m, n, lc(a), lda, ipiv);                            \
        }                                                                                                        \
        static int potrf(int n, C* a, int lda) { return LAPACKE_##p##potrf_work(LAPACK_COL_MAJOR, 'L', n, lc(a), lda); } \
        static int gesv(int n, int nrhs, C* a, int lda, int* ipiv, C* b, int ldb) {                              \
            return LAPACKE_##p##gesv_work(LAPACK_COL_MAJOR, n, nrhs, lc(a), lda, ipiv, lc(b), ldb);              \
        }                                                                                                        \
        static int getrs(int n, int nrhs, const C* a, int lda, const int* ipiv, C* b, int ldb) {                 \
            return LAPACKE_##p##getrs_work(LAPACK_COL_MAJOR, 'N', n, nrhs, lc(a), lda, ipiv, lc(b), ldb);        \
        }                                                                                                        \
        static void laswp(int n, C* a, int lda, int k1, int k2, const int* ipiv) {                               \
            LAPACKE_##p##laswp_work(LAPACK_COL_MAJOR, n, lc(a), lda, k1, k2, ipiv, 1);                           \
        }                                                                                                        \
        static void trsm(CBLAS_SIDE side, CBLAS_TRANSPOSE trans, CBLAS_DIAG diag, int m, int n, const C* a, int lda, \
                         C* b, int ldb) {                                                                        \
            cblas_##p##trsm(CblasColMajor, side, CblasLower, trans, diag, m, n, blas_scalar(kOne<C>), a, lda, b, ldb); \
        }                                                                                                        \
        /* c −= a · op(b) */                                                                                     \
        static void subtract_product(CBLAS_TRANSPOSE transb, int m, int n, int k, const C* a, int lda, const C* b,  \
                                     int ldb, C* c, int ldc) {                                                   \
            cblas_##p##gemm(CblasColMajor, CblasNoTrans, transb, m, n, k, blas_scalar(kMinusOne<C>), a, lda, b, ldb, \
                            blas_scalar(kOne<C>), c, ldc);                                                       \
        }                                                                                                        \
        /* The lower triangle of c −= a · aᴴ. */                                                                 \
        static void subtract_gram(int n, int k, const C* a, int lda, C* c, int ldc) {                            \
            cblas_##p##rank_k(CblasColMajor, CblasLower, CblasNoTrans, n, k, R(-1), a, lda, R(1), c, ldc);       \
        }                                                                                                        \
    };

QUORVANE_BLOCKED_CALLS(float, float, s, syrk)
QUORVANE_BLOCKED_CALLS(double, double, d, syrk)
QUORVANE_BLOCKED_CALLS(cfloat, float, c, herk)
QUORVANE_BLOCKED_CALLS(cdouble, double, z, herk)
#undef QUORVANE_BLOCKED_CALLS

int panel_width(uint64_t panel, int remaining) {
    return static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(panel, 1), static_cast<uint64_t>(remaining)));
}

template <class C>
int getrf_bounded(int m, int n, C* a, int lda, int* ipiv) {
    const int threads = blas_threads();
    if (lu_fits(static_cast<uint64_t>(m), static_cast<uint64_t>(n), threads, is_complex_type<C>))
        return Calls<C>::getrf(m, n, a, lda, ipiv);
    return getrf_blocked(m, n, a, lda, ipiv, lu_panel_limit(threads, is_complex_type<C>));
}

template <class C>
int potrf_bounded(int n, C* a, int lda) {
    const uint64_t panel = cholesky_panel_limit(blas_threads(), is_complex_type<C>);
    if (static_cast<uint64_t>(n) <= panel) return Calls<C>::potrf(n, a, lda);
    return potrf_blocked(n, a, lda, panel);
}

template <class C>
int gesv_bounded(int n, int nrhs, C* a, int lda, int* ipiv, C* b, int ldb) {
    const int threads = blas_threads();
    const auto order = static_cast<uint64_t>(n);
    if (lu_fits(order, order, threads, is_complex_type<C>)) return Calls<C>::gesv(n, nrhs, a, lda, ipiv, b, ldb);
    // gesv is getrf then getrs; the solve's TRSM blocks its columns and needs no bound.
    const int info = getrf_blocked(n, n, a, lda, ipiv, lu_panel_limit(threads, is_complex_type<C>));
    return info != 0 ? info : Calls<C>::getrs(n, nrhs, a, lda, ipiv, b, ldb);
}

}  // namespace

int blas_threads() { return std::max(1, openblas_get_num_threads()); }

uint64_t lu_panel_limit(int threads, bool complex) {
    if (threads <= 1) return std::numeric_limits<uint64_t>::max();
    // A share of a panel this wide is at most width/T + GEMM_Q columns.
    return (widest_share(factorisation_column_bytes(complex)) - kDeepestPackedColumn) * static_cast<uint64_t>(threads);
}

bool lu_fits(uint64_t m, uint64_t n, int threads, bool complex) {
    if (threads <= 1) return true;
    // Once no rows remain below a panel, one thread takes every column beyond the pivots, at
    // any thread count (blas_packing.hpp).
    const uint64_t beyond_pivots = n > m ? n - m : 0;
    const uint64_t share_limit = widest_share(factorisation_column_bytes(complex)) - kDeepestPackedColumn;
    return n <= lu_panel_limit(threads, complex) && beyond_pivots <= share_limit;
}

uint64_t cholesky_panel_limit(int threads, bool complex) {
    if (threads <= 1) return std::numeric_limits<uint64_t>::max();
    // The first share of an update of order n is n/√T columns.
    const double share = static_cast<double>(widest_share(factorisation_column_bytes(complex)) - kShareRounding);
    return static_cast<uint64_t>(std::floor(share * std::sqrt(static_cast<double>(threads))));
}

uint64_t tridiagonal_reduction_threads(uint64_t n, uint64_t element_bytes) {
    // T result vectors, each padded by up to 272 elements, and the calling thread's scratch
    // after them: (T + 2) padded vectors within the fillable half.
    const uint64_t vectors = kFillableBufferBytes / ((n + kSymvPadding) * std::max<uint64_t>(element_bytes, 1));
    return vectors > 3 ? vectors - 2 : 1;
}

// LAPACK's right-looking blocked LU, with the library's own LU on each panel: every panel's
// row swaps are applied to the columns either side, its rows of U solved for, and the trailing
// matrix updated by one product.
template <class C>
int getrf_blocked(int m, int n, C* a, int lda, int* ipiv, uint64_t panel) {
    using L = Calls<C>;
    const int k = std::min(m, n);
    const auto at = [&](int i, int j) { return a + i + static_cast<uint64_t>(j) * static_cast<uint64_t>(lda); };
    int info = 0;
    for (int j = 0; j < k;) {
        const int width = panel_width(panel, k - j);
        const int panel_info = L::getrf(m - j, width, at(j, j), lda, ipiv + j);
        if (panel_info < 0) return panel_info;
        // The first zero pivot is the one reported; the factorisation goes on, as LAPACK's does.
        if (panel_info > 0 && info == 0) info = panel_info + j;
        for (int i = j; i < j + width; ++i) ipiv[i] += j;
        const int next = j + width;
        if (j > 0) L::laswp(j, a, lda, j + 1, next, ipiv);
        if (next < n) {
            L::laswp(n - next, at(0, next), lda, j + 1, next, ipiv);
            L::trsm(CblasLeft, CblasNoTrans, CblasUnit, width, n - next, at(j, j), lda, at(j, next), lda);
            if (next < m)
                L::subtract_product(CblasNoTrans, m - next, n - next, width, at(next, j), lda, at(j, next), lda,
                                    at(next, next), lda);
        }
        j = next;
    }
    return info;
}

// The right-looking blocked Cholesky on the lower triangle. The trailing update goes a block
// column at a time: a rank-k update of the block on the diagonal, no wider than a panel, and a
// product for the rows below it.
template <class C>
int potrf_blocked(int n, C* a, int lda, uint64_t panel) {
    using L = Calls<C>;
    const auto at = [&](int i, int j) { return a + i + static_cast<uint64_t>(j) * static_cast<uint64_t>(lda); };
    for (int j = 0; j < n;) {
        const int width = panel_width(panel, n - j);
        const int panel_info = L::potrf(width, at(j, j), lda);
        if (panel_info != 0) return panel_info < 0 ? panel_info : panel_info + j;
        const int next = j + width, below = n - next;
        if (below > 0) {
            L::trsm(CblasRight, CblasConjTrans, CblasNonUnit, below, width, at(j, j), lda, at(next, j), lda);
            for (int c = next; c < n;) {
                const int block = panel_width(panel, n - c);
                L::subtract_gram(block, width, at(c, j), lda, at(c, c), lda);
                if (c + block < n)
                    L::subtract_product(CblasConjTrans, n - c - block, block, width, at(c + block, j), lda, at(c, j),
                                        lda, at(c + block, c), lda);
                c += block;
            }
        }
        j = next;
    }
    return 0;
}

#define QUORVANE_BOUNDED_ROUTINES(C)                                                                           \
    template int getrf_blocked<C>(int, int, C*, int, int*, uint64_t);                                          \
    template int potrf_blocked<C>(int, C*, int, uint64_t);                                                     \
    int getrf(int m, int n, C* a, int lda, int* ipiv) { return getrf_bounded(m, n, a, lda, ipiv); }            \
    int potrf(int n, C* a, int lda) { return potrf_bounded(n, a, lda); }                                        \
    int gesv(int n, int nrhs, C* a, int lda, int* ipiv, C* b, int ldb) {                                       \
        return gesv_bounded(n, nrhs, a, lda, ipiv, b, ldb);                                                    \
    }

QUORVANE_BOUNDED_ROUTINES(float)
QUORVANE_BOUNDED_ROUTINES(double)
QUORVANE_BOUNDED_ROUTINES(cfloat)
QUORVANE_BOUNDED_ROUTINES(cdouble)
#undef QUORVANE_BOUNDED_ROUTINES

}  // namespace quorvane::core::linalg::lapack
