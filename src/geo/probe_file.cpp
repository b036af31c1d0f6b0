/*
 * Builds distinct paths from one atomic counter, starting at 0, so concurrent callers need no
 * lock.
 */
#include "geo/probe_file.hpp"

#include <atomic>
#include <cstdint>

namespace vorn::geo {

namespace {
std::atomic<std::uint64_t> probe_counter{0};
}

std::string next_probe_name() {
    const std::uint64_t n = probe_counter.fetch_add(1, std::memory_order_relaxed);
    return PROBE_PREFIX + std::to_string(n) + ".tif";
}

}  // namespace vorn::geo
