// eigvals_arnoldi: ARPACK's implicitly restarted Arnoldi (real d-routines for real inputs,
// complex z-routines for complex ones), "largest magnitude", with our own matrix-vector
// products, or the dense solver when k leaves ARPACK no room.
#include <arpack/arpack.h>
#include <pthread.h>
#include "blas.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "arnoldi_operator.hpp"
#include "column_major_load.hpp"
#include "logical_rows.hpp"
#include "lapack_routines.hpp"
#include "device_operands.hpp"
#include "solver_results.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/bit_count.hpp"
#include "quorvane/core/interruption.hpp"
#include "quorvane/core/solvers.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/parallel_for.hpp"

namespace quorvane {
namespace {

using core::linalg::detail::blas_extent;
using cdouble = std::complex<double>;

// Set on the thread that holds arpack_mutex. A solve started again on that thread (by a signal
// handler the interruption poll runs between two steps) would wait for its own lock forever,
// and could not share ARPACK's state with the solve it interrupts: it is refused instead.
thread_local bool t_holds_arpack = false;

std::mutex& arpack_mutex();

// A child made by fork() has only the thread that forked. A solve another thread held (the
// fork came while its signal handler let the interpreter lock go) never ends there, so the
// child makes the lock anew; the next solve's first step sets ARPACK's state afresh. A solve
// the forking thread holds itself (its own handler forked) goes on in the child and lets the
// lock go as usual.
void release_arpack_in_child() {
    if (!t_holds_arpack) new (&arpack_mutex()) std::mutex();
}

// ARPACK keeps its state in Fortran SAVE variables: one solve at a time in the process.
std::mutex& arpack_mutex() {
    // Never destroyed: the child's handler builds a fresh one in its place.
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

// Installed while the library loads, before any solve can be held, and once the lock exists, so
// that the handler never meets it half made.
[[maybe_unused]] const int g_arpack_fork_handler = [] {
    arpack_mutex();
    return ::pthread_atfork(nullptr, nullptr, &release_arpack_in_child);
}();

// A solve held by another thread is refused too, never waited for. Callers hold the host's
// interpreter lock for the whole solve, so the holder is a caller that let it go in the middle
// of its solve (its signal handler sleeps, or runs long enough to be switched out), and cannot
// take it back, and finish, while this thread waits here holding it.
class HoldingArpack {
public:
    HoldingArpack() {
        if (t_holds_arpack) throw std::runtime_error("eigvals_arnoldi cannot run inside itself");
        lock_ = std::unique_lock(arpack_mutex(), std::try_to_lock);
        if (!lock_.owns_lock()) throw std::runtime_error("eigvals_arnoldi is in use on another thread");
        t_holds_arpack = true;
    }
    ~HoldingArpack() { t_holds_arpack = false; }
    HoldingArpack(const HoldingArpack&) = delete;
    HoldingArpack& operator=(const HoldingArpack&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

using core::linalg::MatVec;

// --- bit matrices, straight from the words ----------------------------------------------------

// Calls f(c) for each set bit of view row r, c in view columns (storage orientation), of a
// bit matrix or bit triangle described by `v`.
template <class F>
void for_each_bit(const StorageView& v, const MatrixBase& m, uint64_t r, F f) {
    const auto* words = static_cast<const uint64_t*>(v.base);
    if (v.layout == StorageLayout::BitTriangle) {
        // Bits of the row's words on or below the diagonal or past the last column are no elements.
        const uint64_t first_block = core::triangular_bits::first_word(r);
        const uint64_t count = v.row_starts[r + 1] - v.row_starts[r];
        for (uint64_t w = 0; w < count; ++w) {
            uint64_t bits = words[v.row_starts[r] + w];
            if (w == 0) bits &= core::triangular_bits::first_word_mask(r);
            if (w + 1 == count) bits &= core::last_word_mask(m.base_rows());
            for (; bits != 0; bits &= bits - 1) f((first_block + w) * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
        }
        return;
    }
    // Stored rows lie one stride apart whichever way the view is turned.
    const uint64_t stride = static_cast<uint64_t>(std::max(v.row_stride, v.col_stride)) / 64;
    const uint64_t* row = words + (r + m.row_offset()) * stride;
    const uint64_t c0 = m.col_offset(), c1 = c0 + m.logical_cols();
    for (uint64_t w = c0 / 64; w * 64 < c1; ++w) {
        const uint64_t first = w * 64;
        uint64_t bits = row[w];
        if (c0 > first) bits &= ~uint64_t{0} << (c0 - first);
        if (c1 < first + 64) bits &= (uint64_t{1} << (c1 - first)) - 1;
        for (; bits != 0; bits &= bits - 1) f(first + static_cast<uint64_t>(std::countr_zero(bits)) - c0);
    }
}

// Stored rows are the view's rows; a transposed object multiplies by their transpose. The view
// keeps the words pinned for as long as the operator lives.
MatVec<double> bit_matvec(const MatrixBase& m, uint64_t n) {
    const double value = m.get_scalar().real();
    const bool transposed = m.is_transposed();
    auto view = std::make_shared<const StorageView>(core::elementwise::describe_storage(m));
    return [view, &m, n, value, transposed](const double* x, double* y) {
        if (transposed) {
            std::fill(y, y + n, 0.0);
            for (uint64_t r = 0; r < n; ++r) for_each_bit(*view, m, r, [&](uint64_t c) { y[c] += x[r]; });
        } else {
            for (uint64_t r = 0; r < n; ++r) {
                double sum = 0.0;
                for_each_bit(*view, m, r, [&](uint64_t c) { sum += x[c]; });
                y[r] = sum;
            }
        }
        for (uint64_t i = 0; i < n; ++i) y[i] *= value;
    };
}

// --- dense storage through gemv, everything else through one column-major copy ---------------

void gemv(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, int m, int n, double alpha, const double* a, int lda,
          const double* x, double* y) {
    cblas_dgemv(order, trans, m, n, alpha, a, lda, x, 1, 0.0, y, 1);
}
void gemv(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, int m, int n, cdouble alpha, const cdouble* a, int lda,
          const cdouble* x, cdouble* y) {
    const cdouble beta = 0.0;
    cblas_zgemv(order, trans, m, n, &alpha, a, lda, x, 1, &beta, y, 1);
}

// y = alpha·op(A)·x for the n × n op(A), in blocks of y on the pool, each block a one-thread
// gemv. OpenBLAS's own threads split a product into fixed shares and wait for the slowest, which
// on a busy machine costs more than the product itself, hundreds of times per solve; the pool's
// workers claim blocks as they come free.
template <class C>
void pooled_gemv(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, int n, C alpha, const C* a, int lda, const C* x, C* y) {
    constexpr int kBlock = 32;
    const bool rows = trans == CblasNoTrans;  // a block of y is a block of A's rows, else of its columns
    const bool strided = rows == (order == CblasRowMajor);
    ParallelFor(0, static_cast<size_t>((n + kBlock - 1) / kBlock), [=](size_t b) {
        const int first = static_cast<int>(b) * kBlock, count = std::min(kBlock, n - first);
        const C* block = a + (strided ? static_cast<ptrdiff_t>(first) * lda : first);
        gemv(order, trans, rows ? count : n, rows ? n : count, alpha, block, lda, x, y + first);
    });
}

constexpr const char* kArnoldi = "eigvals_arnoldi";

// ARPACK cannot take NaN or infinity: they are refused before the operator is made, and after
// the memory of its copy is taken where it makes one.
template <class C>
MatVec<C> make_matvec(const MatrixBase& a, uint64_t n) {
    const int extent = blas_extent(n);
    const bool bits = std::is_same_v<C, double> && a.get_data_type() == DataType::Bit;
    // BLAS has no flag for a conjugated, untransposed complex operand: that one is copied.
    const bool gemv_reads_storage = a.get_matrix_type() == MatrixType::Dense &&
                                    a.get_data_type() == element_data_type_v<C> &&
                                    !(core::linalg::detail::is_complex_v<C> && a.is_conjugated() && !a.is_transposed());
    if (!bits && !gemv_reads_storage) {
        auto copy = std::make_shared<core::linalg::Work<C>>(core::linalg::load_work<C>(a, kArnoldi));
        return [copy, extent](const C* x, C* y) {
            pooled_gemv(CblasColMajor, CblasNoTrans, extent, C(1), copy->data.data(), copy->ld, x, y);
        };
    }
    core::linalg::require_finite(a, core::linalg::Part::All, kArnoldi);
    if constexpr (std::is_same_v<C, double>) {
        if (bits) return bit_matvec(a, n);
    }
    auto view = std::make_shared<core::PinnedOperand>(core::operand(a));
    const auto& op = view->operand;
    const CBLAS_TRANSPOSE trans = !op.transposed ? CblasNoTrans : (op.conjugated ? CblasConjTrans : CblasTrans);
    C alpha;
    if constexpr (core::linalg::detail::is_complex_v<C>) alpha = op.conjugated ? std::conj(op.scalar) : op.scalar;
    else alpha = op.scalar.real();
    const int ld = blas_extent(op.row_stride);
    return [view, trans, alpha, extent, ld](const C* x, C* y) {
        pooled_gemv(CblasRowMajor, trans, extent, alpha, static_cast<const C*>(view->operand.data), ld, x, y);
    };
}

// --- ARPACK ------------------------------------------------------------------------------------

// A fixed start vector, so that a call gives the same values every time (ARPACK's own random
// start carries a seed over from the previous call).
template <class C>
std::vector<C> start_vector(uint64_t n) {
    std::mt19937_64 engine(0x51ab1e5eedULL);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<C> v(n);
    for (auto& x : v) {
        if constexpr (core::linalg::detail::is_complex_v<C>) x = C(uniform(engine), uniform(engine));
        else x = uniform(engine);
    }
    return v;
}

// Where the Arnoldi process breaks down (the Krylov space is invariant before it has m vectors),
// ARPACK goes on from a random vector, drawn by dlarnv / zlarnv from a seed it keeps from one
// solve to the next: the values of such a solve would depend on every solve before it. ARPACK's
// two draws are linked to quorvane_arpack_dlarnv_ / quorvane_arpack_zlarnv_ below
// (scripts/arpack_blas_names.cmake), which draw from this seed instead, reset as each solve
// starts. Only touched under the ARPACK lock.
int restart_seed[4];

void reset_restart_seed() {
    // LAPACK's rule: each part in 0..4095, the last odd. ARPACK's own first seed.
    const int first[4] = {1, 3, 5, 7};
    std::copy(first, first + 4, restart_seed);
}

[[noreturn]] void not_converged(int converged, int32_t k) {
    throw std::runtime_error("eigvals_arnoldi: only " + std::to_string(converged) + " of " + std::to_string(k) +
                             " eigenvalues converged");
}

void check_arpack(int info, const char* routine, int converged, int32_t k) {
    if (info == 1) not_converged(converged, k);
    if (info != 0) throw std::runtime_error(std::string("eigvals_arnoldi: ") + routine + " failed with code " + std::to_string(info));
}

struct ArpackSizes {
    int n, nev, ncv, max_iterations, lworkl;
};

// ARPACK counts in int: the order and its three work vectors (3n), and workl of 3·m² + 6·m
// (real) or 3·m² + 5·m (complex) elements. Checked before the m basis vectors are allocated.
ArpackSizes arpack_sizes(uint64_t n, int32_t k, int32_t m, bool complex) {
    using core::linalg::detail::lapack_count;
    const int order = blas_extent(n);
    lapack_count(3 * n, "eigvals_arnoldi: ARPACK's work vectors");
    const uint64_t ncv = static_cast<uint64_t>(m);
    const int lworkl = lapack_count(core::linalg::detail::quadratic_count(ncv, 3, complex ? 5 : 6, 0),
                                    "eigvals_arnoldi: with m = " + std::to_string(m) + ", ARPACK's work array");
    return {order, k, m, std::max(300, order), lworkl};
}

std::vector<cdouble> arpack_values(const MatVec<double>& apply, ArpackSizes s, double tol) {
    reset_restart_seed();
    std::vector<double> resid = start_vector<double>(s.n), v(static_cast<size_t>(s.n) * s.ncv), workd(3 * static_cast<size_t>(s.n));
    const int lworkl = s.lworkl;
    std::vector<double> workl(lworkl);
    int iparam[11] = {1, 0, s.max_iterations, 1, 0, 0, 1, 0, 0, 0, 0};
    int ipntr[14] = {};
    int ido = 0, info = 1;
    for (;;) {
        dnaupd_c(&ido, "I", s.n, "LM", s.nev, tol, resid.data(), s.ncv, v.data(), s.n, iparam, ipntr, workd.data(),
                 workl.data(), lworkl, &info);
        if (ido != -1 && ido != 1) break;
        apply(workd.data() + ipntr[0] - 1, workd.data() + ipntr[1] - 1);
        core::interruption_point();
    }
    check_arpack(info, "dnaupd", iparam[4], s.nev);
    std::vector<int> select(s.ncv);
    std::vector<double> dr(s.nev + 1), di(s.nev + 1), z(static_cast<size_t>(s.n) * (s.nev + 1)), workev(3 * s.ncv);
    dneupd_c(0, "A", select.data(), dr.data(), di.data(), z.data(), s.n, 0.0, 0.0, workev.data(), "I", s.n, "LM",
             s.nev, tol, resid.data(), s.ncv, v.data(), s.n, iparam, ipntr, workd.data(), workl.data(), lworkl, &info);
    check_arpack(info, "dneupd", iparam[4], s.nev);
    const int converged = std::min(iparam[4], s.nev + 1);
    std::vector<cdouble> values(converged);
    for (int j = 0; j < converged; ++j) values[j] = cdouble(dr[j], di[j]);
    return values;
}

std::vector<cdouble> arpack_values(const MatVec<cdouble>& apply, ArpackSizes s, double tol) {
    reset_restart_seed();
    using z_t = double _Complex;
    auto zp = [](cdouble* p) { return reinterpret_cast<z_t*>(p); };
    std::vector<cdouble> resid = start_vector<cdouble>(s.n), v(static_cast<size_t>(s.n) * s.ncv),
                         workd(3 * static_cast<size_t>(s.n));
    const int lworkl = s.lworkl;
    std::vector<cdouble> workl(lworkl);
    std::vector<double> rwork(s.ncv);
    int iparam[11] = {1, 0, s.max_iterations, 1, 0, 0, 1, 0, 0, 0, 0};
    int ipntr[14] = {};
    int ido = 0, info = 1;
    for (;;) {
        znaupd_c(&ido, "I", s.n, "LM", s.nev, tol, zp(resid.data()), s.ncv, zp(v.data()), s.n, iparam, ipntr,
                 zp(workd.data()), zp(workl.data()), lworkl, rwork.data(), &info);
        if (ido != -1 && ido != 1) break;
        apply(workd.data() + ipntr[0] - 1, workd.data() + ipntr[1] - 1);
        core::interruption_point();
    }
    check_arpack(info, "znaupd", iparam[4], s.nev);
    std::vector<int> select(s.ncv);
    std::vector<cdouble> d(s.nev + 1), z(static_cast<size_t>(s.n) * s.nev), workev(2 * s.ncv);
    const z_t sigma = 0;
    zneupd_c(0, "A", select.data(), zp(d.data()), zp(z.data()), s.n, sigma, zp(workev.data()), "I", s.n, "LM", s.nev,
             tol, zp(resid.data()), s.ncv, zp(v.data()), s.n, iparam, ipntr, zp(workd.data()), zp(workl.data()), lworkl,
             rwork.data(), &info);
    check_arpack(info, "zneupd", iparam[4], s.nev);
    d.resize(std::min(iparam[4], s.nev));
    return d;
}

template <class C>
std::vector<cdouble> dense_values(const MatrixBase& a, uint64_t n) {
    const int order = blas_extent(n);
    core::linalg::Work<C> work = core::linalg::allocate_work<C>(a, kArnoldi);
    std::vector<cdouble> values(n);
    core::linalg::fill_work(work, a, core::linalg::Part::All, kArnoldi);
    const int info = core::linalg::lapack::geev(order, work.data.data(), work.ld, values.data(), nullptr, 1);
    core::linalg::lapack::check_arguments(info, "geev");
    if (info > 0) throw std::runtime_error("eigvals_arnoldi: the eigenvalue algorithm did not converge");
    return values;
}

// Descending magnitude; equal magnitudes (a conjugate pair) with the larger imaginary part first.
void keep_largest(std::vector<cdouble>& values, int32_t k) {
    std::stable_sort(values.begin(), values.end(), [](cdouble x, cdouble y) {
        const double ax = std::abs(x), ay = std::abs(y);
        return ax != ay ? ax > ay : x.imag() > y.imag();
    });
    if (values.size() < static_cast<size_t>(k)) not_converged(static_cast<int>(values.size()), k);
    values.resize(static_cast<size_t>(k));
}

}  // namespace

// ARPACK's calls of dlarnv and zlarnv (Fortran's convention: every argument by address). Its own
// seed is left as it is.
extern "C" void quorvane_arpack_dlarnv_(const int* idist, int* /*arpack_seed*/, const int* n, double* x) {
    LAPACKE_dlarnv_work(*idist, restart_seed, *n, x);
}
extern "C" void quorvane_arpack_zlarnv_(const int* idist, int* /*arpack_seed*/, const int* n, lapack_complex_double* x) {
    LAPACKE_zlarnv_work(*idist, restart_seed, *n, x);
}

namespace core::linalg {
MatVec<double> real_operator(const MatrixBase& a) { return make_matvec<double>(a, a.rows()); }
MatVec<std::complex<double>> complex_operator(const MatrixBase& a) { return make_matvec<cdouble>(a, a.rows()); }
}  // namespace core::linalg

VectorResult eigvals_arnoldi(const MatrixBase& a, int32_t k, int32_t m, double tol, const std::string& hint) {
    if (a.rows() != a.cols()) throw std::invalid_argument("eigvals_arnoldi requires a square matrix");
    const uint64_t n = a.rows();
    if (k < 1 || static_cast<uint64_t>(k) > n) throw std::invalid_argument("k must satisfy 1 <= k <= n");
    if (!std::isfinite(tol) || tol < 0) throw std::invalid_argument("tol must be finite and >= 0");
    const bool iterative = static_cast<uint64_t>(k) + 2 <= n;
    if (iterative && (m < k + 2 || static_cast<uint64_t>(m) > n))
        throw std::invalid_argument("m must satisfy k + 2 <= m <= n");
    core::linalg::detail::require_lapack_outside_pool_task("eigvals_arnoldi");
    const bool complex_input = find_element_info(a.get_data_type())->kind == ElementKind::Complex;
    const ArpackSizes sizes = iterative ? arpack_sizes(n, k, m, complex_input) : ArpackSizes{};

    std::vector<cdouble> values;
    if (!iterative) {
        values = complex_input ? dense_values<cdouble>(a, n) : dense_values<double>(a, n);
    } else {
        const HoldingArpack arpack;
        // OpenBLAS runs on this thread alone: ARPACK's steps are level-1 and level-2 calls on a
        // few vectors of length n, too thin to share, and the products between them are split on
        // the pool (pooled_gemv), each block a one-thread gemv; OpenBLAS's threads beside the
        // pool's would make the solve many times slower. A count a signal handler sets between
        // two steps resizes the pool at once and reaches OpenBLAS when the solve ends.
        const core::ThreadPool::BlasThreadCap one_blas_thread(1);
        values = complex_input ? arpack_values(core::linalg::complex_operator(a), sizes, tol)
                               : arpack_values(core::linalg::real_operator(a), sizes, tol);
    }
    keep_largest(values, k);
    return core::linalg::vector_from(values.data(), values.size(), hint);
}

}  // namespace quorvane
