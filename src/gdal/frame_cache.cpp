/*
 * Holds copies of compressed frames by offset, within a byte budget fixed at construction. The map
 * finds a frame and the list orders offsets by use, each map entry keeping its place in the list.
 * One mutex guards both, along with the byte count and the last warming.
 */
#include "gdal/frame_cache.hpp"

#include <cpl_conv.h>

#include <algorithm>
#include <new>

namespace vorn {

namespace {

std::uint64_t budget_setting() {
    const char* v = CPLGetConfigOption("VORN_FRAME_CACHE", nullptr);
    if (v == nullptr || v[0] == '\0') return FrameCache::DEFAULT_BUDGET;
    // Fractions count: "0.5" gives 524288 bytes. A negative value gives 0, and then no frame with
    // any bytes is kept.
    return static_cast<std::uint64_t>(std::max(0.0, CPLAtof(v)) * (1 << 20));
}

}  // namespace

FrameCache::FrameCache() : budget_(budget_setting()) {}

FrameCache::Frame FrameCache::find(std::uint64_t offset) {
    std::lock_guard lock(mutex);
    const auto it = frames.find(offset);
    if (it == frames.end()) return nullptr;
    ages.splice(ages.begin(), ages, it->second.age);
    return it->second.frame;
}

bool FrameCache::contains(std::uint64_t offset) {
    std::lock_guard lock(mutex);
    return frames.contains(offset);
}

bool FrameCache::first_warming(const Warming& warming) {
    std::lock_guard lock(mutex);
    if (warming == last_warming) return false;
    last_warming = warming;
    return true;
}

void FrameCache::keep(std::uint64_t offset, std::span<const std::byte> frame) noexcept {
    if (frame.size() > budget_ / 2) return;
    try {
        auto copy = std::make_shared<const std::vector<std::byte>>(frame.begin(), frame.end());
        std::lock_guard lock(mutex);
        if (frames.contains(offset)) return;
        ages.push_front(offset);
        // The entry needs its list node first, so a failed insertion must take the node back or
        // eviction would meet an offset without a frame.
        try {
            frames.emplace(offset, Entry{std::move(copy), ages.begin()});
        } catch (...) {
            ages.pop_front();
            throw;
        }
        held += frame.size();
        // The newest frame is at the front and at most half the budget, so eviction from the back
        // stops before reaching it.
        while (held > budget_ && !ages.empty()) {
            const auto old = frames.find(ages.back());
            held -= old->second.frame->size();
            frames.erase(old);
            ages.pop_back();
        }
    } catch (const std::bad_alloc&) {
        // Keeping frames is a bonus: without memory the next read fetches them.
    }
}

}  // namespace vorn
