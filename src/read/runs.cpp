#include "read/runs.hpp"

#include <cpl_conv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace vorn {

namespace {

// The latency measured from earlier reads, in microseconds (0: none yet).
std::atomic<std::uint64_t> measured_latency_us{0};

double setting(const char* name, double fallback) {
    const char* v = CPLGetConfigOption(name, nullptr);
    if (v == nullptr || v[0] == '\0') return fallback;
    const double d = CPLAtof(v);
    return d > 0 ? d : fallback;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The piece size: the largest, unless the budget would then not let the
// requests in flight all hold one. A read of many pieces is one round while
// they fit in flight; a smaller read is fewer requests, each arriving in
// about a round trip plus its bytes at a connection's speed.
std::uint64_t piece_for(const FetchCosts& costs) {
    const std::uint64_t by_budget = costs.budget / std::max(costs.in_flight, 1u);
    return std::clamp<std::uint64_t>(by_budget, MIN_PIECE_BYTES, MAX_PIECE_BYTES);
}

}  // namespace

FetchCosts FetchCosts::current() {
    FetchCosts c;
    const std::uint64_t seen = measured_latency_us.load(std::memory_order_relaxed);
    c.latency = setting("VORN_NET_LATENCY", seen != 0 ? seen / 1000.0 : DEFAULT_LATENCY * 1e3) / 1e3;
    c.bandwidth = setting("VORN_NET_BANDWIDTH", DEFAULT_BANDWIDTH / 1e6) * 1e6;
    c.in_flight = static_cast<unsigned>(std::clamp(setting("VORN_NET_REQUESTS", DEFAULT_IN_FLIGHT), 1.0, static_cast<double>(MAX_IN_FLIGHT)));
    c.budget = static_cast<std::uint64_t>(
        std::max(1.0, setting("VORN_NET_MEMORY", static_cast<double>(DEFAULT_BUDGET >> 20))) * (1 << 20));
    return c;
}

void FetchCosts::measured(double quickest_request) {
    if (!(quickest_request > 0)) return;
    // Half the old estimate, half the new: a slow moment moves it, one
    // outlier does not settle it.
    const auto sample = static_cast<std::uint64_t>(quickest_request * 1e6) + 1;
    std::uint64_t old = measured_latency_us.load(std::memory_order_relaxed);
    const std::uint64_t next = old == 0 ? sample : (old + sample) / 2;
    measured_latency_us.compare_exchange_strong(old, next, std::memory_order_relaxed);
}

RunShape choose_shape(std::span<const TileJob> jobs, const FetchCosts& costs) {
    // The read's byte ranges merged where they touch, by file and offset.
    struct Range {
        const FileReader* reader;
        std::uint64_t begin, end;
    };
    std::vector<Range> ranges;
    ranges.reserve(jobs.size());
    for (const TileJob& j : jobs) ranges.push_back({j.reader, j.offset, j.offset + j.compressed_bytes});
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        if (a.reader != b.reader) return std::less<>()(a.reader, b.reader);
        return a.begin < b.begin;
    });
    std::uint64_t bytes = 0;
    std::uint64_t segments = 0;
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 0; i < ranges.size();) {
        std::uint64_t end = ranges[i].end;
        const std::uint64_t begin = ranges[i].begin;
        std::size_t k = i + 1;
        while (k < ranges.size() && ranges[k].reader == ranges[i].reader && ranges[k].begin <= end)
            end = std::max(end, ranges[k++].end);
        bytes += end - begin;
        ++segments;
        if (k < ranges.size() && ranges[k].reader == ranges[i].reader) gaps.push_back(ranges[k].begin - end);
        i = k;
    }
    std::sort(gaps.begin(), gaps.end());

    // The time of the read when the k smallest gaps are bridged: its rounds
    // of requests at the latency, its bytes at the bandwidth, and a share of
    // a round trip per request (requests in flight overlap but are not free).
    const auto cost = [&](std::size_t k, std::uint64_t bridged) {
        const std::uint64_t b = bytes + bridged;
        const std::uint64_t piece = piece_for(costs);
        const std::uint64_t requests = std::max<std::uint64_t>(segments - k, ceil_div(b, piece));
        const std::uint64_t at_once =
            std::clamp<std::uint64_t>(costs.budget / piece, 1, std::max(costs.in_flight, 1u));
        const double rounds = static_cast<double>(ceil_div(requests, at_once));
        return rounds * costs.latency + static_cast<double>(b) / costs.bandwidth +
               static_cast<double>(requests) * costs.latency / std::max(costs.in_flight, 1u);
    };
    std::size_t best_k = 0;
    std::uint64_t bridged = 0;
    double best = cost(0, 0);
    for (std::size_t k = 1; k <= gaps.size(); ++k) {
        bridged += gaps[k - 1];
        // Equal gaps go together: a threshold bridges all of them.
        if (k < gaps.size() && gaps[k] == gaps[k - 1]) continue;
        const double c = cost(k, bridged);
        if (c < best) {
            best = c;
            best_k = k;
        }
    }
    RunShape shape;
    if (best_k > 0) shape.bridge_gap = std::max(RUN_MERGE_GAP, gaps[best_k - 1]);
    shape.max_piece = piece_for(costs);
    return shape;
}

RunPlan plan_runs(std::span<const TileJob> jobs, RunShape shape) {
    RunPlan p;
    p.order.resize(jobs.size());
    std::iota(p.order.begin(), p.order.end(), 0u);
    std::stable_sort(p.order.begin(), p.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const TileJob &x = jobs[a], &y = jobs[b];
        if (x.reader != y.reader) return std::less<>()(x.reader, y.reader);
        return x.offset < y.offset;
    });
    for (std::uint32_t i = 0; i < p.order.size(); ++i) {
        const TileJob& job = jobs[p.order[i]];
        const std::uint64_t end = job.offset + job.compressed_bytes;
        if (!p.runs.empty()) {
            Run& last = p.runs.back();
            const std::uint64_t last_end = last.offset + last.size;
            // Jobs of one tile (a repeated band) or overlapping ranges join
            // whatever their size; otherwise a gap the shape bridges is read
            // through while the run stays within its bound.
            const bool joins = last.reader == job.reader && job.offset <= last_end + shape.bridge_gap &&
                               (job.offset < last_end ||
                                std::max(end, last_end) - last.offset <= shape.max_piece);
            if (joins) {
                last.size = std::max(end, last_end) - last.offset;
                ++last.count;
                continue;
            }
        }
        p.runs.push_back({job.reader, job.offset, job.compressed_bytes, i, 1});
    }
    return p;
}

}  // namespace vorn
