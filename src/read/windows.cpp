// A batch of windows of many stacks into one buffer: every tile of every item
// goes into one plan, which the executor runs in one dispatch (a tile that
// several items need read and decoded once; over a network, one round of
// requests for the whole batch), so a batch of small crops keeps every
// worker busy instead of waiting on one crop after another.
#include "read/process.hpp"
#include "read/reads.hpp"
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

// Whether item agrees with itself and with the first item.
std::expected<void, Error> check_item(const WindowItem& item, const WindowItem& first, int h,
                                      int w) {
    if (item.paths.empty() || item.paths.size() != item.headers.size())
        return fail(Cause::invalid_argument,
                    "paths and headers must be non-empty and the same length");
    for (std::size_t i = 0; i < item.paths.size(); ++i) {
        if (item.paths[i] == nullptr)
            return fail(Cause::invalid_argument, "null path at index " + std::to_string(i + 1));
        if (item.headers[i] == nullptr)
            return fail(Cause::invalid_argument, "null spec at index " + std::to_string(i + 1));
    }
    if (item.paths.size() != first.paths.size())
        return fail(Cause::mismatch, "image count differs from item 1");
    if (item.bands.size() != first.bands.size())
        return fail(Cause::mismatch, "band count differs from item 1");
    if (item.headers[0]->dtype != first.headers[0]->dtype)
        return fail(Cause::mismatch, "dtype differs from item 1");
    if (auto agree = check_stack(item.headers); !agree) return agree;
    return check_window(*item.headers[0], item.bands, item.y, h, item.x, w);
}

// Every tile job of the batch in one plan, each job naming its item; the
// files the jobs read, each opened once.
struct BatchPlan {
    std::vector<std::unique_ptr<OpenFile>> files;
    Plan plan;
};

std::expected<BatchPlan, Error> plan_batch(std::span<const WindowItem> items, int h, int w,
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
                auto file = OpenFile::open(item.paths[i]);
                if (!file)
                    return std::unexpected(
                        within("item", k + 1, within("image", i + 1, std::move(file.error()))));
                reader = &(*file)->reader();
                batch.files.push_back(std::move(*file));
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

std::expected<void, Error> try_read_windows(std::span<const WindowItem> items, int h, int w,
                                            const LayoutPlan& layout, std::byte* dst,
                                            int threads) {
    if (items.empty()) return fail(Cause::invalid_argument, "no items");
    for (std::size_t k = 0; k < items.size(); ++k)
        if (auto fits = check_item(items[k], items[0], h, w); !fits)
            return std::unexpected(within("item", k + 1, std::move(fits.error())));

    std::int64_t item_samples = 1;
    for (const std::int64_t extent : layout.shape) item_samples *= extent;
    const std::int64_t item_step =
        item_samples * static_cast<std::int64_t>(items[0].headers[0]->bytes_per_sample);

    const ReadScope scope;
    auto batch = plan_batch(items, h, w, layout, dst, item_step);
    if (!batch) return std::unexpected(std::move(batch.error()));
    const auto ran = Executor::for_threads(threads).run(batch->plan);
    if (!ran) return std::unexpected(read_error(ran.error()));
    return {};
}

std::expected<void, std::string> read_windows(std::span<const WindowItem> items, int h, int w,
                                              const LayoutPlan& layout, std::byte* dst,
                                              int threads) {
    return message_only(try_read_windows(items, h, w, layout, dst, threads));
}

}  // namespace vorn
