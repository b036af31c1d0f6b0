// A window of chosen bands of one file into the caller's buffer, arranged by
// a compiled layout.
#include "read/pool.hpp"

#include <vorn/vorn.hpp>

#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>

#include <algorithm>
#include <memory>

namespace vorn {

namespace {

struct FileCloser {
    void operator()(VSILFILE* f) const { VSIFCloseL(f); }
};
using FilePtr = std::unique_ptr<VSILFILE, FileCloser>;

constexpr int MAX_POOL_THREADS = 1024;

}  // namespace

std::expected<void, std::string> read_window(const char* path, const Header& header,
                                             std::span<const int> bands, int y, int h, int x,
                                             int w, const LayoutPlan& layout, std::byte* dst,
                                             int threads) {
    if (path == nullptr) return std::unexpected("path is null");
    if (bands.empty()) return std::unexpected("no bands selected");
    for (const int b : bands)
        if (b < 1 || b > header.band_count)
            return std::unexpected("band " + std::to_string(b) + " out of range [1, " +
                                   std::to_string(header.band_count) + "]");
    if (h < 1 || w < 1 || x < 0 || y < 0 || std::int64_t{x} + w > header.width ||
        std::int64_t{y} + h > header.height)
        return std::unexpected("requested window out of bounds");

    FilePtr file(VSIFOpenL(path, "rb"));
    if (!file) return std::unexpected(std::string("could not open: ") + path);
    FileReader reader(reinterpret_cast<VSIVirtualHandle*>(file.get()), path);

    ThreadPool* pool = nullptr;
    if (threads >= 2) pool = &shared_pool(static_cast<unsigned>(std::min(threads, MAX_POOL_THREADS)));

    const auto s = static_cast<std::int64_t>(header.bytes_per_sample);
    const auto ran = [&] {
        const Plan plan = build_plan(header, &reader, x, y, w, h, dst, bands, layout.strides[3] * s,
                                     layout.strides[2] * s, layout.strides[1] * s);
        return Executor(pool).run(plan);
    }();
    if (!ran) return std::unexpected("read failed: " + describe(ran.error()));
    return {};
}

}  // namespace vorn
