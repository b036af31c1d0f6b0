// What the executor did for the reads of the calling thread: lets tests see
// that a face went through it, and in how many dispatches.
#pragma once

#include <cstdint>

namespace vorn {

struct ExecutorCounts {
    std::uint64_t runs = 0;        // plans run with at least one job
    std::uint64_t jobs = 0;        // their jobs
    std::uint64_t dispatches = 0;  // runs whose jobs went to the pool as one batch
    std::uint64_t fetched = 0;     // runs over the network path (fetched, or frames a FrameSource held)
};

const ExecutorCounts& executor_counts() noexcept;

}  // namespace vorn
