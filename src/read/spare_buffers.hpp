// Buffers of RUN_MAX_BYTES that finished network runs gave back, kept for the
// next runs (at most a fetch budget's worth), so that fetched bytes land in
// pages already touched rather than fresh ones: the kernel's zeroing of fresh
// pages costs a read over a fast link a good part of its CPU time.
#pragma once

#include "read/runs.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn {

class SpareBuffers {
public:
    SpareBuffers() { kept.reserve(FETCH_BUDGET / RUN_MAX_BYTES); }

    std::unique_ptr<std::byte[]> take() {
        std::lock_guard lock(mutex);
        if (kept.empty()) return nullptr;
        auto b = std::move(kept.back());
        kept.pop_back();
        return b;
    }
    // Keeps the buffer while there is room (reserved: never allocates).
    void give(std::unique_ptr<std::byte[]>& b) {
        std::lock_guard lock(mutex);
        if (b && kept.size() < kept.capacity()) kept.push_back(std::move(b));
    }

private:
    std::mutex mutex;
    std::vector<std::unique_ptr<std::byte[]>> kept;
};

}  // namespace vorn
