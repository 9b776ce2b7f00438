/*
 * Lets long operations stop on request: a host installs a poll function, and interruption_point
 * throws OperationInterrupted when it reports a request. On pool workers the poll is never called;
 * the worker instead checks the stop flag given to set_current_loop_stop. Elsewhere, polling is
 * rate-limited per thread by last_poll.
 */
#include "quorvane/core/interruption.hpp"

#include <chrono>

#include "quorvane/core/thread_pool.hpp"

namespace quorvane::core {
namespace {

std::atomic<InterruptionPoll> installed_poll{nullptr};

using Clock = std::chrono::steady_clock;

thread_local Clock::time_point last_poll{};
thread_local const std::atomic<bool>* current_loop_stop = nullptr;

}  // namespace

void set_interruption_poll(InterruptionPoll poll) noexcept { installed_poll.store(poll, std::memory_order_release); }

bool interruption_requested_now() noexcept {
    if (ThreadPool::in_worker_thread()) return false;
    const InterruptionPoll poll = installed_poll.load(std::memory_order_acquire);
    if (poll == nullptr) return false;
    // Recording the time here also restarts interruption_point's wait.
    last_poll = Clock::now();
    return poll();
}

void interruption_point() {
    if (ThreadPool::in_worker_thread()) {
        if (current_loop_stop != nullptr && current_loop_stop->load(std::memory_order_relaxed))
            throw OperationInterrupted();
        return;
    }
    if (installed_poll.load(std::memory_order_relaxed) == nullptr) return;
    // Skips the poll until kInterruptionPollMilliseconds have passed since this thread last
    // polled.
    if (Clock::now() - last_poll < std::chrono::milliseconds(kInterruptionPollMilliseconds)) return;
    if (interruption_requested_now()) throw OperationInterrupted();
}

void set_current_loop_stop(const std::atomic<bool>* stop) noexcept { current_loop_stop = stop; }

}  // namespace quorvane::core
