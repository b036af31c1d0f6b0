// Buffers that finished network runs gave back, kept for the next runs, so
// that fetched bytes land in pages already touched rather than fresh ones:
// the kernel's zeroing of fresh pages costs a read over a fast link a good
// part of its CPU time. At most SPARE_BUFFERS are kept between reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn {

// 8 pieces of at most 4 MiB: up to 32 MiB kept while no read runs.
inline constexpr std::size_t SPARE_BUFFERS = 8;

class SpareBuffers {
public:
    struct Buffer {
        std::unique_ptr<std::byte[]> bytes;
        std::uint64_t capacity = 0;
    };

    SpareBuffers() { kept.reserve(SPARE_BUFFERS); }

    // A kept buffer of at least size bytes, or an empty one.
    Buffer take(std::uint64_t size) {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (kept[i].capacity < size) continue;
            Buffer b = std::move(kept[i]);
            kept[i] = std::move(kept.back());
            kept.pop_back();
            return b;
        }
        return {};
    }
    // Keeps the buffer while there is room (reserved: never allocates).
    void give(Buffer& b) {
        std::lock_guard lock(mutex);
        if (b.bytes && kept.size() < kept.capacity()) kept.push_back(std::move(b));
        b = {};
    }

private:
    std::mutex mutex;
    std::vector<Buffer> kept;
};

}  // namespace vorn
