#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quorvane/core/interruption.hpp"
#include "quorvane/core/thread_pool.hpp"
#include "quorvane/parallel_for.hpp"

using quorvane::ParallelFor;
using quorvane::core::OperationInterrupted;
using quorvane::core::ThreadPool;

namespace {

std::atomic<bool> stop_requested{false};
std::atomic<int> polls{0};
std::atomic<bool> polled_on_worker{false};

bool test_poll() noexcept {
    polls.fetch_add(1);
    if (ThreadPool::in_worker_thread()) polled_on_worker = true;
    return stop_requested.load();
}

class InterruptionTest : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        ThreadPool::set_num_threads(GetParam());
        stop_requested = false;
        polls = 0;
        polled_on_worker = false;
        quorvane::core::set_interruption_poll(&test_poll);
    }
    void TearDown() override {
        quorvane::core::set_interruption_poll(nullptr);
        ThreadPool::set_num_threads(0);
    }
};

// Requests the stop from another thread once `started` indices have run.
struct StopAfter {
    std::atomic<uint64_t>& done;
    uint64_t started;
    std::thread requester;
    StopAfter(std::atomic<uint64_t>& d, uint64_t s) : done(d), started(s) {
        requester = std::thread([this] {
            while (done.load() < started) std::this_thread::yield();
            stop_requested = true;
        });
    }
    ~StopAfter() { requester.join(); }
};

}  // namespace

// A loop of slow indices stops soon after the poll says so, with every task finished, and
// without having run it all; the poll runs on the calling thread only.
TEST_P(InterruptionTest, LoopStopsAtABlockBoundary) {
    const uint64_t n = 100000;
    std::atomic<uint64_t> done{0};
    {
        StopAfter stopper(done, 50);
        EXPECT_THROW(ParallelFor(0, n, [&](size_t) {
                         std::this_thread::sleep_for(std::chrono::microseconds(200));
                         done.fetch_add(1);
                     }),
                     OperationInterrupted);
    }
    const uint64_t after_throw = done.load();
    EXPECT_LT(after_throw, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.load(), after_throw);  // nothing of the loop still runs
    EXPECT_GT(polls.load(), 0);
    EXPECT_FALSE(polled_on_worker.load());
}

// A task that claims its own units of work (one index, long work) stops at its own
// interruption points, both on workers and when the loop runs inline.
TEST_P(InterruptionTest, LongIndexStopsAtItsInterruptionPoints) {
    const uint64_t threads = ThreadPool::get_num_threads();
    std::atomic<uint64_t> done{0};
    {
        StopAfter stopper(done, 20);
        EXPECT_THROW(quorvane::detail::parallel_for_on(ThreadPool::instance(), threads, 0, threads,
                                                       [&](size_t) {
                                                           for (int unit = 0; unit < 100000; ++unit) {
                                                               quorvane::core::interruption_point();
                                                               std::this_thread::sleep_for(std::chrono::microseconds(200));
                                                               done.fetch_add(1);
                                                           }
                                                       }),
                     OperationInterrupted);
    }
    EXPECT_LT(done.load(), 100000u);
    EXPECT_FALSE(polled_on_worker.load());
}

// Without a request, or without a poll, a loop runs every index once.
TEST_P(InterruptionTest, UnrequestedLoopRunsToTheEnd) {
    for (bool with_poll : {true, false}) {
        if (!with_poll) quorvane::core::set_interruption_poll(nullptr);
        std::vector<std::atomic<int>> visits(5000);
        ParallelFor(0, visits.size(), [&](size_t i) {
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            visits[i].fetch_add(1);
        });
        for (const auto& v : visits) ASSERT_EQ(v.load(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, InterruptionTest, ::testing::Values(uint64_t{1}, uint64_t{4}));

namespace {

std::atomic<bool> nested_started{false};
std::atomic<bool> nested_done{false};
std::atomic<int> nested_visits{0};

// A host poll that, like a signal handler calling back into the library, runs a loop of its own.
bool poll_running_a_loop() noexcept {
    if (!nested_started.exchange(true)) {
        ParallelFor(0, 64, [](size_t) { nested_visits.fetch_add(1); });
        nested_done = true;
    }
    return false;
}

}  // namespace

// The poll runs on the thread that waits for the outer loop's tasks. A loop it starts there
// must not queue behind those tasks: here each of them holds its worker until that loop is
// done, so queued behind them it would wait for good (the tasks give up after a while, which
// the test reports).
TEST(InterruptionNesting, LoopStartedByThePollNeverWaitsBehindTheOuterTasks) {
    const uint64_t threads = 4;
    ThreadPool::set_num_threads(threads);
    nested_started = false;
    nested_done = false;
    nested_visits = 0;
    quorvane::core::set_interruption_poll(&poll_running_a_loop);
    std::atomic<int> gave_up{0};
    ParallelFor(0, threads, [&](size_t) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!nested_done.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                gave_up.fetch_add(1);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    quorvane::core::set_interruption_poll(nullptr);
    ThreadPool::set_num_threads(0);
    EXPECT_EQ(gave_up.load(), 0);
    EXPECT_TRUE(nested_done.load());
    EXPECT_EQ(nested_visits.load(), 64);
}
