// Dense linear algebra through the DenseMatrix members (checks, new result storage, compute
// device, BLAS / LAPACK kernels) against a direct OpenBLAS / LAPACKE call on the same data.
//
// The peer is given its strongest footing: its result (and LAPACK's working copy) goes into
// buffers allocated and touched before its clock starts, fresh for every run, so it pays no
// page faults while ours pays for making a new matrix, as a caller of the member does. The
// LAPACK peers still copy their input inside the clock, since LAPACK overwrites it (as NumPy
// and SciPy do). NumPy's own `@`, `inv` and SciPy's `eigh(driver="evd")` are set beside these
// figures in the same run by bench/numpy_peers.py.
//
// Prints seconds (best of several interleaved runs) and speed = peer time / our time;
// targets: products >= 0.9, inverse and eigh >= 0.8.
#include "core/blas.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "quorvane/core/thread_pool.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/dense_vector.hpp"

using quorvane::DenseMatrix;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `make` and stops the clock before its result (whatever it returns) is released.
template <class F>
double seconds(F&& make) {
    const auto t0 = Clock::now();
    [[maybe_unused]] auto result = make();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return s;
}

// Times peer(prepared) where prepared = prepare() is made before the clock starts.
template <class Prepare, class Peer>
double prepared_seconds(Prepare&& prepare, Peer&& peer) {
    auto prepared = prepare();
    return seconds([&] {
        peer(prepared);
        return 0;
    });
}

// Best time of each side over `runs` interleaved rounds, after one warm-up of each.
template <class Ours, class Prepare, class Peer>
void compare(const char* name, int runs, Ours&& ours, Prepare&& prepare, Peer&& peer) {
    seconds(ours);
    prepared_seconds(prepare, peer);
    double best_ours = 1e300, best_peer = 1e300;
    for (int r = 0; r < runs; ++r) {
        best_ours = std::min(best_ours, seconds(ours));
        best_peer = std::min(best_peer, prepared_seconds(prepare, peer));
    }
    std::printf("%-26s ours %8.4f s  peer %8.4f s  speed %.2f\n", name, best_ours, best_peer, best_peer / best_ours);
}

template <class T>
std::vector<T> random_values(uint64_t n, bool symmetric, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<T> m(n * n);
    for (auto& x : m) x = static_cast<T>(u(rng));
    if (symmetric)
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < i; ++j) m[j * n + i] = m[i * n + j];
    else
        for (uint64_t i = 0; i < n; ++i) m[i * n + i] += static_cast<T>(n);  // well conditioned
    return m;
}

template <class T>
std::unique_ptr<DenseMatrix<T>> matrix_of(const std::vector<T>& values, uint64_t n) {
    auto m = std::make_unique<DenseMatrix<T>>(n, n);
    m->ensure_unique();
    std::memcpy(m->data(), values.data(), values.size() * sizeof(T));
    return m;
}

// A new buffer whose pages are already faulted in.
template <class T>
std::unique_ptr<T[]> touched(uint64_t count) {
    std::unique_ptr<T[]> buffer(new T[count]);
    std::memset(buffer.get(), 0, count * sizeof(T));
    return buffer;
}

template <class T>
void bench_product(const char* name, uint64_t n) {
    const auto a_values = random_values<T>(n, false, 1), b_values = random_values<T>(n, false, 2);
    const auto a = matrix_of(a_values, n), b = matrix_of(b_values, n);
    const auto bn = static_cast<blasint>(n);
    compare(
        name, 5, [&] { return a->multiply(*b, ""); }, [&] { return touched<T>(n * n); },
        [&](std::unique_ptr<T[]>& c) {
            if constexpr (std::is_same_v<T, double>)
                cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bn, bn, bn, 1.0, a_values.data(), bn,
                            b_values.data(), bn, 0.0, c.get(), bn);
            else
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bn, bn, bn, 1.0f, a_values.data(), bn,
                            b_values.data(), bn, 0.0f, c.get(), bn);
        });
}

void bench_inverse(uint64_t n) {
    const auto values = random_values<double>(n, false, 3);
    const auto a = matrix_of(values, n);
    const auto ln = static_cast<lapack_int>(n);
    compare(
        "inverse f64 n=1024", 5, [&] { return a->inverse(""); },
        [&] { return std::make_pair(touched<double>(n * n), touched<lapack_int>(n)); },
        [&](auto& buffers) {
            double* work = buffers.first.get();
            std::copy(values.begin(), values.end(), work);
            LAPACKE_dgetrf(LAPACK_COL_MAJOR, ln, ln, work, ln, buffers.second.get());
            LAPACKE_dgetri(LAPACK_COL_MAJOR, ln, work, ln, buffers.second.get());
        });
}

void bench_eigh(uint64_t n) {
    const auto values = random_values<double>(n, true, 4);
    const auto a = matrix_of(values, n);
    const auto ln = static_cast<lapack_int>(n);
    compare(
        "eigh f64 n=1024", 3, [&] { return a->eigh("", ""); },
        [&] { return std::make_pair(touched<double>(n * n), touched<double>(n)); },
        [&](auto& buffers) {
            double* work = buffers.first.get();
            std::copy(values.begin(), values.end(), work);
            LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', ln, work, ln, buffers.second.get());
        });
}

}  // namespace

// An optional argument sets the worker count (and so BLAS's threads); all workers by default.
int main(int argc, char** argv) {
    if (argc > 1) quorvane::core::ThreadPool::set_num_threads(std::strtoull(argv[1], nullptr, 10));
    std::printf("OpenBLAS %s, %d threads\n", openblas_get_corename(), openblas_get_num_threads());
    bench_product<double>("multiply f64 n=1024", 1024);
    bench_product<double>("multiply f64 n=2048", 2048);
    bench_product<float>("multiply f32 n=1024", 1024);
    bench_product<float>("multiply f32 n=2048", 2048);
    bench_inverse(1024);
    bench_eigh(1024);
    return 0;
}
