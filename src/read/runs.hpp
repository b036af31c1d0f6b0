// Tiles stored back to back are fetched together: the jobs of a plan
// grouped into byte runs of one file, one request each.
#pragma once

#include <vorn/engine.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace vorn {

// Two runs of one file closer than this are fetched as one: the bytes in
// between cost less than the round trip a request of their own adds. With
// MAX_FETCHES (32) requests in flight their round trips overlap, so one more
// request adds about a 32nd of a round trip: 0.6 ms of object storage's
// 20 ms, in which a 100 Mbit/s link moves 8 KiB. So a read of some bands of
// a band-separate file skips the other bands' frames between the wanted ones
// (each at least a few KiB unless the image is nearly empty) rather than
// downloading the whole file.
inline constexpr std::uint64_t RUN_MERGE_GAP = 8 * 1024;
// No run grows past this (a single larger tile is a run of its own), so a
// read holds at most FETCH_BUDGET bytes of fetched, not yet decoded tiles
// (or one larger tile), whatever the size of its window. Runs of 1 MiB let
// the budget's worth be requested at once by many fetching threads, which
// keeps a link busy through a round trip of tens of milliseconds, and a
// window's few runs arrive in parallel; GDAL's own buffer for a response
// of this size stays in memory its allocator keeps, where larger ones take
// fresh pages on every request.
inline constexpr std::uint64_t RUN_MAX_BYTES = 1024 * 1024;
// GDAL gathers each response in a buffer of its own before handing it over,
// so with every request of the budget in flight a read's fetching holds at
// most twice this beyond its destination.
inline constexpr std::uint64_t FETCH_BUDGET = 32 * 1024 * 1024;

struct Run {
    FileReader* reader = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t first = 0;  // into RunPlan::order
    std::uint32_t count = 0;
};

struct RunPlan {
    std::vector<std::uint32_t> order;  // job indices by file, then offset
    std::vector<Run> runs;
};

RunPlan plan_runs(std::span<const TileJob> jobs);

}  // namespace vorn
