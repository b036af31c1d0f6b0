/*
 * Checks that the pool runs what it is given, that a batch waits for its own tasks alone, and that
 * the shared pool is made once. Tasks capture locals by reference and run on worker threads, so
 * counters and flags are atomic. Batches are waited for, or the pool destroyed, before those
 * locals go.
 */
#include "read/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using vorn::ThreadPool;

TEST(ThreadPool, ZeroWorkersMeansOneThatRunsTasks) {
    ThreadPool pool(0);
    EXPECT_EQ(pool.worker_count(), 1u);
    std::atomic<int> ran{0};
    ThreadPool::Batch batch(pool);
    for (int i = 0; i < 10; ++i) batch.submit([&] { ++ran; });
    batch.wait();
    EXPECT_EQ(ran.load(), 10);
}

TEST(ThreadPool, DestructorRunsEveryQueuedTask) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool(1);
        // The single worker sleeps here while the next 100 tasks queue up behind it, so the
        // destructor finds work left.
        pool.enqueue([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 100; ++i) pool.enqueue([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(ThreadPool, EmptyBatchWaitReturnsAtOnce) {
    ThreadPool pool(2);
    ThreadPool::Batch batch(pool);
    batch.wait();
}

TEST(ThreadPool, EachBatchWaitsForItsOwnTasksOnly) {
    ThreadPool pool(3);
    std::atomic<bool> release_slow{false};
    std::atomic<int> fast_done{0};
    std::thread slow([&] {
        ThreadPool::Batch batch(pool);
        batch.submit([&] {
            while (!release_slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        batch.wait();
        EXPECT_TRUE(release_slow.load());
    });
    {
        ThreadPool::Batch batch(pool);
        // The slow task holds at most one of three workers. If wait() covered the whole pool it
        // would hang, as release_slow is set further down.
        for (int i = 0; i < 200; ++i) batch.submit([&] { ++fast_done; });
        batch.wait();  // returns although the slow batch is still busy
        EXPECT_EQ(fast_done.load(), 200);
    }
    release_slow = true;
    slow.join();
}

// ctest runs each test in its own process, so this is the first call here.
TEST(ThreadPool, SharedPoolKeepsTheFirstCount) {
    ThreadPool& first = vorn::shared_pool(8);
    ThreadPool& second = vorn::shared_pool(2);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.worker_count(), 8u);
}
