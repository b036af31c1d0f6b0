// The same window of several compatible files into one buffer, one image
// after another along the layout's n axis.
#include "read/process.hpp"
#include "read/tile_failure.hpp"
#include "read/window_parts.hpp"

#include <vorn/vorn.hpp>

#include <cpl_vsi.h>

#include <memory>
#include <vector>

namespace vorn {

namespace {

// A failed tile's message names its file already and stays as the decoder
// words it; every other failure is prefixed with the image's number.
std::string image_error(std::size_t k, std::string_view what) {
    if (what.starts_with(TILE_MESSAGE_PREFIX)) return std::string(what);
    return "image " + std::to_string(k) + ": " + std::string(what);
}

bool any_remote(std::span<const char* const> paths, std::span<const int> n_index) {
    for (const int v : n_index)
        if (!VSIIsLocal(paths[static_cast<std::size_t>(v) - 1])) return true;
    return false;
}

// Files behind a network: every selected image's runs go into one plan, so
// they are requested together instead of one image's round trips after
// another's. The images are opened first; nothing is read if one cannot be.
std::expected<void, std::string> read_stack_together(
    std::span<const char* const> paths, std::span<const Header* const> headers,
    std::span<const int> n_index, std::span<const int> bands, int y, int h, int x, int w,
    const LayoutPlan& layout, std::byte* dst, int threads, std::int64_t image_step) {
    const int first_selected = n_index[0];
    if (auto problem =
            window_problem(*headers[static_cast<std::size_t>(first_selected) - 1], bands, y, h, x, w);
        !problem.empty())
        return std::unexpected(image_error(static_cast<std::size_t>(first_selected), problem));
    std::vector<std::unique_ptr<OpenFile>> files(paths.size());
    for (const int v : n_index) {
        auto& file = files[static_cast<std::size_t>(v) - 1];
        if (file) continue;
        std::string cause;
        file = OpenFile::open(paths[static_cast<std::size_t>(v) - 1], &cause);
        if (!file)
            return std::unexpected(image_error(
                static_cast<std::size_t>(v), open_failure(paths[static_cast<std::size_t>(v) - 1], cause)));
    }
    Plan all;
    for (std::size_t k = 0; k < n_index.size(); ++k) {
        const auto v = static_cast<std::size_t>(n_index[k]);
        Plan one = plan_into_layout(*headers[v - 1], files[v - 1]->reader(), bands, y, h, x, w,
                                    layout, dst + static_cast<std::int64_t>(k) * image_step);
        if (k == 0) all.spec = one.spec;
        all.jobs.insert(all.jobs.end(), one.jobs.begin(), one.jobs.end());
    }
    const auto ran = Executor(pool_for_threads(threads)).run(all);
    if (ran) return {};
    return std::unexpected(tile_message(ran.error()));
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

    const ReadScope scope;
    const std::int64_t image_step =
        layout.strides[0] * static_cast<std::int64_t>(first.bytes_per_sample);
    if (any_remote(paths, n_index))
        return read_stack_together(paths, headers, n_index, bands, y, h, x, w, layout, dst, threads,
                                   image_step);
    for (std::size_t k = 0; k < n_index.size(); ++k) {
        const auto v = static_cast<std::size_t>(n_index[k]);
        auto r = read_window(paths[v - 1], *headers[v - 1], bands, y, h, x, w, layout,
                             dst + static_cast<std::int64_t>(k) * image_step, threads);
        if (!r) return std::unexpected(image_error(v, r.error()));
    }
    return {};
}

}  // namespace vorn
