// A window of chosen bands of one file into the caller's buffer, arranged by
// a compiled layout.
#include "read/pool.hpp"
#include "read/window_parts.hpp"

#include <vorn/vorn.hpp>

#include <algorithm>
#include <memory>

namespace vorn {

namespace {

constexpr int MAX_POOL_THREADS = 1024;

}  // namespace

std::string window_problem(const Header& header, std::span<const int> bands, int y, int h, int x,
                           int w) {
    if (bands.empty()) return "no bands selected";
    for (const int b : bands)
        if (b < 1 || b > header.band_count)
            return "band " + std::to_string(b) + " out of range [1, " +
                   std::to_string(header.band_count) + "]";
    if (h < 1 || w < 1 || x < 0 || y < 0 || std::int64_t{x} + w > header.width ||
        std::int64_t{y} + h > header.height)
        return "requested window out of bounds";
    return {};
}

std::unique_ptr<OpenFile> OpenFile::open(const char* path) {
    FileHandle file(path, "rb");
    if (!file) return nullptr;
    return std::unique_ptr<OpenFile>(new OpenFile(std::move(file), path));
}

OpenFile::OpenFile(FileHandle file, const char* path)
    : file_(std::move(file)), reader_(std::make_unique<FileReader>(&file_.handle(), path)) {}

OpenFile::~OpenFile() { reader_.reset(); }

ThreadPool* pool_for_threads(int threads) {
    if (threads < 2) return nullptr;
    return &shared_pool(static_cast<unsigned>(std::min(threads, MAX_POOL_THREADS)));
}

Plan plan_into_layout(const Header& header, FileReader& reader, std::span<const int> bands, int y,
                      int h, int x, int w, const LayoutPlan& layout, std::byte* dst) {
    const auto s = static_cast<std::int64_t>(header.bytes_per_sample);
    return build_plan(header, &reader, x, y, w, h, dst, bands, layout.strides[3] * s,
                      layout.strides[2] * s, layout.strides[1] * s);
}

std::expected<void, std::string> read_window(const char* path, const Header& header,
                                             std::span<const int> bands, int y, int h, int x,
                                             int w, const LayoutPlan& layout, std::byte* dst,
                                             int threads) {
    if (path == nullptr) return std::unexpected("path is null");
    if (auto problem = window_problem(header, bands, y, h, x, w); !problem.empty())
        return std::unexpected(std::move(problem));

    const auto file = OpenFile::open(path);
    if (!file) return std::unexpected(std::string("could not open: ") + path);
    ThreadPool* pool = pool_for_threads(threads);
    const auto ran = [&] {
        const Plan plan = plan_into_layout(header, file->reader(), bands, y, h, x, w, layout, dst);
        return Executor(pool).run(plan);
    }();
    if (!ran) return std::unexpected("read failed: " + describe(ran.error()));
    return {};
}

}  // namespace vorn
