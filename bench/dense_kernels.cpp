// The parallel element kernels of dense matrices against memset / memcpy of the same bytes,
// run on the same pool with the same thread count, for 1 thread up to all workers.
//
//   fill           1 GiB float64, storage already touched   vs  memset of touched memory
//   add_scalar     1 GiB float64 -> new matrix               vs  new matrix + memcpy into it
//   bitwise_not    1 GiB int64   -> new matrix               vs  new matrix + memcpy into it
//   kernels alone  add / not into touched memory             vs  memcpy into touched memory
//
// Each peer is the faster of two forms at that thread count: one whole-buffer call per thread
// (the library's large-size path, which streams past the cache) and 256 slices claimed through
// the pool. A new result's pages are first touched by the kernel itself, so the members are
// compared with a peer that also writes fresh storage; the kernel-only rows show the loops
// without that cost. Figures are destination bytes per second; ratio = ours / peer (target
// >= 0.70); the peer column says which form won (w: whole per thread, s: slices).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_timing.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/dense_matrix.hpp"
#include "quorvane/parallel_for.hpp"

namespace {

using quorvane::DenseMatrix;
using quorvane::ParallelFor;
using quorvane::core::ThreadPool;

constexpr uint64_t kBytes = uint64_t{1} << 30;
constexpr uint64_t kElements = kBytes / 8;
constexpr uint64_t kRows = 1 << 14;
constexpr uint64_t kCols = kElements / kRows;
using bench::kSlices;  // the peers' work items, claimed through the same pool

using bench::best_seconds;
using bench::best_seconds_keeping;

// The bytes in `pieces` equal parts, one pool index each (the last part takes the remainder).
template <class Piece>
void in_pieces(uint64_t bytes, uint64_t pieces, Piece piece) {
    const uint64_t part = bytes / pieces;
    ParallelFor(0, pieces, [=](size_t s) {
        const uint64_t begin = s * part;
        piece(begin, s + 1 == pieces ? bytes - begin : part);
    });
}

void memset_in(uint64_t pieces, void* dst, int byte, uint64_t bytes) {
    in_pieces(bytes, pieces, [=](uint64_t begin, uint64_t length) { std::memset(static_cast<char*>(dst) + begin, byte, length); });
}

void memcpy_in(uint64_t pieces, void* dst, const void* src, uint64_t bytes) {
    in_pieces(bytes, pieces, [=](uint64_t begin, uint64_t length) {
        std::memcpy(static_cast<char*>(dst) + begin, static_cast<const char*>(src) + begin, length);
    });
}

// The faster of the two peer forms, and which one it was.
struct Peer {
    double seconds;
    char form;
};

template <class Run>
Peer strongest_peer(int runs, uint64_t threads, Run run) {
    const double whole = best_seconds(runs, [&] { run(threads); });
    const double sliced = best_seconds(runs, [&] { run(kSlices); });
    return whole <= sliced ? Peer{whole, 'w'} : Peer{sliced, 's'};
}

double gbps(double seconds) { return static_cast<double>(kBytes) / seconds / 1e9; }

}  // namespace

int main() {
    const std::vector<uint64_t> counts = bench::thread_counts();
    const uint64_t all = counts.back();

    DenseMatrix<double> doubles(kRows, kCols);
    DenseMatrix<int64_t> ints(kRows, kCols);
    DenseMatrix<double> touched(kRows, kCols);
    doubles.fill(1.25);
    ints.fill(0x0123456789ABCDEF);
    touched.fill(0.0);
    double* touched_buffer = touched.data();

    std::printf("1 GiB, GB/s of destination bytes, best of 3; ratio = ours / peer\n");
    std::printf("%7s | %7s %7s %5s | %7s %7s %5s %7s %5s | %7s %7s %5s %7s %5s\n", "threads", "memset", "fill",
                "ratio", "cpy new", "add", "ratio", "not", "ratio", "cpy", "add k", "ratio", "not k", "ratio");
    bool met = true;
    for (uint64_t threads : counts) {
        ThreadPool::set_num_threads(threads);
        const int runs = 3;

        const Peer memset_peer =
            strongest_peer(runs, threads, [&](uint64_t pieces) { memset_in(pieces, touched_buffer, 0, kBytes); });
        const double t_fill = best_seconds(runs, [&] { doubles.fill(1.25); });

        double copy_new_best[2] = {1e30, 1e30};
        for (int form = 0; form < 2; ++form) {
            const uint64_t pieces = form == 0 ? threads : kSlices;
            copy_new_best[form] = best_seconds_keeping(runs, [&] {
                auto out = std::make_unique<DenseMatrix<double>>(kRows, kCols);
                memcpy_in(pieces, out->data(), doubles.data(), kBytes);
                return out;
            });
        }
        const Peer copy_new_peer = copy_new_best[0] <= copy_new_best[1] ? Peer{copy_new_best[0], 'w'}
                                                                        : Peer{copy_new_best[1], 's'};
        const double t_add = best_seconds_keeping(runs, [&] { return doubles.add_scalar(0.5, ""); });
        const double t_not = best_seconds_keeping(runs, [&] { return ints.bitwise_not(""); });

        const Peer copy_peer = strongest_peer(
            runs, threads, [&](uint64_t pieces) { memcpy_in(pieces, touched_buffer, doubles.data(), kBytes); });
        const double t_add_kernel = best_seconds(runs, [&] {
            ParallelFor(0, kElements,
                        quorvane::add_scalar_kernel<double>{doubles.data(), touched_buffer, {1.0, 0.0}, 0.5});
        });
        int64_t* touched_ints = reinterpret_cast<int64_t*>(touched_buffer);
        const double t_not_kernel = best_seconds(
            runs, [&] { ParallelFor(0, kElements, quorvane::bitwise_not_kernel<int64_t>{ints.data(), touched_ints}); });

        const double r_fill = memset_peer.seconds / t_fill, r_add = copy_new_peer.seconds / t_add,
                     r_not = copy_new_peer.seconds / t_not;
        const double r_add_k = copy_peer.seconds / t_add_kernel, r_not_k = copy_peer.seconds / t_not_kernel;
        std::printf("%7llu | %6.2f%c %7.2f %5.2f | %6.2f%c %7.2f %5.2f %7.2f %5.2f | %6.2f%c %7.2f %5.2f %7.2f %5.2f\n",
                    static_cast<unsigned long long>(threads), gbps(memset_peer.seconds), memset_peer.form,
                    gbps(t_fill), r_fill, gbps(copy_new_peer.seconds), copy_new_peer.form, gbps(t_add), r_add,
                    gbps(t_not), r_not, gbps(copy_peer.seconds), copy_peer.form, gbps(t_add_kernel), r_add_k,
                    gbps(t_not_kernel), r_not_k);
        if (threads == all) met = r_fill >= 0.7 && r_add >= 0.7 && r_not >= 0.7;
    }
    std::printf("all workers: %s the 0.70 target for fill, add_scalar and bitwise_not\n", met ? "meet" : "MISS");
    ThreadPool::set_num_threads(0);
    return 0;
}
