/*
 * Exercises ThreadPool directly, through Batch and through the process-wide shared_pool. Tasks
 * count in atomics captured by reference, so a test waits, by Batch or by the pool's destructor,
 * before it reads a counter. Concurrency shows in tasks that can finish only together, in a batch
 * held open by a flag and in a recorded peak.
 */
#include "platform/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Declared outside the block so that it outlives the pool whose tasks increment it.
    std::atomic<int> ran{0};
    {
        ThreadPool pool(1);
        // Keeps the only worker busy, so the tasks behind it are still queued when the destructor
        // begins.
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
    // The slow batch holds one of the three workers until released, leaving the others to the fast
    // batch.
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
        for (int i = 0; i < 200; ++i) batch.submit([&] { ++fast_done; });
        batch.wait();  // returns although the slow batch is still busy
        EXPECT_EQ(fast_done.load(), 200);
    }
    // Set only after the fast batch has returned. If wait() covered the whole pool, the test would
    // hang before this line.
    release_slow = true;
    slow.join();
}

// Whatever the process asked for before: the pool only grows, to the
// largest count asked for, and never past 1024 workers.
TEST(ThreadPool, SharedPoolGrowsToTheLargestCountAskedForUpTo1024) {
    ThreadPool& pool = vorn::shared_pool(1);
    const std::size_t before = pool.worker_count();
    ASSERT_GE(before, 1u);
    // A pool of 1 is asked for 4, and one of 1022 for 1024, so the request itself stays within the
    // cap.
    const unsigned more = static_cast<unsigned>(std::min<std::size_t>(before + 3, 1024));
    EXPECT_EQ(&vorn::shared_pool(more), &pool);
    EXPECT_EQ(pool.worker_count(), std::max<std::size_t>(before, more));
    EXPECT_EQ(&vorn::shared_pool(2), &pool);
    EXPECT_EQ(pool.worker_count(), std::max<std::size_t>(before, more));  // never shrinks
    EXPECT_EQ(&vorn::shared_pool(5000), &pool);
    EXPECT_EQ(pool.worker_count(), 1024u);
    EXPECT_EQ(vorn::shared_pool(1025).worker_count(), 1024u);
}

TEST(ThreadPool, GrownWorkersRunTasks) {
    ThreadPool pool(1);
    pool.grow(4);
    pool.grow(2);  // no fewer
    EXPECT_EQ(pool.worker_count(), 4u);
    // Four tasks that each wait for all four to have started: they need
    // four workers at once.
    std::atomic<int> started{0};
    ThreadPool::Batch batch(pool);
    for (int i = 0; i < 4; ++i)
        batch.submit([&] {
            // With fewer than four workers the started tasks would spin forever, so a failure here
            // is a hang and not a wrong count.
            ++started;
            while (started.load() < 4) std::this_thread::yield();
        });
    batch.wait();
    EXPECT_EQ(started.load(), 4);
}

// Tasks that take a while and count how many of them run at once.
struct Overlapping {
    std::atomic<int> inside{0}, peak{0}, ran{0};
    void operator()() {
        const int now = ++inside;
        int seen = peak.load();
        // A failed exchange reloads seen with the current peak. With now 3 and seen 2, another
        // thread storing 4 first makes seen 4 and ends the loop, so the peak never goes down.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
        ++ran;
    }
};

TEST(ThreadPool, ABatchRunsAtMostItsLimitOfTasksAtOnce) {
    ThreadPool pool(8);
    const struct {
        unsigned limit;
        bool caller_works;
        int most;  // at once
    } cases[] = {{1, false, 1}, {3, false, 3}, {2, true, 3}, {0, false, 8}, {0, true, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << (c.caller_works ? ", caller works" : ""));
        Overlapping work;
        ThreadPool::Batch batch(pool, c.limit);
        for (int i = 0; i < 60; ++i) batch.submit([&work] { work(); });
        if (c.caller_works)
            batch.work_and_wait();
        else
            batch.wait();
        EXPECT_EQ(work.ran.load(), 60);
        // The upper bound is exact, while the lower one stops at 3, so the wide cases pass without
        // all 8 or 9 runners overlapping.
        EXPECT_LE(work.peak.load(), c.most);
        // 60 tasks of 2 ms leave every runner time to start.
        EXPECT_GE(work.peak.load(), std::min(c.most, 3));
    }
}
