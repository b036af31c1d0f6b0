// A batch of windows of many stacks into one buffer: every tile of every item
// is planned first, a tile that several items need is decoded once, and all
// of them go to the pool in one dispatch, so a batch of small crops keeps
// every worker busy instead of waiting on one crop after another.
#include "read/decoder.hpp"
#include "read/dispatch.hpp"
#include "read/first_failure.hpp"
#include "read/pool.hpp"
#include "read/process.hpp"
#include "read/tile_failure.hpp"
#include "read/window_parts.hpp"

#include <vorn/vorn.hpp>

#include <cpl_vsi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vorn {

namespace {

std::string item_error(std::size_t k, std::string_view what) {
    return "item " + std::to_string(k) + ": " + std::string(what);
}

// Empty when item agrees with itself and with the first item, else why not.
std::string item_problem(const WindowItem& item, const WindowItem& first, int h, int w) {
    if (item.paths.empty() || item.paths.size() != item.headers.size())
        return "paths and headers must be non-empty and the same length";
    for (std::size_t i = 0; i < item.paths.size(); ++i) {
        if (item.paths[i] == nullptr) return "null path at index " + std::to_string(i + 1);
        if (item.headers[i] == nullptr) return "null spec at index " + std::to_string(i + 1);
    }
    if (item.paths.size() != first.paths.size()) return "image count differs from item 1";
    if (item.bands.size() != first.bands.size()) return "band count differs from item 1";
    if (item.headers[0]->dtype != first.headers[0]->dtype) return "dtype differs from item 1";
    if (auto m = stack_problem(item.headers); !m.empty()) return m;
    return window_problem(*item.headers[0], item.bands, item.y, h, item.x, w);
}

// Every tile job of the batch, with the item each belongs to.
struct BatchPlan {
    std::vector<std::unique_ptr<OpenFile>> files;
    std::vector<TileJob> jobs;
    std::vector<std::uint32_t> item_of_job;  // 0-based
    std::vector<TileSpec> specs;             // one per item
    bool remote = false;
};

std::expected<BatchPlan, std::string> plan_batch(std::span<const WindowItem> items, int h, int w,
                                                 const LayoutPlan& layout, std::byte* dst,
                                                 std::int64_t item_step) {
    BatchPlan batch;
    std::unordered_map<std::string_view, FileReader*> readers;
    batch.specs.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        const WindowItem& item = items[k];
        const Header& first = *item.headers[0];
        const std::int64_t image_step =
            layout.strides[0] * static_cast<std::int64_t>(first.bytes_per_sample);
        batch.specs.push_back(make_tile_spec(first));
        for (std::size_t i = 0; i < item.paths.size(); ++i) {
            FileReader*& reader = readers[item.paths[i]];
            if (reader == nullptr) {
                std::string cause;
                auto file = OpenFile::open(item.paths[i], &cause);
                if (!file)
                    return std::unexpected(item_error(
                        k + 1, "image " + std::to_string(i + 1) + ": " +
                                   open_failure(item.paths[i], cause)));
                reader = &file->reader();
                batch.remote = batch.remote || reader->remote();
                batch.files.push_back(std::move(file));
            }
            std::byte* slot = dst + static_cast<std::int64_t>(k) * item_step +
                              static_cast<std::int64_t>(i) * image_step;
            const Plan one = plan_into_layout(*item.headers[i], *reader, item.bands, item.y, h,
                                              item.x, w, layout, slot);
            batch.jobs.insert(batch.jobs.end(), one.jobs.begin(), one.jobs.end());
            batch.item_of_job.resize(batch.jobs.size(), static_cast<std::uint32_t>(k));
        }
    }
    return batch;
}

bool same_spec(const TileSpec& a, const TileSpec& b) {
    return a.tile_width == b.tile_width && a.tile_height == b.tile_height &&
           a.bytes_per_sample == b.bytes_per_sample && a.tile_bytes == b.tile_bytes;
}

// The jobs in file order, grouped where several need the same tile.
struct TileGroups {
    std::vector<const TileJob*> ordered;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;  // first in ordered, count
};

TileGroups group_tiles(const BatchPlan& batch) {
    TileGroups g;
    g.ordered.reserve(batch.jobs.size());
    for (const TileJob& j : batch.jobs) g.ordered.push_back(&j);
    std::sort(g.ordered.begin(), g.ordered.end(), [](const TileJob* a, const TileJob* b) {
        return std::tie(a->reader, a->offset) < std::tie(b->reader, b->offset);
    });
    const auto spec_of = [&](const TileJob* j) -> const TileSpec& {
        return batch.specs[batch.item_of_job[static_cast<std::size_t>(j - batch.jobs.data())]];
    };
    for (std::uint32_t i = 0; i < g.ordered.size();) {
        std::uint32_t n = 1;
        while (i + n < g.ordered.size() && g.ordered[i + n]->reader == g.ordered[i]->reader &&
               g.ordered[i + n]->offset == g.ordered[i]->offset &&
               same_spec(spec_of(g.ordered[i + n]), spec_of(g.ordered[i])))
            ++n;
        g.groups.emplace_back(i, n);
        i += n;
    }
    return g;
}

struct GroupTask {
    const BatchPlan* batch;
    const TileGroups* tiles;
    FirstFailure* outcome;
    std::uint32_t group;

    void operator()() const {
        if (outcome->seen()) return;
        const auto [first, count] = tiles->groups[group];
        const std::span<const TileJob* const> jobs(tiles->ordered.data() + first, count);
        const std::size_t index = static_cast<std::size_t>(jobs.front() - batch->jobs.data());
        const TileSpec& spec = batch->specs[batch->item_of_job[index]];
        auto failed = count == 1 ? try_decode_tile(*jobs.front(), spec)
                                 : try_decode_shared_tile(jobs, spec);
        if (!failed) return;
        failed->item = batch->item_of_job[index] + 1;
        outcome->record(*failed);
    }
};

std::expected<void, TileFailure> run_groups(const BatchPlan& batch, ThreadPool* pool) {
    const TileGroups tiles = group_tiles(batch);
    FirstFailure outcome;
    std::vector<GroupTask> tasks;
    tasks.reserve(tiles.groups.size());
    for (std::uint32_t g = 0; g < tiles.groups.size(); ++g)
        tasks.push_back({&batch, &tiles, &outcome, g});
    if (pool == nullptr || tasks.size() < 2) {
        for (const GroupTask& t : tasks) {
            t();
            if (outcome.seen()) break;
        }
        return outcome.result();
    }
    run_on_pool(*pool, tasks, outcome);
    return outcome.result();
}

// Files behind a network: each item's runs are fetched and decoded together,
// one item after another (the run planner reads each file's tiles once).
std::expected<void, TileFailure> run_items(const BatchPlan& batch, ThreadPool* pool) {
    for (std::size_t begin = 0; begin < batch.jobs.size();) {
        const std::uint32_t k = batch.item_of_job[begin];
        std::size_t end = begin;
        while (end < batch.jobs.size() && batch.item_of_job[end] == k) ++end;
        Plan plan;
        plan.spec = batch.specs[k];
        plan.jobs.assign(batch.jobs.begin() + static_cast<std::ptrdiff_t>(begin),
                         batch.jobs.begin() + static_cast<std::ptrdiff_t>(end));
        if (auto ran = Executor(pool).run(plan); !ran) {
            TileFailure f = ran.error();
            f.item = k + 1;
            return std::unexpected(f);
        }
        begin = end;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> read_windows(std::span<const WindowItem> items, int h, int w,
                                              const LayoutPlan& layout, std::byte* dst,
                                              int threads) {
    if (items.empty()) return std::unexpected("no items");
    for (std::size_t k = 0; k < items.size(); ++k)
        if (auto m = item_problem(items[k], items[0], h, w); !m.empty())
            return std::unexpected(item_error(k + 1, m));

    std::int64_t item_samples = 1;
    for (const std::int64_t extent : layout.shape) item_samples *= extent;
    const std::int64_t item_step =
        item_samples * static_cast<std::int64_t>(items[0].headers[0]->bytes_per_sample);

    const ReadScope scope;
    auto batch = plan_batch(items, h, w, layout, dst, item_step);
    if (!batch) return std::unexpected(std::move(batch.error()));
    ThreadPool* pool = pool_for_threads(threads);
    const auto ran = batch->remote ? run_items(*batch, pool) : run_groups(*batch, pool);
    if (!ran) return std::unexpected(tile_message(ran.error()));
    return {};
}

}  // namespace vorn
