// The first failure among jobs that run at once: the first job to fail
// leaves its cause, later ones only see that the read has failed.
#pragma once

#include <vorn/engine.hpp>

#include <atomic>

namespace vorn {

struct FirstFailure {
    std::atomic<bool> failed{false};
    std::atomic<bool> claimed{false};
    TileFailure first;

    bool seen() const { return failed.load(std::memory_order_relaxed); }
    void record(const TileFailure& f) {
        failed.store(true, std::memory_order_relaxed);
        if (!claimed.exchange(true, std::memory_order_acq_rel)) first = f;
    }
    // Read once every job that may record has finished (a batch's wait or
    // a join orders the write before this).
    std::expected<void, TileFailure> result() const {
        if (claimed.load(std::memory_order_acquire)) return std::unexpected(first);
        return {};
    }
};

}  // namespace vorn
