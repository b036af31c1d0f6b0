// The same window of several compatible files into one buffer, one image
// after another along the layout's n axis: one plan of every selected
// image's tiles, run in one dispatch.
#include "read/process.hpp"
#include "read/reads.hpp"
#include "read/tile_failure.hpp"
#include "read/window_parts.hpp"

#include "platform/regular_file.hpp"

#include <vorn/engine.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace vorn {

std::expected<void, Error> try_read_stack(std::span<const char* const> paths,
                                          std::span<const Header* const> headers,
                                          std::span<const int> n_index, std::span<const int> bands,
                                          int y, int h, int x, int w, const LayoutPlan& layout,
                                          std::byte* dst, int threads) {
    if (paths.empty() || paths.size() != headers.size())
        return fail(Cause::invalid_argument,
                    "paths and headers must be non-empty and the same length");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == nullptr)
            return fail(Cause::invalid_argument, "null path at index " + std::to_string(i + 1));
        if (headers[i] == nullptr)
            return fail(Cause::invalid_argument, "null spec at index " + std::to_string(i + 1));
    }
    const Header& first = *headers[0];
    if (auto agree = check_stack(headers); !agree) return agree;
    if (n_index.empty()) return fail(Cause::invalid_argument, "no images selected");
    const std::size_t count = paths.size();
    for (const int v : n_index)
        if (v < 1 || static_cast<std::size_t>(v) > count)
            return fail(Cause::out_of_range, "n=" + std::to_string(v) + " out of range [1, " +
                                                 std::to_string(count) + "]");
    // Every image shares the first's size and bands: the first entry speaks for all.
    const auto first_selected = static_cast<std::size_t>(n_index[0]);
    if (auto fits = check_window(*headers[first_selected - 1], bands, y, h, x, w); !fits)
        return std::unexpected(within("image", first_selected, std::move(fits.error())));

    const ReadScope scope;
    const std::int64_t image_step =
        layout.strides[0] * static_cast<std::int64_t>(first.bytes_per_sample);
    // Each image is opened once however often it is selected. An image that
    // cannot be opened ends the read after the entries before it are read,
    // so a failed tile there is reported first, as when images are read one
    // after another.
    std::vector<const char*> selected;
    for (const int v : n_index) selected.push_back(paths[static_cast<std::size_t>(v) - 1]);
    open_ahead(selected);
    std::vector<std::unique_ptr<OpenFile>> files(count);
    Plan plan;
    plan.spec = make_tile_spec(first);
    std::optional<Error> open_failure;
    for (std::size_t k = 0; k < n_index.size(); ++k) {
        const auto v = static_cast<std::size_t>(n_index[k]);
        auto& file = files[v - 1];
        if (!file) {
            auto opened = OpenFile::open(paths[v - 1]);
            if (!opened) {
                open_failure = within("image", v, std::move(opened.error()));
                break;
            }
            file = std::move(*opened);
        }
        const Plan one = plan_into_layout(*headers[v - 1], file->reader(), bands, y, h, x, w,
                                          layout, dst + static_cast<std::int64_t>(k) * image_step);
        plan.jobs.insert(plan.jobs.end(), one.jobs.begin(), one.jobs.end());
    }
    if (const auto ran = Executor::for_threads(threads).run(plan); !ran)
        return std::unexpected(read_error(ran.error()));
    if (open_failure) return std::unexpected(std::move(*open_failure));
    return {};
}

std::expected<void, std::string> read_stack(std::span<const char* const> paths,
                                            std::span<const Header* const> headers,
                                            std::span<const int> n_index,
                                            std::span<const int> bands, int y, int h, int x, int w,
                                            const LayoutPlan& layout, std::byte* dst,
                                            int threads) {
    return message_only(
        try_read_stack(paths, headers, n_index, bands, y, h, x, w, layout, dst, threads));
}

}  // namespace vorn
