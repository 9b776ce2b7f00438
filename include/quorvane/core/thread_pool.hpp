#pragma once
// The core's worker pool. The class definition is shared with the module: `enqueue` is a
// template compiled into the module, so it writes the queue members below directly and their
// types and order are a contract between both sides.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::core {

// A fixed set of worker threads taking entries from one FIFO queue.
//
// Worker count: the process-wide pool starts with std::thread::hardware_concurrency() workers
// (at least 1, at most kMaxThreads). set_num_threads(0) restores that default; any other count
// up to kMaxThreads is taken as given; a larger one is refused with std::invalid_argument and
// changes nothing. get_num_threads reports workers that exist (or are being rebuilt after a fork
// and exist before the next submission returns), never 0. The same count is handed to OpenBLAS
// so that the process has one thread budget.
//
// Lifetime: the process-wide pool is never destroyed, so no worker is joined while the
// interpreter or static destructors are tearing down. In a child made by fork() it rebuilds its
// workers on first use; entries queued or running in the parent are not run in the child. Their
// submitters do not exist there, except the forking thread itself when it forked while waiting
// for its entries (a signal handler run by the interruption poll): it learns of the fork through
// fork_generation() and must not wait for them.
class ThreadPool {
public:
    static constexpr uint64_t kMaxThreads = 1024;

    static ThreadPool& instance();
    static uint64_t get_num_threads();
    static void set_num_threads(uint64_t n);

    // True on a worker thread of any pool. Work started from a worker must not wait for other
    // workers (they may all be waiting in turn), so parallel loops run serially there and BLAS
    // calls should be single-threaded.
    static bool in_worker_thread() noexcept;

    // While one of these lives, OpenBLAS runs on at most `most` threads (at least 1): the pool's
    // count, or the smallest cap of the live holds. A count set meanwhile resizes the pool at
    // once and reaches OpenBLAS within those caps; as each hold ends OpenBLAS takes the pool's
    // count as it is then, within the caps left: the one thread budget holds however the holds
    // and settings interleave. A child made by fork() keeps the holds of the thread that forked
    // (its work goes on there) and none of the others', and its OpenBLAS leaves their caps when
    // its pool is rebuilt (on the pool's first use, at the latest when a call is about to use
    // threaded BLAS).
    class BlasThreadCap {
    public:
        explicit BlasThreadCap(uint64_t most);
        ~BlasThreadCap();
        BlasThreadCap(const BlasThreadCap&) = delete;
        BlasThreadCap& operator=(const BlasThreadCap&) = delete;

    private:
        uint64_t most_;
    };

    // Changes in the child of every fork() once a pool has been built. A thread that waits for
    // entries it submitted and finds a different value has forked meanwhile: those entries will
    // never run in this process.
    static uint64_t fork_generation() noexcept;

    // A pool of its own with `workers` threads (at least 1). The process uses instance(); a
    // separate pool serves tests and exists only in the process that made it.
    explicit ThreadPool(size_t workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Refuses further entries; workers run what is queued, then exit. Does not wait for them.
    void stop();

    template <class F, class... Args>
    std::future<void> enqueue(F&& f, Args&&... args) {
        auto task = std::make_shared<std::packaged_task<void()>>(
            std::bind(std::forward<F>(f), std::forward<Args>(args)...));
        std::future<void> result = task->get_future();
        {
            std::scoped_lock lock(queue_mutex);
            if (stopped) throw std::runtime_error("enqueue on stopped ThreadPool");
            task_queue.emplace([task] { (*task)(); });
        }
        task_available.notify_one();
        return result;
    }

private:
    void worker_loop(size_t index);
    void resize_locked(size_t count);  // caller holds resize_mutex
    void respawn_after_fork();
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

    // Serialises resizes and the rebuild after fork; taken before queue_mutex.
    std::mutex resize_mutex;
    // Worker i exits once i >= active_workers (a shrink). Guarded by queue_mutex.
    size_t active_workers = 0;
    std::vector<std::thread> workers;
    // What get_num_threads reports, readable without a lock.
    std::atomic<uint64_t> thread_count{0};
    std::atomic<bool> respawn_pending{false};

    // Written by the module's inline enqueue; see the note at the top of the file.
    std::queue<std::function<void()>, std::deque<std::function<void()>>> task_queue;
    std::mutex queue_mutex;  // guards task_queue, stopped and active_workers
    std::condition_variable task_available;
    bool stopped = false;
};

}  // namespace quorvane::core
