// Running a plan: the one place that decides how a read's bytes come and
// where its tiles decode. Every face (window, stack, batch, the driver's
// reads and block reads) hands its whole plan here.
#include "read/decoder.hpp"
#include "read/executor_counts.hpp"
#include "read/fetch.hpp"
#include "read/first_failure.hpp"
#include "platform/pool.hpp"
#include "read/process.hpp"

#include <vorn/engine.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

namespace vorn {

namespace {

thread_local ExecutorCounts counts;

// The plan's jobs grouped where several need the same tile (one file, one
// offset: a band asked twice, an image selected twice, crops of a batch that
// overlap), the groups in the plan's order of their first jobs, so a read on
// the calling thread meets failures in planning order.
struct TileGroups {
    std::vector<const TileJob*> ordered;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;  // first in ordered, count
};

TileGroups group_tiles(const Plan& plan) {
    TileGroups g;
    g.ordered.reserve(plan.jobs.size());
    for (const TileJob& j : plan.jobs) g.ordered.push_back(&j);
    // By file and offset, and within one tile in planning order.
    std::sort(g.ordered.begin(), g.ordered.end(), [](const TileJob* a, const TileJob* b) {
        return std::tie(a->reader, a->offset, a) < std::tie(b->reader, b->offset, b);
    });
    for (std::uint32_t i = 0; i < g.ordered.size();) {
        std::uint32_t n = 1;
        const TileJob& lead = *g.ordered[i];
        while (i + n < g.ordered.size() && g.ordered[i + n]->reader == lead.reader &&
               g.ordered[i + n]->offset == lead.offset &&
               same_tile_shape(plan.spec_of(*g.ordered[i + n]), plan.spec_of(lead)))
            ++n;
        g.groups.emplace_back(i, n);
        i += n;
    }
    std::sort(g.groups.begin(), g.groups.end(), [&](const auto& a, const auto& b) {
        return g.ordered[a.first] < g.ordered[b.first];
    });
    return g;
}

struct GroupTask {
    const Plan* plan;
    const TileGroups* tiles;
    FirstFailure* outcome;
    std::uint32_t group;

    void operator()() const {
        if (outcome->seen()) return;
        const auto [first, count] = tiles->groups[group];
        const std::span<const TileJob* const> jobs(tiles->ordered.data() + first, count);
        const TileSpec& spec = plan->spec_of(*jobs.front());
        auto decoded = count == 1 ? try_decode_tile(*jobs.front(), spec)
                                  : try_decode_shared_tile(jobs, spec);
        if (!decoded) outcome->record(decoded.error());
    }
};

// Local files: each tile from a positioned read, all groups in one dispatch.
std::expected<void, TileFailure> run_local(const Plan& plan, ThreadPool* pool, unsigned in_flight) {
    const TileGroups tiles = group_tiles(plan);
    FirstFailure outcome;
    std::vector<GroupTask> tasks;
    tasks.reserve(tiles.groups.size());
    for (std::uint32_t g = 0; g < tiles.groups.size(); ++g)
        tasks.push_back({&plan, &tiles, &outcome, g});
    if (pool == nullptr || tasks.size() < 2 || in_flight == 1) {
        for (const GroupTask& t : tasks) {
            t();
            if (outcome.seen()) break;
        }
        return outcome.result();
    }
    ++counts.dispatches;
    // The calling thread decodes too, as one of the read's in_flight.
    ThreadPool::Batch batch(*pool, in_flight == 0 ? 0 : in_flight - 1);
    try {
        for (const GroupTask& task : tasks) batch.submit([t = &task] { (*t)(); });
    } catch (...) {
        // Tasks already queued point at this frame: let them finish
        // (skipping their work) before the error leaves.
        outcome.failed.store(true, std::memory_order_relaxed);
        batch.wait();
        throw;
    }
    batch.work_and_wait();
    return outcome.result();
}

bool any_remote(const Plan& plan) {
    return std::any_of(plan.jobs.begin(), plan.jobs.end(),
                       [](const TileJob& j) { return j.reader != nullptr && j.reader->remote(); });
}

// Files behind a network: jobs whose frames the plan's source holds decode
// from there, the rest are fetched in runs across the whole plan, with the
// extra frames the source asks for, which go back to it.
std::expected<void, TileFailure> run_networked(const Plan& plan, ThreadPool* pool, unsigned in_flight) {
    ++counts.fetched;
    if (plan.frames == nullptr) return run_fetched(plan, pool, FetchCosts::current(), nullptr, in_flight);
    Plan fetched;
    fetched.spec = plan.spec;
    fetched.item_specs = plan.item_specs;
    fetched.jobs.reserve(plan.jobs.size());
    std::vector<HeldFrame> held;
    for (const TileJob& j : plan.jobs) {
        if (FrameSource::Frame frame = plan.frames->held(j))
            held.push_back({j, std::move(frame)});
        else
            fetched.jobs.push_back(j);
    }
    std::vector<ExtraFrame> extras;
    if (!fetched.jobs.empty()) extras = plan.frames->extras(fetched);
    return run_fetched(fetched, pool, FetchCosts::current(), nullptr, in_flight,
                       {held, extras, plan.frames});
}

}  // namespace

const ExecutorCounts& executor_counts() noexcept { return counts; }

Executor Executor::for_threads(int threads) {
    if (threads < 2) return Executor(nullptr);
    const unsigned n = std::min(static_cast<unsigned>(threads), MAX_POOL_WORKERS);
    return Executor(&shared_pool(n), n);
}

std::expected<void, TileFailure> Executor::run(const Plan& plan) const {
    if (plan.jobs.empty()) return {};
    const ReadScope scope;
    ++counts.runs;
    counts.jobs += plan.jobs.size();
    // A file behind a network is fetched in runs of adjacent tiles, planned
    // over every job of the read and decoding as their bytes arrive.
    std::expected<void, TileFailure> ran;
    if (any_remote(plan))
        ran = run_networked(plan, pool, in_flight);
    else
        ran = run_local(plan, pool, in_flight);
    if (!ran) ran.error().item = ran.error().job.item;
    return ran;
}

}  // namespace vorn
