// Running a plan whose files lie behind a network: its runs are requested
// together by fetching threads of their own (however many decode), and each
// run's tiles decode as soon as its bytes have arrived.
#pragma once

#include "read/runs.hpp"

#include <vorn/engine.hpp>

namespace vorn {

class ThreadPool;

// At most this many requests are in flight at once: with runs of
// RUN_MAX_BYTES, the whole FETCH_BUDGET.
inline constexpr unsigned MAX_FETCHES = 32;

// Fetches and decodes the whole plan (every file and item of one read, so
// its runs are requested together and a tile several jobs need is fetched
// once). Decodes on the pool when there is one, with at most in_flight
// decodes at once (0: the pool's workers), else on the calling thread. Holds
// at most budget bytes of fetched runs (or one larger run) at a time.
std::expected<void, TileFailure> run_fetched(const Plan& plan, ThreadPool* pool,
                                             std::uint64_t budget = FETCH_BUDGET,
                                             unsigned in_flight = 0);

}  // namespace vorn
