#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvane/core/interruption.hpp"
#include "quorvane/core/memory_mapper.hpp"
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
std::atomic<int> nested_visits{0};
std::atomic<int> nested_visits_on_poller{0};
bool nested_copy_intact = false;

// A host poll that, like a signal handler calling back into the library, runs a loop and a
// storage block copy of its own on the thread that waits for the outer loop's tasks.
bool poll_running_a_loop() noexcept {
    if (nested_started.exchange(true)) return false;
    const auto poller = std::this_thread::get_id();
    ParallelFor(0, 64, [&](size_t) {
        nested_visits.fetch_add(1);
        if (std::this_thread::get_id() == poller) nested_visits_on_poller.fetch_add(1);
    });
    std::vector<std::byte> source(uint64_t{32} << 20, std::byte{7}), target(source.size());
    quorvane::core::copy_storage_bytes(target.data(), source.data(), source.size());
    nested_copy_intact = target == source;
    return false;
}

}  // namespace

// The nested loop's tasks queue behind the outer ones, which finish without the waiting thread,
// so it waits for them and completes; the calling thread runs none of its chunks. Loops nested
// on a worker, whose waiting could starve the pool, run inline there.
TEST(InterruptionNesting, LoopStartedByThePollRunsOnThePoolBehindTheOuterTasks) {
    const uint64_t threads = 4;
    ThreadPool::set_num_threads(threads);
    nested_started = false;
    nested_visits = 0;
    nested_visits_on_poller = 0;
    nested_copy_intact = false;
    quorvane::core::set_interruption_poll(&poll_running_a_loop);
    std::atomic<int> worker_nested_off_thread{0};
    ParallelFor(0, threads, [&](size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto worker = std::this_thread::get_id();
        ParallelFor(0, 64, [&](size_t) {
            if (std::this_thread::get_id() != worker) worker_nested_off_thread.fetch_add(1);
        });
    });
    quorvane::core::set_interruption_poll(nullptr);
    ThreadPool::set_num_threads(0);
    EXPECT_TRUE(nested_started.load());
    EXPECT_EQ(nested_visits.load(), 64);
    EXPECT_EQ(nested_visits_on_poller.load(), 0);
    EXPECT_TRUE(nested_copy_intact);
    EXPECT_EQ(worker_nested_off_thread.load(), 0);
}

namespace {

pid_t forked_child = -1;
bool stop_in_child = false;

// Like a signal handler calling os.fork(): forks once, on the thread that waits for the loop.
// In the child it then answers as a handler that returned, or raised, would.
bool poll_that_forks() noexcept {
    if (forked_child < 0) {
        forked_child = fork();
        if (forked_child == 0) alarm(30);  // a hung child dies instead of hanging the test
    }
    return forked_child == 0 && stop_in_child;
}

enum Outcome { kCompleted = 10, kWrongVisits, kInterrupted, kRefused };

Outcome run_slow_loop() {
    std::vector<std::atomic<int>> visits(2000);
    try {
        ParallelFor(0, visits.size(), [&](size_t i) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            visits[i].fetch_add(1);
        });
    } catch (const OperationInterrupted&) {
        return kInterrupted;
    } catch (const std::runtime_error&) {
        return kRefused;
    }
    for (const auto& v : visits)
        if (v.load() != 1) return kWrongVisits;
    return kCompleted;
}

}  // namespace

// In the child of a fork made while the calling thread waits for the loop's tasks, those tasks
// never finish: the loop must end there (with the interruption the child's poll asks for, or a
// refusal), not wait for ever. An inline loop has no tasks and completes in the child.
TEST(InterruptionFork, ChildOfAForkWhileTheLoopWaitsEndsTheLoop) {
    struct Case { uint64_t threads; bool stop_in_child; Outcome child; };
    const Case cases[] = {
        {4, false, kRefused},
        {4, true, kInterrupted},
        {1, false, kCompleted},
    };
    for (const auto& c : cases) {
        ThreadPool::set_num_threads(c.threads);
        forked_child = -1;
        stop_in_child = c.stop_in_child;
        quorvane::core::set_interruption_poll(&poll_that_forks);
        const Outcome outcome = run_slow_loop();
        if (forked_child == 0) _exit(outcome);
        quorvane::core::set_interruption_poll(nullptr);
        EXPECT_EQ(outcome, kCompleted) << c.threads;
        ASSERT_GT(forked_child, 0) << c.threads;
        int status = 0;
        ASSERT_EQ(waitpid(forked_child, &status, 0), forked_child);
        ASSERT_TRUE(WIFEXITED(status)) << c.threads << ": child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.child) << c.threads << " " << c.stop_in_child;
    }
    ThreadPool::set_num_threads(0);
}
