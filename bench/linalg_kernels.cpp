// Our linear-algebra kernels against a direct OpenBLAS / LAPACKE call on the same data.
// Prints seconds (best of several runs, interleaved) and speed = peer time / our time;
// targets: products >= 0.9, inverse and eigh >= 0.8.
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "quorvane/core/linalg_kernels.hpp"

using namespace quorvane;
using namespace quorvane::core::linalg;

namespace {

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best time of each side over `runs` interleaved rounds, after one warm-up of each.
void compare(const char* name, int runs, const std::function<void()>& ours, const std::function<void()>& peer) {
    ours();
    peer();
    double best_ours = 1e300, best_peer = 1e300;
    for (int r = 0; r < runs; ++r) {
        best_ours = std::min(best_ours, seconds(ours));
        best_peer = std::min(best_peer, seconds(peer));
    }
    std::printf("%-26s ours %8.4f s  peer %8.4f s  speed %.2f\n", name, best_ours, best_peer, best_peer / best_ours);
}

template <class T>
std::vector<T> random_matrix(uint64_t n, bool symmetric, unsigned seed) {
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

template <class T> constexpr DataType dtype_of();
template <> constexpr DataType dtype_of<float>() { return DataType::Float32; }
template <> constexpr DataType dtype_of<double>() { return DataType::Float64; }

template <class T>
MatrixOperand plain(const std::vector<T>& m, uint64_t n) {
    return MatrixOperand::from_storage(m.data(), dtype_of<T>(), n, n, n, 0, 0, false, false, 1.0);
}
template <class T>
MatrixOutput into(std::vector<T>& m, uint64_t n) {
    return MatrixOutput{dtype_of<T>(), n, n, [&m, n] { return MatrixTarget{m.data(), n, false}; }};
}

template <class T>
void bench_gemm(const char* name, uint64_t n) {
    const auto a = random_matrix<T>(n, false, 1), b = random_matrix<T>(n, false, 2);
    std::vector<T> c_ours(n * n), c_peer(n * n);
    const auto bn = static_cast<blasint>(n);
    compare(name, 5, [&] { gemm(plain(a, n), plain(b, n), into(c_ours, n)); },
            [&] {
                if constexpr (std::is_same_v<T, double>)
                    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bn, bn, bn, 1.0, a.data(), bn, b.data(), bn,
                                0.0, c_peer.data(), bn);
                else
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bn, bn, bn, 1.0f, a.data(), bn, b.data(),
                                bn, 0.0f, c_peer.data(), bn);
            });
}

void bench_inverse(uint64_t n) {
    const auto a = random_matrix<double>(n, false, 3);
    std::vector<double> ours(n * n), work;
    std::vector<lapack_int> pivots(n);
    const auto ln = static_cast<lapack_int>(n);
    compare("inverse f64 n=1024", 5, [&] { inverse(plain(a, n), into(ours, n)); },
            [&] {
                work = a;  // LAPACK overwrites its input
                LAPACKE_dgetrf(LAPACK_COL_MAJOR, ln, ln, work.data(), ln, pivots.data());
                LAPACKE_dgetri(LAPACK_COL_MAJOR, ln, work.data(), ln, pivots.data());
            });
}

void bench_eigh(uint64_t n) {
    const auto a = random_matrix<double>(n, true, 4);
    std::vector<double> vectors(n * n), values(n), work, w(n);
    const auto ln = static_cast<lapack_int>(n);
    VectorOutput values_out{DataType::Float64, n, [&] { return static_cast<void*>(values.data()); }};
    compare("eigh f64 n=1024", 3, [&] { eigh(plain(a, n), values_out, into(vectors, n), 'L'); },
            [&] {
                work = a;
                LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', ln, work.data(), ln, w.data());
            });
}

}  // namespace

int main() {
    std::printf("OpenBLAS threads: %d\n", openblas_get_num_threads());
    bench_gemm<double>("gemm f64 n=1024", 1024);
    bench_gemm<double>("gemm f64 n=2048", 2048);
    bench_gemm<float>("gemm f32 n=1024", 1024);
    bench_gemm<float>("gemm f32 n=2048", 2048);
    bench_inverse(1024);
    bench_eigh(1024);
    return 0;
}
