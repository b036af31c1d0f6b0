// The worker pool: a fixed set of threads and one FIFO queue of tasks. A
// Batch groups the tasks of one read so its thread can wait for exactly them.
#pragma once

#include <condition_variable>
#include <cstddef>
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

        // The wrapper holds this batch and the task; for a task of one
        // pointer it fits std::function's inline storage, so submitting
        // allocates nothing.
        template <class Task>
        void submit(Task task) {
            count_in();
            try {
                pool->enqueue([this, task = std::move(task)]() mutable {
                    task();
                    count_out();
                });
            } catch (...) {
                count_out();
                throw;
            }
        }
        void wait();

    private:
        void count_in();
        void count_out();
        ThreadPool* pool;
        std::mutex mutex;
        std::condition_variable done;
        std::size_t pending = 0;
    };

private:
    void worker_loop();
    void stop_and_join() noexcept;

    // A ring of task slots that only grows: queuing allocates nothing once
    // the ring has room for the longest queue seen.
    std::vector<std::thread> workers;
    std::vector<std::function<void()>> tasks;
    std::size_t head = 0;
    std::size_t queued = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
};

// The process-wide pool, made with the count of the first call in this
// process (a child made by fork makes its own: read/process.hpp).
ThreadPool& shared_pool(unsigned count);

}  // namespace vorn
