// The worker pool: a fixed set of threads and one FIFO queue of tasks. A
// Batch groups the tasks of one read so its thread can wait for exactly them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn {

class ThreadPool {
public:
    explicit ThreadPool(unsigned count);  // max(count, 1) workers
    ~ThreadPool();                        // runs every queued task, joins the workers
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void enqueue(std::function<void()> task);
    std::size_t worker_count() const { return workers.size(); }

    class Batch {
    public:
        explicit Batch(ThreadPool& pool) : pool(&pool) {}
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        void submit(std::function<void()> task);
        void wait();

    private:
        ThreadPool* pool;
        std::mutex mutex;
        std::condition_variable done;
        std::size_t pending = 0;
    };

private:
    void worker_loop();
    void stop_and_join() noexcept;

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
};

// The process-wide pool, made with the count of the first call.
ThreadPool& shared_pool(unsigned count);

}  // namespace vorn
