// The bounds that keep OpenBLAS's threaded LU and Cholesky inside their packing buffers, and the
// blocked LU and Cholesky that take over past them: same pivots, same values within rounding,
// same info as the library's own factorisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/blas.hpp"
#include "core/blas_packing.hpp"
#include "core/lapack_routines.hpp"
#include "quorvane/core/thread_pool.hpp"

using namespace quorvane::core::linalg;

extern "C" int scipy_ilaenv_(const int* ispec, const char* name, const char* opts, const int* n1, const int* n2,
                             const int* n3, const int* n4, std::size_t name_length, std::size_t opts_length);

namespace {

constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

TEST(BlasPacking, RouteForOrderAndThreads) {
    struct Case {
        const char* what;
        int threads;
        bool complex;
        uint64_t order;
        bool lu_blocked, cholesky_blocked;
    };
    // Orders the unguarded library crashed at on a SkylakeX kernel (LU from 21,500 and Cholesky
    // from 16,500 at two threads, Cholesky at 22,000 on four) must take the blocked form; common
    // orders keep the library's own.
    const Case cases[] = {
        {"one thread never bounds", 1, false, 1u << 20, false, false},
        {"one thread never bounds, complex", 1, true, 1u << 20, false, false},
        {"4096 at 8 threads", 8, false, 4096, false, false},
        {"4096 at 2 threads", 2, false, 4096, false, false},
        {"LU crash order at 2 threads", 2, false, 21500, true, true},
        {"Cholesky crash order at 2 threads", 2, false, 16500, true, true},
        {"22,000 at 3 threads", 3, false, 22000, true, true},
        {"22,000 at 4 threads", 4, false, 22000, true, true},
        {"22,000 at 8 threads", 8, false, 22000, false, true},
        {"complex packs twice as deep", 2, true, 5000, true, true},
        {"complex 4096 at 8 threads", 8, true, 4096, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.order > lapack::lu_panel_limit(c.threads, c.complex), c.lu_blocked) << c.what;
        EXPECT_EQ(c.order > lapack::cholesky_panel_limit(c.threads, c.complex), c.cholesky_blocked) << c.what;
    }
    EXPECT_EQ(lapack::lu_panel_limit(1, true), kUnbounded);
    // A wide LU: below its last panel no row is left, and one thread packs all n − m columns
    // beyond the pivots, at any thread count. The library's own getrf killed the process at the
    // wide shapes marked (float64 on SkylakeX from 768 × 11,600, float32 768 × 24,000; complex on
    // Nehalem); none of them may reach it at 2, 3, 4 or 8 threads.
    struct Shape {
        const char* what;
        uint64_t m, n;
        bool complex, fits_from_two_threads;
    };
    const Shape shapes[] = {
        {"float64 768 x 11,600 (crashed)", 768, 11600, false, false},
        {"float64 4,096 x 18,000 (crashed)", 4096, 18000, false, false},
        {"float64 6,144 x 18,772 (crashed)", 6144, 18772, false, false},
        {"float32 768 x 24,000 (crashed)", 768, 24000, false, false},
        {"complex128 512 x 9,000 (crashed)", 512, 9000, true, false},
        {"complex64 1,024 x 9,400 (crashed)", 1024, 9400, true, false},
        {"real, n - m at the bound", 768, 768 + 4693, false, true},
        {"real, n - m past the bound", 768, 768 + 4694, false, false},
        {"complex, n - m at the bound", 512, 512 + 1962, true, true},
        {"complex, n - m past the bound", 512, 512 + 1963, true, false},
        {"real, one row", 1, 4694, false, true},
        {"real square at the 2-thread bound", 9386, 9386, false, true},
        {"real tall", 20000, 9386, false, true},
    };
    for (const Shape& s : shapes)
        for (int threads : {2, 3, 4, 8}) {
            // The square bound grows with the thread count; the bound on n − m does not.
            const bool square_part_fits = s.n <= lapack::lu_panel_limit(threads, s.complex);
            EXPECT_EQ(lapack::lu_fits(s.m, s.n, threads, s.complex), s.fits_from_two_threads && square_part_fits)
                << s.what << " at " << threads << " threads";
            EXPECT_TRUE(lapack::lu_fits(s.m, s.n, 1, s.complex)) << s.what;
        }
    EXPECT_FALSE(lapack::lu_fits(9387, 9387, 2, false));
    EXPECT_TRUE(lapack::lu_fits(1, uint64_t{1} << 30, 1, true));
    // More threads, smaller shares: the bound never falls as the thread count grows.
    for (int t = 2; t < 64; ++t)
        for (bool complex : {false, true}) {
            EXPECT_LE(lapack::lu_panel_limit(t, complex), lapack::lu_panel_limit(t + 1, complex)) << t;
            EXPECT_LE(lapack::cholesky_panel_limit(t, complex), lapack::cholesky_panel_limit(t + 1, complex)) << t;
        }
}

// The reduction's symv/hemv keeps (T + 2) vectors of the order, padded, in the calling thread's
// buffer: the library's own zhemv of order 32,000 died at 64 threads (31,500 finished).
TEST(BlasPacking, TridiagonalReductionThreads) {
    struct Case {
        uint64_t order, element_bytes, threads;
    };
    const Case cases[] = {
        {15615, 16, 64}, {15616, 16, 63}, {31500, 16, 31}, {32000, 16, 30}, {31503, 8, 64}, {31504, 8, 63},
        {63278, 4, 64},  {63279, 4, 63},  {1000, 16, 822},  {uint64_t{1} << 31, 16, 1},
    };
    for (const Case& c : cases) {
        const uint64_t threads = lapack::tridiagonal_reduction_threads(c.order, c.element_bytes);
        EXPECT_EQ(threads, c.threads) << c.order << " x " << c.element_bytes << " bytes";
        if (threads > 1) {
            EXPECT_LE((threads + 2) * (c.order + 272) * c.element_bytes, uint64_t{16} << 20);
        }
    }
}

// The tridiagonal reduction's rank-2k updates go unbounded because its rank-2k updates are this shallow: the
// library must not ask for deeper ones.
TEST(BlasPacking, TridiagonalBlockIsTheLibrarys) {
    for (const char* routine : {"SSYTRD", "DSYTRD", "CHETRD", "ZHETRD"}) {
        const int block_size = 1, order = 100000, unused = -1;
        const int nb = scipy_ilaenv_(&block_size, routine, "L", &order, &unused, &unused, &unused, 6, 1);
        EXPECT_GE(nb, 1) << routine;
        EXPECT_LE(static_cast<uint64_t>(nb), lapack::kTridiagonalBlock) << routine;
    }
}

template <class C>
C draw(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    if constexpr (std::is_floating_point_v<C>) return static_cast<C>(u(rng));
    else return C(static_cast<typename C::value_type>(u(rng)), static_cast<typename C::value_type>(u(rng)));
}

template <class C>
C conjugate(C v) {
    if constexpr (std::is_floating_point_v<C>) return v;
    else return std::conj(v);
}

template <class C>
double tolerance() {
    return std::is_same_v<C, float> || std::is_same_v<C, std::complex<float>> ? 1e-4 : 1e-12;
}

// The largest difference, relative to the largest magnitude of `b`.
template <class C>
double largest_difference(const std::vector<C>& a, const std::vector<C>& b) {
    double d = 0, scale = 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, static_cast<double>(std::abs(a[i] - b[i])));
        scale = std::max(scale, static_cast<double>(std::abs(b[i])));
    }
    return d / scale;
}

template <class C>
class BlockedFactorisation : public ::testing::Test {};
using LapackTypes = ::testing::Types<float, double, std::complex<float>, std::complex<double>>;
TYPED_TEST_SUITE(BlockedFactorisation, LapackTypes);

TYPED_TEST(BlockedFactorisation, LuMatchesTheLibrarys) {
    using C = TypeParam;
    struct Case {
        int m, n;
        uint64_t panel;
        int zero_column;  // -1: none; otherwise a column made zero, so U is singular there
    };
    const Case cases[] = {
        {200, 200, 32, -1}, {40, 40, 1, -1},   {200, 200, 1000, -1}, {201, 150, 24, -1},
        {150, 201, 24, -1}, {200, 200, 32, 70}, {200, 200, 32, 0},
    };
    for (const Case& c : cases) {
        std::mt19937_64 rng(static_cast<uint64_t>(c.m * 1000 + c.n));
        std::vector<C> a(static_cast<std::size_t>(c.m) * c.n);
        for (C& v : a) v = draw<C>(rng);
        if (c.zero_column >= 0)
            std::fill(a.begin() + c.zero_column * c.m, a.begin() + (c.zero_column + 1) * c.m, C(0));
        std::vector<C> library = a, blocked = a;
        const int k = std::min(c.m, c.n);
        std::vector<int> library_pivots(k), blocked_pivots(k);
        const int library_info = lapack::getrf(c.m, c.n, library.data(), c.m, library_pivots.data());
        const int blocked_info = lapack::getrf_blocked(c.m, c.n, blocked.data(), c.m, blocked_pivots.data(), c.panel);
        const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n) + " panel " + std::to_string(c.panel);
        EXPECT_EQ(blocked_info, library_info) << what;
        EXPECT_EQ(blocked_info > 0, c.zero_column >= 0) << what;
        EXPECT_EQ(blocked_pivots, library_pivots) << what;
        EXPECT_LT(largest_difference(blocked, library), tolerance<C>()) << what;
    }
}

TYPED_TEST(BlockedFactorisation, CholeskyMatchesTheLibrarys) {
    using C = TypeParam;
    const int n = 200;
    for (const bool definite : {true, false}) {
        for (const uint64_t panel : {uint64_t{32}, uint64_t{7}, uint64_t{199}, uint64_t{1000}}) {
            // G·Gᴴ + n·I is positive definite; making one diagonal entry very negative stops the
            // factorisation there, inside the fourth panel of 32.
            std::mt19937_64 rng(panel);
            std::vector<C> g(static_cast<std::size_t>(n) * n), a(g.size());
            for (C& v : g) v = draw<C>(rng);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    C sum(0);
                    for (int l = 0; l < n; ++l) sum += g[i + l * n] * conjugate(g[j + l * n]);
                    a[i + j * n] = sum + (i == j ? C(n) : C(0));
                }
            if (!definite) a[100 + 100 * n] = C(-1e6);
            std::vector<C> library = a, blocked = a;
            const int library_info = lapack::potrf(n, library.data(), n);
            const int blocked_info = lapack::potrf_blocked(n, blocked.data(), n, panel);
            const std::string what = (definite ? "definite, panel " : "indefinite, panel ") + std::to_string(panel);
            EXPECT_EQ(blocked_info, library_info) << what;
            EXPECT_EQ(blocked_info, definite ? 0 : 101) << what;
            if (!definite) continue;
            // The strict upper triangle is left as it was.
            EXPECT_LT(largest_difference(blocked, library), tolerance<C>()) << what;
        }
    }
}

// A solve past the LU's bound at two threads goes blocked (getrf, then getrs) and solves.
TEST(BlasPacking, SolvePastTheBoundAtTwoThreads) {
    using quorvane::core::ThreadPool;
    ThreadPool::set_num_threads(2);
    ASSERT_EQ(lapack::blas_threads(), 2);
    const int n = static_cast<int>(lapack::lu_panel_limit(2, false)) + 97;
    std::mt19937_64 rng(7);
    std::vector<double> a(static_cast<std::size_t>(n) * n), x(n), b(n, 0.0);
    for (double& v : a) v = draw<double>(rng) / n;
    for (int i = 0; i < n; ++i) a[i + static_cast<std::size_t>(i) * n] += (i % 2 ? 1.0 : -1.0);
    for (double& v : x) v = draw<double>(rng);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) b[i] += a[i + static_cast<std::size_t>(j) * n] * x[j];
    std::vector<int> pivots(n);
    const int info = lapack::gesv(n, 1, a.data(), n, pivots.data(), b.data(), n);
    ThreadPool::set_num_threads(0);
    EXPECT_EQ(info, 0);
    EXPECT_LT(largest_difference(b, x), 1e-9);
}

}  // namespace
