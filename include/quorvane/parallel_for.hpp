#pragma once
// The module's one way of using more than one thread: run f(i) for every i in [begin, end) on
// the core's worker pool and return when all calls are done.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "quorvane/core/interruption.hpp"
#include "quorvane/core/thread_pool.hpp"

namespace quorvane {
namespace detail {

// Next unclaimed index, and the flag that tells the tasks to claim nothing more. Each alone on
// its cache line: every chunk claim writes `next`, and the tasks read `stop` between runs.
struct ParallelForCursor {
    alignas(64) std::atomic<size_t> next;
    alignas(64) std::atomic<bool> stop{false};
};

// Indices run between two looks at the stop flag (or, on the calling thread, at the clock):
// about 64 looks per run of `length`, never more than 1024 indices apart, so a loop of a few
// heavy indices looks after each and a loop of cheap elements keeps long vectorisable runs.
constexpr size_t interruption_stride(size_t length) {
    const size_t stride = length / 64;
    return stride == 0 ? 1 : (stride > 1024 ? 1024 : stride);
}

// The smaller of `start + step` and `stop`, without overflowing.
constexpr size_t run_end(size_t start, size_t step, size_t stop) { return stop - start < step ? stop : start + step; }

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
        // Lets a body whose one index is long work (a task that claims rows itself) stop too.
        core::set_current_loop_stop(&cursor->stop);
        struct ClearLoopStop {
            ~ClearLoopStop() { core::set_current_loop_stop(nullptr); }
        } clear_loop_stop;
        const size_t stride = interruption_stride(chunk);
        for (;;) {
            const size_t start = cursor->next.fetch_add(chunk, std::memory_order_relaxed);
            if (start >= end) return;
            const size_t stop = run_end(start, chunk, end);
            for (size_t run = start; run < stop; run = run_end(run, stride, stop)) {
                if (cursor->stop.load(std::memory_order_relaxed)) return;
                const size_t run_stop = run_end(run, stride, stop);
                for (size_t i = run; i < run_stop; ++i) body(i);
            }
        }
    }
};

// The loop on a given pool with `threads` tasks (ParallelFor passes the process-wide pool and
// its worker count). Runs inline, in index order and without allocating, when there is too
// little work for every task to get an index, when one thread is configured, and on a pool
// worker, whose waiting could leave no worker free to run the tasks it waits for. Anywhere else
// the calling thread runs no chunk itself, even while it already waits here for an outer loop's
// tasks (a signal handler's call started by the poll): its own tasks queue behind the outer
// ones, which need nothing of the waiting thread, so it waits for them and then finishes.
//
// The calling thread is where an interruption is noticed (core/interruption.hpp): it looks
// between runs of the inline loop, and while it waits for the tasks. Once told to stop, it
// raises the stop flag, waits for every task (each leaves at its next run boundary) and throws
// core::OperationInterrupted.
//
// A handler run by the poll may fork. In the child the waiting thread is the only thread, and
// the tasks it has not seen finish will never finish there: the workers that ran them are gone,
// and how far they got is unknown (a task may have claimed indices, or rows of its own, and
// written part of them), so the loop cannot be completed either. The wait notices the fork
// and leaves at once, with the handler's interruption if there was one and std::runtime_error
// otherwise. The inline loop runs on the calling thread and completes in the child.
template <class F>
void parallel_for_on(core::ThreadPool& pool, size_t threads, size_t begin, size_t end, F f) {
    if (begin >= end) return;
    const size_t length = end - begin;
    if (threads <= 1 || length < threads || core::ThreadPool::in_worker_thread()) {
        const size_t stride = interruption_stride(length);
        for (size_t run = begin; run < end; run = run_end(run, stride, end)) {
            core::interruption_point();
            const size_t run_stop = run_end(run, stride, end);
            for (size_t i = run; i < run_stop; ++i) f(i);
        }
        return;
    }
    const size_t chunk = parallel_for_chunk_length(length, threads);
    const uint64_t fork_generation = core::ThreadPool::fork_generation();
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
    bool interrupted = false;
    bool forked = false;
    for (auto& fut : futures) {
        while (fut.wait_for(std::chrono::milliseconds(core::kInterruptionPollMilliseconds)) != std::future_status::ready) {
            if (core::ThreadPool::fork_generation() != fork_generation) {
                forked = true;
                break;
            }
            if (!interrupted && core::interruption_requested_now()) {
                interrupted = true;
                cursor->stop.store(true, std::memory_order_relaxed);
            }
        }
        if (forked) break;
        try {
            fut.get();
        } catch (...) {
            if (!first_task_error) first_task_error = std::current_exception();
        }
    }
    if (submit_error) std::rethrow_exception(submit_error);
    if (interrupted) throw core::OperationInterrupted();
    if (forked) {
        throw std::runtime_error(
            "the process forked while this call waited for its worker threads, which the child does not have");
    }
    if (first_task_error) std::rethrow_exception(first_task_error);
}

}  // namespace detail

// Calls f(i) exactly once for each i in [begin, end) (an empty or reversed range calls
// nothing). Within a chunk indices run in increasing order; chunks run concurrently, so f must
// be safe to call at once for different indices. When ParallelFor returns or throws, no call of
// f is running or queued. A failure of f is rethrown after all tasks have finished; with several,
// the one of the earliest-submitted task wins. When the host asks the calling thread to stop
// (core/interruption.hpp), the remaining indices are skipped and core::OperationInterrupted is
// thrown, again only after all tasks have finished. In the child of a fork made while it waited
// (by a handler the poll ran) it throws std::runtime_error, or the handler's interruption, at
// once: no task of it exists there. ParallelFor takes and lets go of no lock of its caller's:
// the interpreter lock stays as the caller left it (the module's poll runs Python only where
// the caller holds it).
template <class F>
void ParallelFor(size_t begin, size_t end, F f) {
    if (begin >= end) return;
    const uint64_t threads = core::ThreadPool::get_num_threads();
    detail::parallel_for_on(core::ThreadPool::instance(), threads == 0 ? 1 : threads, begin, end, std::move(f));
}

}  // namespace quorvane
