// The same window of several compatible files into one buffer, one image
// after another along the layout's n axis.
#include <vorn/vorn.hpp>

namespace vorn {

namespace {

std::string image_error(std::size_t k, std::string_view what) {
    return "image " + std::to_string(k) + ": " + std::string(what);
}

// Empty when image k agrees with image 1 on everything a shared buffer needs.
std::string mismatch(const Header& first, const Header& other, std::size_t k) {
    if (other.width != first.width || other.height != first.height)
        return image_error(k, "image size mismatch");
    if (other.tile_width != first.tile_width || other.tile_height != first.tile_height)
        return image_error(k, "tile size mismatch");
    if (other.band_count != first.band_count) return image_error(k, "band count mismatch");
    if (other.dtype != first.dtype) return image_error(k, "dtype mismatch");
    return {};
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
    for (std::size_t i = 1; i < headers.size(); ++i)
        if (auto m = mismatch(first, *headers[i], i + 1); !m.empty())
            return std::unexpected(std::move(m));
    if (n_index.empty()) return std::unexpected("no images selected");
    const std::size_t count = paths.size();
    for (const int v : n_index)
        if (v < 1 || static_cast<std::size_t>(v) > count)
            return std::unexpected("n=" + std::to_string(v) + " out of range [1, " +
                                   std::to_string(count) + "]");

    const std::int64_t image_step =
        layout.strides[0] * static_cast<std::int64_t>(first.bytes_per_sample);
    for (std::size_t k = 0; k < n_index.size(); ++k) {
        const auto v = static_cast<std::size_t>(n_index[k]);
        auto r = read_window(paths[v - 1], *headers[v - 1], bands, y, h, x, w, layout,
                             dst + static_cast<std::int64_t>(k) * image_step, threads);
        if (!r) return std::unexpected(image_error(v, r.error()));
    }
    return {};
}

}  // namespace vorn
