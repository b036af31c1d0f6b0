// A batch of windows of many stacks into one buffer: every tile of every item
// goes into one plan, which the executor runs in one dispatch (a tile that
// several items need read and decoded once; over a network, one round of
// requests for the whole batch), so a batch of small crops keeps every
// worker busy instead of waiting on one crop after another.
#include "read/process.hpp"
#include "read/tile_failure.hpp"
#include "read/window_parts.hpp"

#include <vorn/engine.hpp>

#include <memory>
#include <string>
#include <string_view>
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

// Every tile job of the batch in one plan, each job naming its item; the
// files the jobs read, each opened once.
struct BatchPlan {
    std::vector<std::unique_ptr<OpenFile>> files;
    Plan plan;
};

std::expected<BatchPlan, std::string> plan_batch(std::span<const WindowItem> items, int h, int w,
                                                 const LayoutPlan& layout, std::byte* dst,
                                                 std::int64_t item_step) {
    BatchPlan batch;
    std::vector<const char*> paths;
    for (const WindowItem& item : items) paths.insert(paths.end(), item.paths.begin(), item.paths.end());
    open_ahead(paths);
    std::unordered_map<std::string_view, FileReader*> readers;
    batch.plan.spec = make_tile_spec(*items[0].headers[0]);
    batch.plan.item_specs.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        const WindowItem& item = items[k];
        const Header& first = *item.headers[0];
        const std::int64_t image_step =
            layout.strides[0] * static_cast<std::int64_t>(first.bytes_per_sample);
        batch.plan.item_specs.push_back(make_tile_spec(first));
        for (std::size_t i = 0; i < item.paths.size(); ++i) {
            FileReader*& reader = readers[item.paths[i]];
            if (reader == nullptr) {
                std::string cause;
                auto file = OpenFile::open(item.paths[i], &cause);
                if (!file)
                    return std::unexpected(item_error(
                        k + 1, "image " + std::to_string(i + 1) + ": " +
                                   could_not_open(item.paths[i], cause)));
                reader = &file->reader();
                batch.files.push_back(std::move(file));
            }
            std::byte* slot = dst + static_cast<std::int64_t>(k) * item_step +
                              static_cast<std::int64_t>(i) * image_step;
            const Plan one = plan_into_layout(*item.headers[i], *reader, item.bands, item.y, h,
                                              item.x, w, layout, slot);
            const std::size_t from = batch.plan.jobs.size();
            batch.plan.jobs.insert(batch.plan.jobs.end(), one.jobs.begin(), one.jobs.end());
            for (std::size_t j = from; j < batch.plan.jobs.size(); ++j)
                batch.plan.jobs[j].item = static_cast<std::uint32_t>(k + 1);
        }
    }
    return batch;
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
    const auto ran = Executor::for_threads(threads).run(batch->plan);
    if (!ran) return std::unexpected(tile_message(ran.error()));
    return {};
}

}  // namespace vorn
