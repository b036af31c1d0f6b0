// The worker pool: a set of threads that only grows and one FIFO queue of
// tasks. A Batch groups the tasks of one read so its thread can wait for
// exactly them, and keeps at most its own count of them in flight however
// many workers the pool has.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn {

// The most workers the process's pool grows to, and the most tasks one read
// keeps in flight: beyond a machine's cores more threads only cost memory.
inline constexpr unsigned MAX_POOL_WORKERS = 1024;

class ThreadPool {
public:
    explicit ThreadPool(unsigned count);  // max(count, 1) workers
    ~ThreadPool();                        // runs every queued task, joins the workers
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void enqueue(std::function<void()> task);
    std::size_t worker_count() const { return started.load(std::memory_order_acquire); }
    // Starts workers until there are count; never stops any. If a thread
    // cannot be started the error travels on and the workers already
    // running stay.
    void grow(unsigned count);

    class Batch {
    public:
        // At most limit of the batch's tasks run at once (0: no bound but
        // the pool's workers); the others wait in the batch, not in the pool.
        explicit Batch(ThreadPool& pool, unsigned limit = 0) : pool(&pool), limit(limit) {}
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // The task is kept in the batch's own ring; the pool gets a runner
        // that holds only this batch, which fits std::function's inline
        // storage, and for a task of one pointer so does the task: once the
        // ring has room, submitting allocates nothing.
        template <class Task>
        void submit(Task task) {
            push(std::function<void()>(std::move(task)));
        }
        void wait();
        // The calling thread runs the batch's waiting tasks too, then waits
        // for the rest: with a limit of n - 1, n threads work on the batch,
        // and the first task starts without waking anyone.
        void work_and_wait();

    private:
        void push(std::function<void()> task);
        void drain();  // a runner: the batch's tasks one after another
        ThreadPool* pool;
        unsigned limit;
        std::mutex mutex;
        std::condition_variable done;
        std::vector<std::function<void()>> ring;
        std::size_t head = 0;
        std::size_t queued = 0;    // tasks in the ring
        std::size_t runners = 0;   // runners queued in the pool or running
    };

private:
    void worker_loop();
    void stop_and_join() noexcept;

    // A ring of task slots that only grows: queuing allocates nothing once
    // the ring has room for the longest queue seen.
    std::vector<std::thread> workers;  // guarded by grow_mutex
    std::atomic<std::size_t> started{0};
    std::mutex grow_mutex;
    std::vector<std::function<void()>> tasks;
    std::size_t head = 0;
    std::size_t queued = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
};

// The process-wide pool, grown to the largest count asked for so far (at
// most MAX_POOL_WORKERS); a child made by fork makes its own
// (read/process.hpp).
ThreadPool& shared_pool(unsigned count);

}  // namespace vorn
