#pragma once
// The module's one way of using more than one thread: run f(i) for every i in [begin, end) on
// the core's worker pool and return when all calls are done.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <vector>

#include "quorvane/core/thread_pool.hpp"

namespace quorvane {
namespace detail {

// Next unclaimed index. Alone on its cache line: every chunk claim writes it, and a neighbour
// in the same line would be invalidated on each claim.
struct alignas(64) ParallelForCursor {
    std::atomic<size_t> next;
};

// About four chunks per task, so a slow worker leaves its share to faster ones; never empty.
constexpr size_t parallel_for_chunk_length(size_t length, size_t threads) {
    const size_t chunk = length / (4 * threads);
    return chunk == 0 ? 1 : chunk;
}

// One per task: claims chunks from the shared cursor until the range is used up.
template <class F>
struct parallel_for_chunk_task {
    std::shared_ptr<ParallelForCursor> cursor;
    size_t chunk;
    size_t end;
    F f;

    void operator()() {
        // A local copy of the body: byte stores through its captured pointers could otherwise
        // alias this task's own fields, forcing a reload per element and blocking vectorisation.
        F body = f;
        for (;;) {
            const size_t start = cursor->next.fetch_add(chunk, std::memory_order_relaxed);
            if (start >= end) return;
            const size_t stop = end - start < chunk ? end : start + chunk;
            for (size_t i = start; i < stop; ++i) body(i);
        }
    }
};

// The loop on a given pool with `threads` tasks (ParallelFor passes the process-wide pool and
// its worker count). Runs inline, in index order and without allocating, when there is too
// little work for every task to get an index, when one thread is configured, and on a pool
// worker, whose waiting could otherwise leave no worker free to run the tasks it waits for.
template <class F>
void parallel_for_on(core::ThreadPool& pool, size_t threads, size_t begin, size_t end, F f) {
    if (begin >= end) return;
    const size_t length = end - begin;
    if (threads <= 1 || length < threads || core::ThreadPool::in_worker_thread()) {
        for (size_t i = begin; i < end; ++i) f(i);
        return;
    }
    const size_t chunk = parallel_for_chunk_length(length, threads);
    auto cursor = std::make_shared<ParallelForCursor>();
    cursor->next.store(begin, std::memory_order_relaxed);

    std::vector<std::future<void>> futures;
    futures.reserve(threads);
    std::exception_ptr submit_error;
    try {
        for (size_t t = 0; t < threads; ++t) {
            futures.push_back(pool.enqueue(parallel_for_chunk_task<F>{cursor, chunk, end, f}));
        }
    } catch (...) {
        submit_error = std::current_exception();
    }
    // Every submitted task must finish before we return: they call f, which may refer to the
    // caller's locals. Only then does the earliest failure leave.
    std::exception_ptr first_task_error;
    for (auto& fut : futures) {
        try {
            fut.get();
        } catch (...) {
            if (!first_task_error) first_task_error = std::current_exception();
        }
    }
    if (submit_error) std::rethrow_exception(submit_error);
    if (first_task_error) std::rethrow_exception(first_task_error);
}

}  // namespace detail

// Calls f(i) exactly once for each i in [begin, end) (an empty or reversed range calls
// nothing). Within a chunk indices run in increasing order; chunks run concurrently, so f must
// be safe to call at once for different indices. When ParallelFor returns or throws, no call of
// f is running or queued. A failure of f is rethrown after all tasks have finished; with several,
// the one of the earliest-submitted task wins.
template <class F>
void ParallelFor(size_t begin, size_t end, F f) {
    if (begin >= end) return;
    const uint64_t threads = core::ThreadPool::get_num_threads();
    detail::parallel_for_on(core::ThreadPool::instance(), threads == 0 ? 1 : threads, begin, end, std::move(f));
}

}  // namespace quorvane
