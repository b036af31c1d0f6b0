// Running a plan whose files lie behind a network: its runs are requested
// together by fetching threads of their own (however many decode), and each
// run's tiles decode as soon as its bytes have arrived.
#pragma once

#include "read/runs.hpp"

#include <vorn/engine.hpp>

namespace vorn {

class ThreadPool;

// The fetching threads: at most this many requests are in flight at once.
inline constexpr unsigned MAX_FETCHES = FetchCosts::MAX_IN_FLIGHT;

// What a fetched read did, for tests and benchmarks.
struct FetchStats {
    std::uint64_t requests = 0;   // requests sent, retries included
    std::uint64_t bytes = 0;      // bytes asked for
    std::uint64_t peak_held = 0;  // most fetched bytes held at once
};

// Frames a read brings besides its plan's jobs: frames already in memory,
// decoded with the fetched ones, and extra frames fetched in the same runs
// for later reads, handed to store (those that arrive whole; one that does
// not fails nothing).
struct HeldFrame {
    TileJob job;
    FrameSource::Frame frame;
};
struct FetchFrames {
    std::span<const HeldFrame> held;
    std::span<const ExtraFrame> extras;
    FrameSource* store = nullptr;
};

// Fetches and decodes the whole plan (every file and item of one read, so
// its runs are requested together and a tile several jobs need is fetched
// once): its runs shaped by the costs (choose_shape), decoded on the pool
// when there is one, with at most in_flight decodes at once (0: the pool's
// workers), else on the calling thread. Holds
// at most costs.budget bytes of fetched runs (or one larger run) at a time;
// GDAL gathers each response in a buffer of its own first, so the read's
// fetching holds at most twice that beyond its destination. Held frames
// decode first, within the same in_flight, while the runs are fetched.
std::expected<void, TileFailure> run_fetched(const Plan& plan, ThreadPool* pool,
                                             const FetchCosts& costs = FetchCosts::current(),
                                             FetchStats* stats = nullptr,
                                             unsigned in_flight = 0,
                                             const FetchFrames& frames = {});

}  // namespace vorn
