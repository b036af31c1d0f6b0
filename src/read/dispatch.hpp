// One pool task per entry of a task list, then a wait for all of them.
#pragma once

#include "read/first_failure.hpp"
#include "read/pool.hpp"

#include <vector>

namespace vorn {

// Each pool task holds one pointer, to its entry in tasks, so it and the
// batch's wrapper fit std::function's inline storage: nothing is allocated
// per task. A Task is callable and records its failure in outcome.
template <class Task>
void run_on_pool(ThreadPool& pool, const std::vector<Task>& tasks, FirstFailure& outcome) {
    ThreadPool::Batch batch(pool);
    try {
        for (const Task& task : tasks) batch.submit([t = &task] { (*t)(); });
    } catch (...) {
        // Tasks already queued point at the caller's frame: let them finish
        // (skipping their work) before the error leaves.
        outcome.failed.store(true, std::memory_order_relaxed);
        batch.wait();
        throw;
    }
    batch.wait();
}

}  // namespace vorn
