// Element-wise add of two matrices into a new result against memcpy into new storage, run on
// the same pool with the same thread count, for 1 thread up to all workers.
//
//   f64 + f64   1 GiB operands (flat kernel)         moves 3 GiB: two reads and a write
//   i32 + i32   same element count (flat kernel)     moves 1.5 GiB
//   f32 + f64   same element count (row-buffer path)  moves 2 GiB into a float32 result
//   copy        memcpy of 1 GiB into new storage     moves 2 GiB
//
// A new result's pages are first touched by the kernel itself, so the peer also writes fresh
// storage. Figures are bytes moved per second (GB/s); ratio = ours / copy's (target >= 0.70
// for f64 + f64).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_timing.hpp"
#include "quorvane/core/elementwise.hpp"
#include "quorvane/core/promotion.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/parallel_for.hpp"

namespace {

using quorvane::DenseMatrix;
using quorvane::core::ThreadPool;

constexpr uint64_t kElements = (uint64_t{1} << 30) / 8;
constexpr uint64_t kRows = 1 << 14;
constexpr uint64_t kCols = kElements / kRows;
using bench::best_seconds_keeping;
using bench::parallel_memcpy;

double gbps(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e9; }

}  // namespace

int main() {
    const std::vector<uint64_t> counts = bench::thread_counts();
    const uint64_t all = counts.back();

    DenseMatrix<double> a(kRows, kCols), b(kRows, kCols);
    DenseMatrix<int32_t> ia(kRows, kCols), ib(kRows, kCols);
    DenseMatrix<float> fa(kRows, kCols);
    a.fill(1.25);
    b.fill(-0.5);
    ia.fill(7);
    ib.fill(-3);
    fa.fill(0.75f);

    const uint64_t copy_bytes = 2 * kElements * 8;
    const uint64_t f64_bytes = 3 * kElements * 8;
    const uint64_t i32_bytes = 3 * kElements * 4;
    const uint64_t mixed_bytes = kElements * (4 + 8 + 4);

    std::printf("%llu x %llu elements, GB/s of bytes moved, best of 3; ratio = ours / copy's\n",
                static_cast<unsigned long long>(kRows), static_cast<unsigned long long>(kCols));
    std::printf("%7s | %7s | %7s %5s | %7s %5s | %7s %5s\n", "threads", "copy", "f64+f64", "ratio", "i32+i32",
                "ratio", "f32+f64", "ratio");
    bool met = true;
    for (uint64_t threads : counts) {
        ThreadPool::set_num_threads(threads);
        const int runs = 3;
        const double t_copy = best_seconds_keeping(runs, [&] {
            auto out = std::make_unique<DenseMatrix<double>>(kRows, kCols);
            parallel_memcpy(out->data(), a.data(), kElements * 8);
            return out;
        });
        const double t_f64 = best_seconds_keeping(runs, [&] { return quorvane::add(a, b, ""); });
        const double t_i32 = best_seconds_keeping(runs, [&] { return quorvane::add(ia, ib, ""); });
        const double t_mixed = best_seconds_keeping(runs, [&] { return quorvane::add(fa, b, ""); });

        const double copy_rate = gbps(copy_bytes, t_copy);
        const double r_f64 = gbps(f64_bytes, t_f64) / copy_rate;
        const double r_i32 = gbps(i32_bytes, t_i32) / copy_rate;
        const double r_mixed = gbps(mixed_bytes, t_mixed) / copy_rate;
        std::printf("%7llu | %7.2f | %7.2f %5.2f | %7.2f %5.2f | %7.2f %5.2f\n", static_cast<unsigned long long>(threads),
                    copy_rate, gbps(f64_bytes, t_f64), r_f64, gbps(i32_bytes, t_i32), r_i32,
                    gbps(mixed_bytes, t_mixed), r_mixed);
        if (threads == all) met = r_f64 >= 0.7;
    }
    std::printf("all workers: f64 + f64 %s the 0.70 target\n", met ? "meets" : "MISSES");
    ThreadPool::set_num_threads(0);
    return 0;
}
