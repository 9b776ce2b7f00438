#pragma once
// Timing and the memory peers shared by the C++ benchmarks: best-of-n wall time, and memset /
// memcpy split into slices claimed through the same worker pool as the kernels they are
// compared with.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quorvane/core/thread_pool.hpp"
#include "quorvane/parallel_for.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kSlices = 256;  // the peers' work items

// 1, 2, 4, ... below the pool's worker count, then the worker count itself.
inline std::vector<uint64_t> thread_counts() {
    const uint64_t all = quorvane::core::ThreadPool::get_num_threads();
    std::vector<uint64_t> counts;
    for (uint64_t t = 1; t < all; t *= 2) counts.push_back(t);
    counts.push_back(all);
    return counts;
}

template <class F>
double best_seconds(int runs, F&& body) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Times `make` and keeps its result alive until after the clock stops: unmapping is not part
// of the operation.
template <class F>
double best_seconds_keeping(int runs, F&& make) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        auto result = make();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

inline void parallel_memset(void* dst, int byte, uint64_t bytes) {
    const uint64_t slice = bytes / kSlices;
    quorvane::ParallelFor(0, kSlices,
                          [=](size_t s) { std::memset(static_cast<char*>(dst) + s * slice, byte, slice); });
}

inline void parallel_memcpy(void* dst, const void* src, uint64_t bytes) {
    const uint64_t slice = bytes / kSlices;
    quorvane::ParallelFor(0, kSlices, [=](size_t s) {
        std::memcpy(static_cast<char*>(dst) + s * slice, static_cast<const char*>(src) + s * slice, slice);
    });
}

}  // namespace bench
