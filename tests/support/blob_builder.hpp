// Builds spec blobs field by field, for tests that need valid or broken ones.
#pragma once

#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorn::test {

// The defaults agree with each other: 1000 pixels in tiles of 256 round up to 4 each way, and 4 *
// 4 * 3 bands need 48 counts.
struct BlobFields {
    std::uint32_t magic = VORN_SPEC_MAGIC;
    std::uint16_t version = VORN_SPEC_VERSION;
    std::uint32_t width = 1000;
    std::uint32_t height = 1000;
    std::uint16_t tile_width = 256;
    std::uint16_t tile_height = 256;
    std::uint16_t band_count = 3;
    std::uint8_t bits_per_sample = 16;
    std::uint8_t sample_format = 1;
    std::uint32_t first_tile_offset = 16;
    std::vector<std::uint32_t> counts = std::vector<std::uint32_t>(48, 100);
};

inline std::vector<std::byte> make_blob(const BlobFields& f) {
    std::vector<std::byte> b(26 + 4 * f.counts.size());
    // Copies as many bytes as the field's type has, so the types in BlobFields set the layout. The
    // fields are packed without padding, such as width at byte 6, which is why they are copied
    // rather than assigned through a pointer.
    auto put = [&](std::size_t at, const auto& v) { std::memcpy(b.data() + at, &v, sizeof v); };
    put(0, f.magic);
    put(4, f.version);
    put(6, f.width);
    put(10, f.height);
    put(14, f.tile_width);
    put(16, f.tile_height);
    put(18, f.band_count);
    put(20, f.bits_per_sample);
    put(21, f.sample_format);
    put(22, f.first_tile_offset);
    if (!f.counts.empty()) std::memcpy(b.data() + 26, f.counts.data(), 4 * f.counts.size());
    return b;
}

}  // namespace vorn::test
