// A window of chosen bands of one file into the caller's buffer, arranged by
// a compiled layout.
#include "read/process.hpp"
#include "read/reads.hpp"
#include "read/tile_failure.hpp"
#include "read/window_parts.hpp"

#include "platform/gdal_errors.hpp"
#include "platform/network.hpp"
#include "platform/pool.hpp"

#include <vorn/engine.hpp>

#include <algorithm>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn {

std::expected<void, Error> check_window(const Header& header, std::span<const int> bands, int y,
                                        int h, int x, int w) {
    if (bands.empty()) return fail(Cause::invalid_argument, "no bands selected");
    for (const int b : bands)
        if (b < 1 || b > header.band_count)
            return fail(Cause::out_of_range, "band " + std::to_string(b) + " out of range [1, " +
                                                 std::to_string(header.band_count) + "]");
    if (h < 1 || w < 1 || x < 0 || y < 0 || std::int64_t{x} + w > header.width ||
        std::int64_t{y} + h > header.height)
        return fail(Cause::out_of_range, "requested window out of bounds");
    return {};
}

namespace {

// The file to read, or why it cannot be (could_not_open's message). A path
// that is not a regular file is not opened at all (a FIFO's open would wait
// for a writer). A file behind a network opens with retries and says why it
// did not; in a child made by fork it is opened on a fetching thread: GDAL
// keeps connections per thread, and this thread's copies are the parent's,
// which the parent may be using at this very moment.
std::expected<FileHandle, Error> open_for_reading(const char* path) {
    std::string cause;
    FileHandle file;
    if (!is_remote(path) || fork_generation() == 0) {
        if (!not_regular_file(path)) file = net::open_file(path, &cause);
    } else {
        ThreadPool::Batch batch(fetch_pool());
        batch.submit([&file, path, &cause] { file = net::open_network_file(path, &cause); });
        batch.wait();
    }
    if (!file) return fail(Cause::cannot_open, could_not_open(path, cause));
    return file;
}

}  // namespace

std::expected<void, Error> check_stack(std::span<const Header* const> headers) {
    const Header& first = *headers[0];
    for (std::size_t i = 1; i < headers.size(); ++i) {
        const Header& other = *headers[i];
        const auto differs = [i](const char* what) {
            return fail(Cause::mismatch, "image " + std::to_string(i + 1) + ": " + what);
        };
        if (other.width != first.width || other.height != first.height)
            return differs("image size mismatch");
        if (other.tile_width != first.tile_width || other.tile_height != first.tile_height)
            return differs("tile size mismatch");
        if (other.band_count != first.band_count) return differs("band count mismatch");
        if (other.dtype != first.dtype) return differs("dtype mismatch");
    }
    return {};
}

std::expected<std::unique_ptr<OpenFile>, Error> OpenFile::open(const char* path) {
    auto file = open_for_reading(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::unique_ptr<OpenFile>(new OpenFile(std::move(*file), path));
}

void open_ahead(std::span<const char* const> paths) {
    std::vector<std::string_view> remote;
    for (const char* p : paths)
        if (is_remote(p)) remote.emplace_back(p);
    std::sort(remote.begin(), remote.end());
    remote.erase(std::unique(remote.begin(), remote.end()), remote.end());
    if (remote.size() < 2) return;  // one file: its own open is as quick
    // Threads of their own, one a file, that end here: what the TLS library
    // keeps for a thread that opened a connection goes with it (a fetching
    // thread lives until the process ends), and they share nothing with
    // this thread's connections, a fork child's included.
    std::vector<std::thread> opening;
    opening.reserve(remote.size());
    try {
        for (const std::string_view path : remote)
            opening.emplace_back([path] { (void)net::open_network_file(std::string(path).c_str(), nullptr); });
    } catch (...) {
        // Those started go on; the rest open in turn later.
    }
    for (std::thread& t : opening) t.join();
}

// The reader is given a pointer obtained from file_, so file_ has to be initialized first. Members
// are initialized in declaration order, so swapping the two in the class would break this.
OpenFile::OpenFile(FileHandle file, const char* path)
    : file_(std::move(file)), reader_(std::make_unique<FileReader>(&file_.handle(), path)) {}

OpenFile::~OpenFile() { reader_.reset(); }

Error within(const char* what, std::size_t number, Error e) {
    e.message.insert(0, std::string(what) + " " + std::to_string(number) + ": ");
    return e;
}

// Expects a window that window_problem() has accepted. Note the change of argument order: y, h, x,
// w here, but x, y, w, h for build_plan(). The strides are scaled from samples to bytes;
// strides[0] is not passed on, because callers stepping through images have already moved dst to
// the right one.
Plan plan_into_layout(const Header& header, FileReader& reader, std::span<const int> bands, int y,
                      int h, int x, int w, const LayoutPlan& layout, std::byte* dst) {
    const auto s = static_cast<std::int64_t>(header.bytes_per_sample);
    return build_plan(header, &reader, x, y, w, h, dst, bands, layout.strides[3] * s,
                      layout.strides[2] * s, layout.strides[1] * s);
}

std::expected<void, Error> try_read_window(const char* path, const Header& header,
                                           std::span<const int> bands, int y, int h, int x, int w,
                                           const LayoutPlan& layout, std::byte* dst, int threads) {
    if (path == nullptr) return fail(Cause::invalid_argument, "path is null");
    if (auto checked = check_window(header, bands, y, h, x, w); !checked) return checked;

    const ReadScope scope;
    const auto file = OpenFile::open(path);
    if (!file) return std::unexpected(file.error());
    const Executor executor = Executor::for_threads(threads);
    const auto ran = [&] {
        const Plan plan =
            plan_into_layout(header, (*file)->reader(), bands, y, h, x, w, layout, dst);
        return executor.run(plan);
    }();
    if (!ran) return std::unexpected(read_error(ran.error()));
    return {};
}

std::expected<void, std::string> read_window(const char* path, const Header& header,
                                             std::span<const int> bands, int y, int h, int x,
                                             int w, const LayoutPlan& layout, std::byte* dst,
                                             int threads) {
    return message_only(try_read_window(path, header, bands, y, h, x, w, layout, dst, threads));
}

}  // namespace vorn
