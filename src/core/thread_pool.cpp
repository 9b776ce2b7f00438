#include "quorvane/core/thread_pool.hpp"

#include "blas.hpp"
#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <utility>

namespace quorvane::core {
namespace {

thread_local bool t_on_worker_thread = false;

// The pool that the fork handlers rebuild; set once, when instance() first builds it.
ThreadPool* g_process_pool = nullptr;

std::atomic<uint64_t> g_fork_generation{0};

void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The caps of the live BlasThreadCap holds, one entry a hold, guarded by the process pool's
// resize_mutex. Never destroyed: a hold may end during static destruction.
std::vector<uint64_t>& blas_caps() {
    static auto* const caps = new std::vector<uint64_t>();
    return *caps;
}

// The caps of the holds this thread took, innermost last: all that a child made by this thread's
// fork() keeps, since the threads that would end the others are not there.
thread_local std::vector<uint64_t> t_blas_caps;

// Set in a child whose parent had holds the child does not keep: its OpenBLAS still runs at the
// count they set until the pool is rebuilt there. Guarded by resize_mutex.
bool g_blas_count_inherited = false;

// OpenBLAS takes the pool's count, or the smallest cap of a live hold. Caller holds resize_mutex.
void set_blas_threads_locked(uint64_t pool_count) {
    uint64_t count = pool_count;
    for (uint64_t cap : blas_caps()) count = std::min(count, cap);
    openblas_set_num_threads(static_cast<int>(std::max<uint64_t>(count, 1)));
}

uint64_t default_thread_count() {
    const uint64_t hardware = std::thread::hardware_concurrency();
    return std::clamp<uint64_t>(hardware, 1, ThreadPool::kMaxThreads);
}

}  // namespace

ThreadPool& ThreadPool::instance() {
    // Leaked on purpose: joining workers from a static destructor races interpreter teardown.
    static ThreadPool* const pool = [] {
        auto* p = new ThreadPool(default_thread_count());
        g_process_pool = p;
        pthread_atfork(&ThreadPool::before_fork, &ThreadPool::after_fork_in_parent, &ThreadPool::after_fork_in_child);
        return p;
    }();
    if (pool->respawn_pending.load(std::memory_order_acquire)) pool->respawn_after_fork();
    return *pool;
}


uint64_t ThreadPool::get_num_threads() { return instance().thread_count.load(std::memory_order_relaxed); }

void ThreadPool::set_num_threads(uint64_t n) {
    if (n > kMaxThreads) {
        throw std::invalid_argument("Number of threads exceeds the limit of 1024: " + std::to_string(n));
    }
    const uint64_t count = n == 0 ? default_thread_count() : n;
    ThreadPool& pool = instance();
    // OpenBLAS is set under the same lock, so the count it ends with is the pool's last one.
    std::lock_guard resize_lock(pool.resize_mutex);
    pool.resize_locked(count);
    set_blas_threads_locked(count);
}

ThreadPool::BlasThreadCap::BlasThreadCap(uint64_t most) : most_(std::max<uint64_t>(most, 1)) {
    ThreadPool& pool = instance();
    std::lock_guard resize_lock(pool.resize_mutex);
    blas_caps().push_back(most_);
    try {
        t_blas_caps.push_back(most_);
    } catch (...) {
        blas_caps().pop_back();
        throw;
    }
    set_blas_threads_locked(pool.thread_count.load(std::memory_order_relaxed));
}

ThreadPool::BlasThreadCap::~BlasThreadCap() {
    // The pool exists since the hold was taken; instance() could start workers, and throw, here.
    ThreadPool& pool = *g_process_pool;
    std::lock_guard resize_lock(pool.resize_mutex);
    // Holds may end in any order; in a child whose fork dropped this one there is no entry.
    for (std::vector<uint64_t>* caps : {&blas_caps(), &t_blas_caps})
        if (const auto it = std::find(caps->rbegin(), caps->rend(), most_); it != caps->rend())
            caps->erase(std::next(it).base());
    set_blas_threads_locked(pool.thread_count.load(std::memory_order_relaxed));
}

bool ThreadPool::in_worker_thread() noexcept { return t_on_worker_thread; }

uint64_t ThreadPool::fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

ThreadPool::ThreadPool(size_t workers_wanted) {
    // Any pool's workers are lost in a child, not only the process pool's.
    static const int fork_counted = pthread_atfork(nullptr, nullptr, &count_fork_in_child);
    (void)fork_counted;
    std::lock_guard resize_lock(resize_mutex);
    resize_locked(std::max<size_t>(workers_wanted, 1));
}

ThreadPool::~ThreadPool() {
    stop();
    for (auto& w : workers) w.join();
}

void ThreadPool::stop() {
    {
        std::lock_guard lock(queue_mutex);
        stopped = true;
    }
    task_available.notify_all();
}

void ThreadPool::worker_loop(size_t index) {
    t_on_worker_thread = true;
    for (;;) {
        std::function<void()> entry;
        {
            std::unique_lock lock(queue_mutex);
            task_available.wait(lock, [&] { return index >= active_workers || stopped || !task_queue.empty(); });
            // Retired by a shrink, which wakes every worker, so queued entries still find one.
            if (index >= active_workers) return;
            if (task_queue.empty()) return;  // stopped and drained
            entry = std::move(task_queue.front());
            task_queue.pop();
        }
        entry();
    }
}

void ThreadPool::resize_locked(size_t count) {
    const size_t current = workers.size();
    {
        std::lock_guard lock(queue_mutex);
        active_workers = count;
    }
    if (count < current) {
        task_available.notify_all();
        for (size_t i = count; i < current; ++i) workers[i].join();
        workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(count), workers.end());
    } else {
        try {
            for (size_t i = current; i < count; ++i) workers.emplace_back(&ThreadPool::worker_loop, this, i);
        } catch (...) {
            // Keep the count truthful: only the workers that started exist.
            {
                std::lock_guard lock(queue_mutex);
                active_workers = workers.size();
            }
            thread_count.store(workers.size(), std::memory_order_relaxed);
            throw;
        }
    }
    thread_count.store(count, std::memory_order_relaxed);
}

void ThreadPool::respawn_after_fork() {
    std::lock_guard resize_lock(resize_mutex);
    if (!respawn_pending.load(std::memory_order_relaxed)) return;
    resize_locked(thread_count.load(std::memory_order_relaxed));
    if (g_blas_count_inherited) {
        g_blas_count_inherited = false;
        set_blas_threads_locked(thread_count.load(std::memory_order_relaxed));
    }
    respawn_pending.store(false, std::memory_order_release);
}

// Holding both locks across fork() leaves the queue and worker list consistent in the child.
void ThreadPool::before_fork() {
    g_process_pool->resize_mutex.lock();
    g_process_pool->queue_mutex.lock();
}

void ThreadPool::after_fork_in_parent() {
    g_process_pool->queue_mutex.unlock();
    g_process_pool->resize_mutex.unlock();
}

// The child has only the forking thread. The workers are gone, but the condition variable still
// counts their waits and the thread objects name threads that do not exist, so nothing of that
// state may be used or destroyed: it is left behind (leaked) and fresh objects are built in its
// place. Queued entries refer to submitters that exist only in the parent and are dropped the
// same way. Workers are started on the next use of the pool, not here, so a child that only
// calls exec() starts none; OpenBLAS's count, where the child dropped some of its parent's holds,
// is set then too (calling OpenBLAS here would start its threads).
void ThreadPool::after_fork_in_child() {
    ThreadPool* p = g_process_pool;
    // The forking thread's holds are a subset of the parent's list: assigning them never
    // allocates.
    std::vector<uint64_t>& caps = blas_caps();
    if (caps.size() != t_blas_caps.size()) g_blas_count_inherited = true;
    caps.assign(t_blas_caps.begin(), t_blas_caps.end());
    new (&p->resize_mutex) std::mutex();
    new (&p->queue_mutex) std::mutex();
    new (&p->task_available) std::condition_variable();
    new (&p->workers) std::vector<std::thread>();
    new (&p->task_queue) decltype(p->task_queue)();
    p->active_workers = 0;
    p->respawn_pending.store(true, std::memory_order_release);
}

}  // namespace quorvane::core
