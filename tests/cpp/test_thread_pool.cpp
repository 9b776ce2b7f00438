#include <gtest/gtest.h>

#include "core/blas.hpp"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/core/thread_pool.hpp"
#include "quorvane/parallel_for.hpp"

using quorvane::ParallelFor;
using quorvane::core::ThreadPool;
using quorvane::detail::parallel_for_chunk_length;
using quorvane::detail::parallel_for_on;

namespace {

uint64_t default_threads() { return std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, 1024); }

// Tests change the process-wide worker count; every test starts and ends on the default.
class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override { ThreadPool::set_num_threads(0); }
    void TearDown() override { ThreadPool::set_num_threads(0); }
};

std::vector<int> visit_counts(size_t begin, size_t end) {
    std::vector<std::atomic<int>> counts(end > begin ? end - begin : 0);
    ParallelFor(begin, end, [&](size_t i) { counts[i - begin].fetch_add(1, std::memory_order_relaxed); });
    return std::vector<int>(counts.begin(), counts.end());
}

}  // namespace

TEST_F(ThreadPoolTest, SetAndGetNumThreads) {
    struct Case { uint64_t set; uint64_t reported; };
    const Case cases[] = {{3, 3}, {1, 1}, {8, 8}, {0, default_threads()}, {2, 2}};
    for (const auto& c : cases) {
        ThreadPool::set_num_threads(c.set);
        EXPECT_EQ(ThreadPool::get_num_threads(), c.reported) << c.set;
        // One thread budget: BLAS follows (within its own compiled maximum).
        if (c.reported <= 64) {
            EXPECT_EQ(openblas_get_num_threads(), static_cast<int>(c.reported)) << c.set;
        }
    }
    for (uint64_t absurd : {uint64_t{1025}, uint64_t{1} << 62, ~uint64_t{0}}) {
        EXPECT_THROW(ThreadPool::set_num_threads(absurd), std::invalid_argument) << absurd;
        EXPECT_EQ(ThreadPool::get_num_threads(), 2u);
    }
}

// A count set while holds cap OpenBLAS resizes the pool at once and reaches OpenBLAS within the
// caps of the holds still live, and whole when the last ends, not the count there was when the
// holds were taken.
TEST_F(ThreadPoolTest, CountSetDuringHoldsReachesBlasWithinTheirCaps) {
    struct Case { std::vector<uint64_t> caps; uint64_t set_during; };
    const Case cases[] = {{{1}, 4}, {{1, 1}, 3}, {{1, 1, 1}, 1}, {{5, 2}, 8}, {{2, 5}, 8}, {{3}, 2}, {{0}, 4}};
    for (const auto& c : cases) {
        ThreadPool::set_num_threads(2);
        std::vector<std::unique_ptr<ThreadPool::BlasThreadCap>> holds;
        for (uint64_t cap : c.caps) holds.push_back(std::make_unique<ThreadPool::BlasThreadCap>(cap));
        ThreadPool::set_num_threads(c.set_during);
        EXPECT_EQ(ThreadPool::get_num_threads(), c.set_during);
        for (size_t live = holds.size(); live > 0; --live) {
            uint64_t expected = c.set_during;
            for (size_t i = 0; i < live; ++i) expected = std::min(expected, std::max<uint64_t>(c.caps[i], 1));
            EXPECT_EQ(openblas_get_num_threads(), static_cast<int>(expected)) << c.caps.size() << " holds, " << live << " live";
            holds.pop_back();
        }
        EXPECT_EQ(openblas_get_num_threads(), static_cast<int>(c.set_during)) << c.caps.size() << " holds";
    }
}

// A child made by fork() has only the forking thread. The holds of other threads are gone with
// them: its OpenBLAS takes the pool's count when the pool is rebuilt, and follows the counts set
// there. The forking thread's own hold goes on in the child (its work does) and keeps its cap.
TEST_F(ThreadPoolTest, ForkedChildKeepsOnlyTheForkingThreadsHolds) {
    for (const bool forking_thread_holds : {false, true}) {
        ThreadPool::set_num_threads(2);
        std::promise<void> held, forked;
        std::thread other([&] {
            const ThreadPool::BlasThreadCap hold(1);
            held.set_value();
            forked.get_future().wait();
        });
        held.get_future().wait();
        std::optional<ThreadPool::BlasThreadCap> own;
        if (forking_thread_holds) own.emplace(1);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);
            const int expected = forking_thread_holds ? 1 : 2;
            if (ThreadPool::get_num_threads() != 2 || openblas_get_num_threads() != expected) _exit(2);
            ThreadPool::set_num_threads(3);
            if (openblas_get_num_threads() != (forking_thread_holds ? 1 : 3)) _exit(3);
            own.reset();
            _exit(openblas_get_num_threads() == 3 && ThreadPool::get_num_threads() == 3 ? 0 : 1);
        }
        forked.set_value();
        other.join();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child status " << status << (forking_thread_holds ? ", forking thread holds" : "");
        EXPECT_EQ(openblas_get_num_threads(), forking_thread_holds ? 1 : 2);
    }
}

TEST_F(ThreadPoolTest, EveryIndexExactlyOnce) {
    for (uint64_t threads : {0, 1, 2, 8}) {
        ThreadPool::set_num_threads(threads);
        for (size_t length : {0, 1, 7, 8, 20, 64, 1000}) {
            for (size_t begin : {size_t{0}, size_t{5}}) {
                const auto counts = visit_counts(begin, begin + length);
                EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), static_cast<long>(length))
                    << "threads " << threads << " length " << length << " begin " << begin;
            }
        }
    }
}

TEST(ParallelFor, ChunkLength) {
    struct Case { size_t length, threads, chunk; };
    const Case cases[] = {{1000, 8, 31}, {64, 8, 2}, {20, 8, 1}, {8, 8, 1}, {100, 2, 12}, {3, 2, 1}};
    for (const auto& c : cases) EXPECT_EQ(parallel_for_chunk_length(c.length, c.threads), c.chunk) << c.length;
}

TEST_F(ThreadPoolTest, SerialPathRunsOnCallerInOrder) {
    struct Case { uint64_t threads; size_t begin, end; };
    const Case cases[] = {{1, 0, 50}, {8, 0, 7}, {8, 10, 13}};
    for (const auto& c : cases) {
        ThreadPool::set_num_threads(c.threads);
        std::vector<size_t> order;
        bool on_caller = true;
        const auto caller = std::this_thread::get_id();
        ParallelFor(c.begin, c.end, [&](size_t i) {
            order.push_back(i);
            on_caller = on_caller && std::this_thread::get_id() == caller;
        });
        std::vector<size_t> expected;
        for (size_t i = c.begin; i < c.end; ++i) expected.push_back(i);
        EXPECT_EQ(order, expected) << c.threads << " " << c.end;
        EXPECT_TRUE(on_caller);
    }
}

TEST_F(ThreadPoolTest, EmptyAndReversedRangesCallNothing) {
    ThreadPool::set_num_threads(8);
    int calls = 0;
    for (auto [b, e] : {std::pair<size_t, size_t>{0, 0}, {7, 7}, {10, 3}, {~size_t{0}, 0}}) {
        ParallelFor(b, e, [&](size_t) { ++calls; });
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(ThreadPoolTest, NestedLoopRunsSeriallyOnItsWorker) {
    ThreadPool::set_num_threads(4);
    std::atomic<int> inner_calls{0};
    std::atomic<int> off_thread{0};
    ParallelFor(0, 16, [&](size_t) {
        const auto outer = std::this_thread::get_id();
        ParallelFor(0, 100, [&](size_t) {
            inner_calls.fetch_add(1);
            if (std::this_thread::get_id() != outer) off_thread.fetch_add(1);
        });
    });
    EXPECT_EQ(inner_calls.load(), 1600);
    EXPECT_EQ(off_thread.load(), 0);
}

// One worker runs the two tasks in submission order; every index throws, so the first task
// fails at its first index 0 and the second at its first index 2 (chunks of 16 / 8 = 2).
TEST(ParallelFor, WaitsForAllTasksThenRethrowsEarliestSubmitted) {
    ThreadPool pool(1);
    std::atomic<bool> second_task_finished{false};
    try {
        parallel_for_on(pool, 2, 0, 16, [&](size_t i) {
            if (i == 2) {
                // Gives a loop that returns early the time to be caught doing so.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                second_task_finished = true;
            }
            throw std::runtime_error(std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "0");
        EXPECT_TRUE(second_task_finished.load());
    }
}

TEST_F(ThreadPoolTest, FailureLeavesNoCallRunning) {
    ThreadPool::set_num_threads(8);
    std::atomic<int> running{0};
    EXPECT_THROW(ParallelFor(0, 4000,
                             [&](size_t i) {
                                 running.fetch_add(1);
                                 if (i == 0) {
                                     running.fetch_sub(1);
                                     throw std::logic_error("first index");
                                 }
                                 std::this_thread::sleep_for(std::chrono::microseconds(20));
                                 running.fetch_sub(1);
                             }),
                 std::logic_error);
    EXPECT_EQ(running.load(), 0);
}

TEST(ParallelFor, StoppedPoolThrowsWithoutCallingF) {
    ThreadPool pool(2);
    pool.stop();
    int calls = 0;
    try {
        parallel_for_on(pool, 2, 0, 100, [&](size_t) { ++calls; });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
    }
    EXPECT_EQ(calls, 0);
}

TEST(ThreadPool, EnqueueCarriesTaskExceptionToFuture) {
    ThreadPool pool(2);
    auto ok = pool.enqueue([] {});
    auto bad = pool.enqueue([] { throw std::out_of_range("task failed"); });
    EXPECT_NO_THROW(ok.get());
    EXPECT_THROW(bad.get(), std::out_of_range);
}

// A stopped pool refuses new entries but still runs the ones queued before the stop.
TEST(ThreadPool, StoppedPoolRefusesEntriesAndDrainsQueued) {
    std::atomic<int> queued_runs{0};
    std::atomic<int> refused_runs{0};
    {
        ThreadPool pool(1);
        std::promise<void> gate;
        auto gate_open = gate.get_future().share();
        auto blocker = pool.enqueue([gate_open] { gate_open.wait(); });
        auto queued = pool.enqueue([&] { queued_runs.fetch_add(1); });
        pool.stop();
        try {
            pool.enqueue([&] { refused_runs.fetch_add(1); });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
        }
        gate.set_value();
        queued.get();
    }
    EXPECT_EQ(queued_runs.load(), 1);
    EXPECT_EQ(refused_runs.load(), 0);
}

// Shrinking while every worker is busy and entries wait must run every one of them.
TEST_F(ThreadPoolTest, ResizeKeepsQueuedEntries) {
    ThreadPool::set_num_threads(3);
    auto& pool = ThreadPool::instance();
    std::promise<void> gate;
    auto gate_open = gate.get_future().share();
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 3; ++i) futures.push_back(pool.enqueue([gate_open] { gate_open.wait(); }));
    std::atomic<int> runs{0};
    for (int i = 0; i < 200; ++i) {
        futures.push_back(pool.enqueue([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            runs.fetch_add(1);
        }));
    }
    std::thread shrink([] { ThreadPool::set_num_threads(1); });
    // Lets the shrink retire the busy workers before they are released (widens the window).
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate.set_value();
    shrink.join();
    ThreadPool::set_num_threads(5);
    for (auto& f : futures) f.get();
    EXPECT_EQ(runs.load(), 200);
    EXPECT_EQ(ThreadPool::get_num_threads(), 5u);
}

// The child of a fork has none of the parent's workers; a parallel loop there must still
// finish, also when the parent was busy submitting work while it forked.
TEST_F(ThreadPoolTest, ParallelLoopCompletesInForkedChild) {
    ThreadPool::set_num_threads(4);
    std::atomic<bool> keep_going{true};
    std::thread busy([&] {
        while (keep_going.load()) ParallelFor(0, 256, [](size_t) {});
    });
    std::vector<pid_t> children;
    for (int k = 0; k < 3; ++k) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);  // a hang in the child becomes a failed status instead of a hung test
            std::vector<std::atomic<int>> counts(1000);
            ParallelFor(0, 1000, [&](size_t i) { counts[i].fetch_add(1); });
            bool ok = ThreadPool::get_num_threads() == 4;
            for (auto& c : counts) ok = ok && c.load() == 1;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    keep_going = false;
    busy.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}
