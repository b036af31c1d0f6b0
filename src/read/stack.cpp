// The same window of several compatible files into one buffer, one image
// after another along the layout's n axis: one plan of every selected
// image's tiles, run in one dispatch.
#include "read/process.hpp"
#include "read/tile_failure.hpp"
#include "read/window_parts.hpp"

#include "platform/regular_file.hpp"

#include <vorn/engine.hpp>

#include <memory>
#include <vector>

namespace vorn {

namespace {

std::string image_error(std::size_t k, std::string_view what) {
    return "image " + std::to_string(k) + ": " + std::string(what);
}

}  // namespace

std::expected<void, std::string> read_stack(std::span<const char* const> paths,
                                            std::span<const Header* const> headers,
                                            std::span<const int> n_index,
                                            std::span<const int> bands, int y, int h, int x, int w,
                                            const LayoutPlan& layout, std::byte* dst,
                                            int threads) {
    if (paths.empty() || paths.size() != headers.size())
        return std::unexpected("paths and headers must be non-empty and the same length");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == nullptr) return std::unexpected("null path at index " + std::to_string(i + 1));
        if (headers[i] == nullptr)
            return std::unexpected("null spec at index " + std::to_string(i + 1));
    }
    const Header& first = *headers[0];
    if (auto m = stack_problem(headers); !m.empty()) return std::unexpected(std::move(m));
    if (n_index.empty()) return std::unexpected("no images selected");
    const std::size_t count = paths.size();
    for (const int v : n_index)
        if (v < 1 || static_cast<std::size_t>(v) > count)
            return std::unexpected("n=" + std::to_string(v) + " out of range [1, " +
                                   std::to_string(count) + "]");
    // Every image shares the first's size and bands: the first entry speaks for all.
    const auto first_selected = static_cast<std::size_t>(n_index[0]);
    if (auto problem = window_problem(*headers[first_selected - 1], bands, y, h, x, w);
        !problem.empty())
        return std::unexpected(image_error(first_selected, problem));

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
    std::string open_failure;
    std::string cause;
    for (std::size_t k = 0; k < n_index.size(); ++k) {
        const auto v = static_cast<std::size_t>(n_index[k]);
        auto& file = files[v - 1];
        if (!file) file = OpenFile::open(paths[v - 1], &cause);
        if (!file) {
            open_failure = image_error(v, could_not_open(paths[v - 1], cause));
            break;
        }
        const Plan one = plan_into_layout(*headers[v - 1], file->reader(), bands, y, h, x, w,
                                          layout, dst + static_cast<std::int64_t>(k) * image_step);
        plan.jobs.insert(plan.jobs.end(), one.jobs.begin(), one.jobs.end());
    }
    if (const auto ran = Executor::for_threads(threads).run(plan); !ran)
        return std::unexpected(tile_message(ran.error()));
    if (!open_failure.empty()) return std::unexpected(std::move(open_failure));
    return {};
}

}  // namespace vorn
