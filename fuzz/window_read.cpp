// A whole window read through vorn_read of a small valid file whose tile
// bytes the fuzzer replaces. The first 8 bytes choose the file, window,
// bands, layout and thread count; the rest are the bytes after the file's
// directory. Every read succeeds or fails with a decoder message, and never
// writes outside the destination; untouched tiles read the written pixels.
#include "harness/harness.hpp"
#include "support/read_check.hpp"

#include <vorn.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

using vorn::fuzz::Bytes;
using vorn::fuzz::require;

constexpr std::size_t PARAMS = 8;
constexpr const char* PATTERNS[] = {"b y x", "y x b", "(b y) x", "x y b", "y (x b)", "b x y"};

// Edge tiles, every sample width from 1 to 8 bytes, and whole tiles that
// decode in place.
const std::vector<vorn::fuzz::Fixture>& fixtures() {
    static const std::vector<vorn::fuzz::Fixture> all = [] {
        std::vector<vorn::fuzz::Fixture> f;
        f.push_back(vorn::fuzz::make_fixture(GDT_UInt16, 40, 30, 3, 16, 16));
        f.push_back(vorn::fuzz::make_fixture(GDT_Float32, 33, 17, 1, 16, 8));
        f.push_back(vorn::fuzz::make_fixture(GDT_CInt16, 20, 20, 2, 16, 16));
        f.push_back(vorn::fuzz::make_fixture(GDT_Byte, 64, 64, 2, 32, 32));
        f.push_back(vorn::fuzz::make_fixture(GDT_Int64, 24, 9, 1, 8, 8));
        return f;
    }();
    return all;
}

struct Request {
    const vorn::fuzz::Fixture* fixture;
    int threads;
    std::vector<int> bands;  // empty: the default, all bands
    int y, h, x, w;
    const char* pattern;
};

Request decode_request(const std::uint8_t* p) {
    Request r{};
    r.fixture = &fixtures()[p[0] % fixtures().size()];
    const vorn::Header& h = r.fixture->header;
    r.threads = (p[1] & 1) ? 2 : 1;
    if ((p[1] & 8) == 0) {
        const int count = 1 + (p[1] >> 1) % 3;
        for (int i = 0; i < count; ++i) r.bands.push_back(1 + (p[2] >> (2 * i)) % h.band_count);
    }
    r.y = p[3] % h.height;
    r.h = 1 + p[4] % (h.height - r.y);
    r.x = p[5] % h.width;
    r.w = 1 + p[6] % (h.width - r.x);
    r.pattern = PATTERNS[p[7] % std::size(PATTERNS)];
    return r;
}

Bytes encode(std::uint8_t fixture, std::array<std::uint8_t, 7> params) {
    const auto& f = fixtures()[fixture];
    Bytes out{std::byte{fixture}};
    for (const auto v : params) out.push_back(std::byte{v});
    out.insert(out.end(), f.tiles().begin(), f.tiles().end());
    return out;
}

vorn::fuzz::Seeds seeds() {
    return {
        {"u16_whole_default_bands", encode(0, {8, 0, 0, 29, 0, 39, 0})},
        {"u16_window_two_bands_pool", encode(0, {3, 0b0110, 5, 20, 7, 20, 1})},
        {"f32_edge_window", encode(1, {0, 0, 9, 7, 20, 12, 3})},
        {"cint16_interleaved_pool", encode(2, {9, 0, 3, 15, 2, 17, 4})},
        {"byte_tiles_in_place", encode(3, {8, 0, 0, 63, 32, 31, 0})},
        {"int64_one_pixel", encode(4, {0, 0, 8, 0, 23, 0, 5})},
    };
}

std::string expected_failure(const Request& r, int code, const std::string& message) {
    if (code != VORN_ERR_READ) return "result " + std::to_string(code);
    (void)r;
    // A failed tile comes back to the caller, at any thread count, as one line.
    if (message.starts_with("vorn: ") && message.find('\n') == std::string::npos) return {};
    return "message: " + message;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vorn::fuzz::start(seeds()); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < PARAMS) return 0;
    const Request r = decode_request(data);
    const vorn::fuzz::Fixture& f = *r.fixture;
    const auto tiles = vorn::fuzz::as_bytes(data + PARAMS, size - PARAMS);

    Bytes file(f.prefix().begin(), f.prefix().end());
    file.insert(file.end(), tiles.begin(), tiles.end());
    const vorn::fuzz::MemFile mem("/vsimem/vorn_fuzz_window.tif", file);
    const auto spec = vorn::test::spec_of(f.blob);

    const std::size_t band_count = r.bands.empty() ? f.header.band_count : r.bands.size();
    const std::size_t dst_size = band_count * f.header.bytes_per_sample * r.h * r.w;
    vorn::fuzz::GuardedBuffer dst(dst_size);
    const int code = vorn_read(mem.path().c_str(), spec.get(), r.bands.empty() ? nullptr : r.bands.data(),
                               r.bands.size(), r.y, r.h, r.x, r.w, r.pattern, r.threads, dst.data(),
                               dst.size());
    require(dst.intact(), "written outside the destination");
    if (code != VORN_OK) {
        const auto why = expected_failure(r, code, vorn::fuzz::last_error());
        require(why.empty(), why);
        return 0;
    }
    if (std::ranges::equal(tiles, f.tiles())) {
        std::vector<int> bands = r.bands;
        if (bands.empty())
            for (int b = 1; b <= f.header.band_count; ++b) bands.push_back(b);
        const auto layout = vorn::test::layout_of(r.pattern, 1, static_cast<std::int64_t>(bands.size()), r.h, r.w);
        const auto want = vorn::test::expected_window(f.pattern, bands, r.y, r.h, r.x, r.w, layout);
        require(std::memcmp(dst.data(), want.data(), want.size()) == 0, "pixels differ from the written ones");
    }
    return 0;
}
