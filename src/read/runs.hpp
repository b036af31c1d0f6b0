// Tiles stored back to back are fetched together: the jobs of a plan
// grouped into byte runs of one file, one request each, shaped by what a
// request and a byte cost over the network the file lies behind.
#pragma once

#include <vorn/engine.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace vorn {

// Gaps up to this are always read through: a request's own headers and the
// server's work on it cost more than 8 KiB of bytes.
inline constexpr std::uint64_t RUN_MERGE_GAP = 8 * 1024;
// Pieces (one request each) are this large (a single larger tile is a piece
// of its own): 64 in flight fill the default budget, one arrives in about a
// round trip plus 4 MiB at a connection's speed, and fewer requests cost
// less where a store bills them.
inline constexpr std::uint64_t MAX_PIECE_BYTES = 4 * 1024 * 1024;
// ... or smaller, down to this, where a small budget must still let many
// requests be in flight; GDAL's buffer for a response this size stays in
// memory its allocator keeps.
inline constexpr std::uint64_t MIN_PIECE_BYTES = 1024 * 1024;

// What a read's requests cost, for planning its runs.
struct FetchCosts {
    // Defaults until requests have been measured (and when a setting fixes them).
    static constexpr double DEFAULT_LATENCY = 0.020;           // s: object storage's time to first byte
    static constexpr double DEFAULT_BANDWIDTH = 250e6;         // B/s: 2 Gbit/s, a cloud VM's share
    static constexpr unsigned DEFAULT_IN_FLIGHT = 64;          // requests at once
    static constexpr unsigned MAX_IN_FLIGHT = 64;              // the fetching threads
    static constexpr std::uint64_t DEFAULT_BUDGET = 256 << 20;  // fetched bytes held

    double latency = DEFAULT_LATENCY;      // one request's round trip, s
    double bandwidth = DEFAULT_BANDWIDTH;  // bytes a second the link moves for one read
    unsigned in_flight = DEFAULT_IN_FLIGHT;
    std::uint64_t budget = DEFAULT_BUDGET;

    // The settings (VORN_NET_LATENCY in ms, VORN_NET_BANDWIDTH in MB/s,
    // VORN_NET_REQUESTS, VORN_NET_MEMORY in MiB; GDAL configuration options
    // or environment variables), else the latency measured from the requests
    // already made in this process, else the defaults.
    static FetchCosts current();
    // Records the quickest request of a read that just ended (seconds):
    // the latency the next reads plan with, unless a setting fixes it.
    static void measured(double quickest_request);
};

// The shape of one read's runs.
struct RunShape {
    std::uint64_t bridge_gap = RUN_MERGE_GAP;     // gaps up to this are read through
    std::uint64_t max_piece = MIN_PIECE_BYTES;  // no run grows past this
};

// The shape that makes the read quickest by the costs: a gap is bridged
// where reading its bytes costs less than the request it saves (a round
// trip where the read's requests outnumber what may be in flight, else a
// share of one); pieces are as large as the budget allows with every
// request in flight holding one.
RunShape choose_shape(std::span<const TileJob> jobs, const FetchCosts& costs);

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

RunPlan plan_runs(std::span<const TileJob> jobs, RunShape shape);

}  // namespace vorn
