// The spec blob: its parser, the rejection messages, the pixel-type table.
#include "compat/gdal_compat.hpp"
#include "spec/blob_layout.hpp"
#include "platform/le.hpp"
#include "spec/pixel_types.hpp"

#include <vorn/vorn.hpp>

namespace vorn {

namespace {

// describe() indexes this table by the error's numeric value, so the entries must keep the order
// of ParseError's enumerators, and a new error needs its message at the matching place.
constexpr std::string_view PARSE_MESSAGES[] = {
    "blob shorter than header",
    "bad magic",
    "unsupported version",
    "invalid bits per sample",
    "invalid sample format",
    "invalid dimensions",
    "blob size does not match tile count",
    "tile count overflows uint32",
    "tile byte size overflows size_t",
    "tile byte count is zero",
    "reconstructed offsets overflow",
};

}  // namespace

std::string_view describe(ParseError e) {
    const int i = static_cast<int>(e);
    // A value outside the table gets a fixed text instead of an out-of-bounds read.
    if (i < 0 || i >= static_cast<int>(std::size(PARSE_MESSAGES))) return "unknown parse error";
    return PARSE_MESSAGES[i];
}

GDALDataType infer_gdal_type(std::uint8_t bits_per_sample, std::uint8_t sample_format) {
    const PixelType* t = find_pixel_type(bits_per_sample, sample_format);
    // A pair without a table entry becomes GDT_Unknown, which parse_blob() rejects.
    return t != nullptr ? compat::data_type_from_value(t->gdal_type) : GDT_Unknown;
}

// Checks run from the fixed fields to the tile grid to the byte counts, and the first that fails
// decides the error. Later steps divide, allocate and copy relying on the earlier checks, so their
// order matters.
std::expected<Header, ParseError> parse_blob(std::span<const std::byte> blob) {
    using std::unexpected;
    const std::byte* p = blob.data();
    const std::size_t n = blob.size();
    // Keeps every fixed-field load below within the blob; an empty blob stops here too.
    if (n < blob_layout::BYTE_COUNTS) return unexpected(ParseError::too_short);
    if (le::load<std::uint32_t>(p + blob_layout::MAGIC) != VORN_SPEC_MAGIC) return unexpected(ParseError::bad_magic);
    if (le::load<std::uint16_t>(p + blob_layout::VERSION) != VORN_SPEC_VERSION)
        return unexpected(ParseError::bad_version);

    Header h;
    h.width = le::load<std::uint32_t>(p + blob_layout::WIDTH);
    h.height = le::load<std::uint32_t>(p + blob_layout::HEIGHT);
    h.tile_width = le::load<std::uint16_t>(p + blob_layout::TILE_WIDTH);
    h.tile_height = le::load<std::uint16_t>(p + blob_layout::TILE_HEIGHT);
    h.band_count = le::load<std::uint16_t>(p + blob_layout::BAND_COUNT);
    h.bits_per_sample = le::load<std::uint8_t>(p + blob_layout::BITS_PER_SAMPLE);
    h.sample_format = le::load<std::uint8_t>(p + blob_layout::SAMPLE_FORMAT);
    h.first_tile_offset = le::load<std::uint32_t>(p + blob_layout::FIRST_TILE_OFFSET);

    switch (h.bits_per_sample) {
        case 8: case 16: case 32: case 64: case 128: break;
        default: return unexpected(ParseError::bad_bits_per_sample);
    }
    switch (h.sample_format) {
        case 1: case 2: case 3: case 5: case 6: break;
        default: return unexpected(ParseError::bad_sample_format);
    }
    h.dtype = infer_gdal_type(h.bits_per_sample, h.sample_format);
    // Depth and format can each be valid alone yet form no known pixel type together; that is
    // reported as a bad sample format.
    if (h.dtype == GDT_Unknown) return unexpected(ParseError::bad_sample_format);

    // 2^31: width and height stay within a signed 32-bit int, and the rounding sums below cannot
    // wrap. Refusing zero tile sizes here also guards the divisions.
    constexpr std::uint32_t LIMIT = 0x80000000u;
    if (h.width == 0 || h.height == 0 || h.tile_width == 0 || h.tile_height == 0 ||
        h.band_count == 0 || h.width >= LIMIT || h.height >= LIMIT)
        return unexpected(ParseError::bad_dimensions);

    h.bytes_per_sample = h.bits_per_sample / 8u;
    // Rounds up so that a partly filled edge tile counts: width 1000 with tiles of 256 gives 1255
    // / 256 = 4.
    h.tiles_across = (h.width + h.tile_width - 1u) / h.tile_width;
    h.tiles_down = (h.height + h.tile_height - 1u) / h.tile_height;
    // Exact product: at most (2^31)^2 * 2^16 = 2^78, so check in 128 bits.
    const unsigned __int128 count = static_cast<unsigned __int128>(h.tiles_across) *
                                    h.tiles_down * h.band_count;
    if (count > 0xFFFFFFFFu) return unexpected(ParseError::tile_count_overflow);
    h.tile_count = static_cast<std::uint32_t>(count);
    // Starting from size_t widens the whole product: 65535 x 65535 x 16 bytes would not fit in 32
    // bits.
    h.tile_bytes = std::size_t{h.tile_width} * h.tile_height * h.bytes_per_sample;

    // The size must match exactly: 6 tiles need 26 + 24 = 50 bytes, and a longer blob is refused
    // like a shorter one. This comes before the arrays are sized, so a small blob claiming a huge
    // tile count allocates nothing and the copy stays in bounds.
    if (n != blob_layout::BYTE_COUNTS + 4 * std::uint64_t{h.tile_count})
        return unexpected(ParseError::size_mismatch);

    h.tile_byte_counts.resize(h.tile_count);
    std::memcpy(h.tile_byte_counts.data(), p + blob_layout::BYTE_COUNTS, 4 * std::size_t{h.tile_count});
    h.tile_offsets.resize(h.tile_count);
    // Only the first offset is stored; the tiles are taken to lie back to back in blob order. A
    // first offset of 1000 with counts 50 and 70 gives offsets 1000 and 1050.
    std::uint64_t running = h.first_tile_offset;
    for (std::uint32_t t = 0; t < h.tile_count; ++t) {
        const std::uint32_t c = h.tile_byte_counts[t];
        if (c == 0) return unexpected(ParseError::zero_byte_count);
        h.tile_offsets[t] = running;
        if (__builtin_add_overflow(running, std::uint64_t{c}, &running))
            return unexpected(ParseError::offset_overflow);
    }
    return h;
}

}  // namespace vorn
