/*
 * Runs queued tasks on a fixed set of threads that share one ring of slots under one mutex.
 * Enqueuing adds a task at the tail and wakes a worker, which takes the oldest and runs it with
 * the lock released. A batch counts each task before it is queued and again after it has run, so
 * its wait ends when none are pending.
 */
#include "read/pool.hpp"

namespace vorn {

ThreadPool::ThreadPool(unsigned count) {
    if (count == 0) count = 1;
    workers.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) workers.emplace_back([this] { worker_loop(); });
    } catch (...) {
        // Workers already started are stopped and joined before the error travels on.
        stop_and_join();
        throw;
    }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() noexcept {
    {
        std::lock_guard lock(mutex);
        // Set under the lock, so a worker about to sleep cannot miss the wake-up.
        stopping = true;
    }
    wake.notify_all();
    for (auto& w : workers)
        if (w.joinable()) w.join();
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || queued > 0; });
            if (stopping && queued == 0) return;
            task = std::move(tasks[head]);
            head = (head + 1) % tasks.size();
            --queued;
        }
        task();
    }
}

void ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        if (queued == tasks.size()) {
            // Full: unroll the ring into a larger one, oldest task first.
            std::vector<std::function<void()>> larger(tasks.empty() ? 64 : tasks.size() * 2);
            for (std::size_t i = 0; i < queued; ++i)
                larger[i] = std::move(tasks[(head + i) % tasks.size()]);
            tasks = std::move(larger);
            head = 0;
        }
        // The tail wraps: with 64 slots, head 62 and 5 queued, the task goes into slot 67 % 64 =
        // 3.
        tasks[(head + queued) % tasks.size()] = std::move(task);
        ++queued;
    }
    wake.notify_one();
}

void ThreadPool::Batch::count_in() {
    std::lock_guard lock(mutex);
    ++pending;
}

void ThreadPool::Batch::count_out() {
    std::lock_guard lock(mutex);
    // Signalled under the lock, so the waiter cannot end the batch mid-signal.
    if (--pending == 0) done.notify_all();
}

void ThreadPool::Batch::wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return pending == 0; });
}

}  // namespace vorn
