// Helpers for read tests: the bytes a read must produce, computed straight
// from the pattern and the layout's strides, spec handles, and file damage.
#pragma once

#include "support/fixtures.hpp"

#include <vorn.h>
#include <vorn/engine.hpp>

#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace vorn::test {

using Bytes = std::vector<std::byte>;

// Multiplies the extents up from 1, so a zero extent gives 0 and expected_read returns an empty
// buffer. The result counts samples; callers scale it to bytes.
inline std::int64_t total_samples(const LayoutPlan& layout) {
    std::int64_t total = 1;
    for (const auto s : layout.shape) total *= s;
    return total;
}

// Window (y, h, x, w) of the given 1-based bands of each selected image,
// placed by the layout; images.size() is the layout's n extent.
inline Bytes expected_read(std::span<const Pattern* const> images, std::span<const int> bands,
                           int y, int h, int x, int w, const LayoutPlan& layout) {
    // The first image sets the sample size for the whole buffer, so the list must not be empty and
    // its images must share one sample size.
    const std::size_t s = images[0]->sample_bytes;
    Bytes out(static_cast<std::size_t>(total_samples(layout)) * s);
    const auto& st = layout.strides;
    for (std::size_t k = 0; k < images.size(); ++k)
        for (std::size_t i = 0; i < bands.size(); ++i)
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    // The strides count samples and are ordered n, b, y, x; the scaling to bytes
                    // comes only in the copy. For one image, two bands and a 3 x 4 window packed
                    // as "b y x" they end in 12, 4, 1, so band index 1, row 2, column 3 lands at
                    // 12 + 8 + 3 = 23, the last of 24 samples.
                    const std::int64_t at = static_cast<std::int64_t>(k) * st[0] +
                                            static_cast<std::int64_t>(i) * st[1] + r * st[2] +
                                            c * st[3];
                    std::memcpy(out.data() + at * s,
                                images[k]->sample(bands[i] - 1, y + r, x + c), s);
                }
    return out;
}

inline Bytes expected_window(const Pattern& p, std::span<const int> bands, int y, int h, int x,
                             int w, const LayoutPlan& layout) {
    const Pattern* one[] = {&p};
    return expected_read(one, bands, y, h, x, w, layout);
}

// A pattern written as a file of w x h tiles and open for positioned reads.
struct OpenFixture {
    // Declared first because path is initialised from it, and so destroyed last, after the
    // destructor body has closed the file inside it.
    TempDir dir;
    std::string path;
    Pattern pattern;
    Header header;
    VSILFILE* file;
    std::optional<FileReader> reader;

    OpenFixture(const Pattern& p, std::uint16_t tile_w, std::uint16_t tile_h)
        : path(dir.file("fixture.tif")), pattern(p) {
        const auto blob = write_fixture(path, pattern, tile_w, tile_h);
        auto parsed = parse_blob(blob);
        if (!parsed) throw std::runtime_error("the fixture's blob does not parse");
        header = std::move(*parsed);
        file = VSIFOpenL(path.c_str(), "rb");
        if (file == nullptr) throw std::runtime_error("cannot open " + path);
        // GDAL's VSILFILE pointer is a VSIVirtualHandle under another type. The handle is still
        // closed by this struct's destructor.
        reader.emplace(reinterpret_cast<VSIVirtualHandle*>(file));
    }
    ~OpenFixture() {
        // The reader works on the handle, so it goes before the handle is closed.
        reader.reset();
        VSIFCloseL(file);
    }
    // A copy would close the same handle a second time.
    OpenFixture(const OpenFixture&) = delete;
    OpenFixture& operator=(const OpenFixture&) = delete;
};

// Turns a layout error into an exception, so tests can use the plan without checking it.
inline LayoutPlan layout_of(const char* pattern, std::int64_t n, std::int64_t b, std::int64_t y,
                            std::int64_t x) {
    auto plan = compile_layout(pattern, n, b, y, x);
    if (!plan) throw std::invalid_argument(plan.error());
    return std::move(*plan);
}

inline Header header_of(std::span<const std::byte> blob) {
    auto h = parse_blob(blob);
    if (!h) throw std::invalid_argument(std::string(describe(h.error())));
    return std::move(*h);
}

struct SpecDeleter {
    void operator()(vorn_spec* s) const { vorn_spec_destroy(s); }
};
using SpecHandle = std::unique_ptr<vorn_spec, SpecDeleter>;

inline SpecHandle spec_of(std::span<const std::byte> blob) {
    vorn_spec* spec = nullptr;
    // On success the handle returned below takes over the spec and destroys it.
    if (vorn_spec_parse(blob.data(), blob.size(), &spec) != VORN_OK)
        throw std::invalid_argument(vorn_last_error());
    return SpecHandle(spec);
}

// Flips the bits of `count` bytes of the file from `offset` on.
inline void damage_file(const std::string& path, std::uint64_t offset, std::size_t count) {
    // Opening for both input and output keeps the contents and needs an existing file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> bytes(count);
    f.seekg(static_cast<std::streamoff>(offset));
    // The range must lie inside the file: a short read sets the stream's fail state, and the write
    // after it then does nothing.
    f.read(bytes.data(), static_cast<std::streamsize>(count));
    // Inverting changes every byte whatever its value (0x0F becomes 0xF0), and a second call on
    // the same range restores it.
    for (auto& b : bytes) b = static_cast<char>(~b);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(count));
}

inline void truncate_file(const std::string& path, std::uint64_t size) {
    // resize_file also lengthens a file, filling with zeros, so a cut needs a size below the
    // current one.
    std::filesystem::resize_file(path, size);
}

}  // namespace vorn::test
