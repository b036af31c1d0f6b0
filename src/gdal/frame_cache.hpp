// A dataset's cache of compressed frames fetched over a network for reads
// still to come: the other bands' frames that lay between the tiles of the
// band a GIS client read first (it reads each band's window in turn), and
// the rest of a row of tiles that a block read started. Least recently used
// frames go first once the budget is full.
#pragma once

#include <vorn/engine.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace vorn {

class FrameCache {
public:
    // The budget when VORN_FRAME_CACHE (MiB) does not set one: the frames of
    // about 1000 tiles of 64 KiB, a few screens of a 4-band raster.
    static constexpr std::uint64_t DEFAULT_BUDGET = 64 << 20;

    FrameCache();
    ~FrameCache() = default;
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;

    using Frame = FrameSource::Frame;
    // The frame at offset, or null; a hit becomes the most recently used.
    Frame find(std::uint64_t offset);
    bool contains(std::uint64_t offset);
    // Called from fetching and decoding threads; never throws (without
    // memory, or for a frame over half the budget, nothing is kept).
    void keep(std::uint64_t offset, std::span<const std::byte> frame) noexcept;

    std::uint64_t budget() const { return budget_; }

    // A window of an overview read for every band ahead of its bands' reads.
    struct Warming {
        const void* overview = nullptr;
        int x = 0, y = 0, w = 0, h = 0;
        bool operator==(const Warming&) const = default;
    };
    // Whether warming differs from the last one (which it then becomes):
    // the next bands' reads of the same window warm nothing again.
    bool first_warming(const Warming& warming);

private:
    struct Entry {
        Frame frame;
        std::list<std::uint64_t>::iterator age;
    };
    const std::uint64_t budget_;
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Entry> frames;
    std::list<std::uint64_t> ages;  // most recent first
    std::uint64_t held = 0;
    Warming last_warming;
};

}  // namespace vorn
