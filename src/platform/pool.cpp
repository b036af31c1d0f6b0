#include "platform/pool.hpp"

#include <utility>

namespace vorn {

namespace {

// Puts task at the back of a ring that only grows (unrolled into a larger
// one, oldest first, when full).
void ring_push(std::vector<std::function<void()>>& ring, std::size_t& head, std::size_t& queued,
               std::function<void()>&& task) {
    if (queued == ring.size()) {
        std::vector<std::function<void()>> larger(ring.empty() ? 64 : ring.size() * 2);
        for (std::size_t i = 0; i < queued; ++i) larger[i] = std::move(ring[(head + i) % ring.size()]);
        ring = std::move(larger);
        head = 0;
    }
    ring[(head + queued) % ring.size()] = std::move(task);
    ++queued;
}

std::function<void()> ring_pop(std::vector<std::function<void()>>& ring, std::size_t& head,
                               std::size_t& queued) {
    std::function<void()> task = std::move(ring[head]);
    head = (head + 1) % ring.size();
    --queued;
    return task;
}

}  // namespace

ThreadPool::ThreadPool(unsigned count) {
    try {
        grow(count == 0 ? 1 : count);
    } catch (...) {
        // Workers already started are stopped and joined before the error travels on.
        stop_and_join();
        throw;
    }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::grow(unsigned count) {
    std::lock_guard lock(grow_mutex);
    if (workers.size() >= count) return;
    workers.reserve(count);
    while (workers.size() < count) {
        workers.emplace_back([this] { worker_loop(); });
        started.store(workers.size(), std::memory_order_release);
    }
}

void ThreadPool::stop_and_join() noexcept {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    std::lock_guard lock(grow_mutex);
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
            task = ring_pop(tasks, head, queued);
        }
        task();
    }
}

void ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        ring_push(tasks, head, queued, std::move(task));
    }
    wake.notify_one();
}

void ThreadPool::Batch::push(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        ring_push(ring, head, queued, std::move(task));
        if (limit != 0 && runners >= limit) return;  // a runner takes it
        ++runners;
    }
    try {
        pool->enqueue([this] { drain(); });
    } catch (...) {
        // The runner never came: the task waits for another runner, or, when
        // none runs, is taken back so the batch can end.
        std::lock_guard lock(mutex);
        if (--runners == 0) {
            queued = 0;
            ring.clear();
            head = 0;
        }
        done.notify_all();
        throw;
    }
}

void ThreadPool::Batch::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (queued == 0) {
                // Signalled under the lock, so the waiter cannot end the
                // batch mid-signal; this runner touches nothing of it after.
                if (--runners == 0) done.notify_all();
                return;
            }
            task = ring_pop(ring, head, queued);
        }
        task();
    }
}

void ThreadPool::Batch::work_and_wait() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (queued == 0) break;
            task = ring_pop(ring, head, queued);
        }
        task();
    }
    wait();
}

void ThreadPool::Batch::wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return runners == 0 && queued == 0; });
}

}  // namespace vorn
