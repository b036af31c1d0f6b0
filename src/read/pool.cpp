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
            wake.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (stopping && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }
}

void ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    wake.notify_one();
}

void ThreadPool::Batch::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        ++pending;
    }
    try {
        pool->enqueue([this, task = std::move(task)] {
            task();
            std::lock_guard lock(mutex);
            // Signalled under the lock, so the waiter cannot end the batch mid-signal.
            if (--pending == 0) done.notify_all();
        });
    } catch (...) {
        std::lock_guard lock(mutex);
        --pending;
        throw;
    }
}

void ThreadPool::Batch::wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return pending == 0; });
}

ThreadPool& shared_pool(unsigned count) {
    // A function-local static: thread-safe first construction, retried if it
    // throws, destroyed (draining and joining) at exit or unload.
    static ThreadPool pool(count);
    return pool;
}

}  // namespace vorn
