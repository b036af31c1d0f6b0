/*
 * Stores the fixed fields at the offsets blob_layout gives, then copies the tile byte counts in
 * right behind them. No size is checked here, so out must already have room for
 * blob_size(counts.size()) bytes.
 */
#include "spec/blob_encode.hpp"

#include "spec/blob_layout.hpp"
#include "platform/le.hpp"

#include <vorn.h>

#include <cstring>

namespace vorn {

void encode_blob(const BlobFields& f, std::span<const std::uint32_t> counts, std::byte* out) {
    le::store<std::uint32_t>(out + blob_layout::MAGIC, VORN_SPEC_MAGIC);
    le::store<std::uint16_t>(out + blob_layout::VERSION, VORN_SPEC_VERSION);
    le::store(out + blob_layout::WIDTH, f.width);
    le::store(out + blob_layout::HEIGHT, f.height);
    le::store(out + blob_layout::TILE_WIDTH, f.tile_width);
    le::store(out + blob_layout::TILE_HEIGHT, f.tile_height);
    le::store(out + blob_layout::BAND_COUNT, f.band_count);
    le::store(out + blob_layout::BITS_PER_SAMPLE, f.bits_per_sample);
    le::store(out + blob_layout::SAMPLE_FORMAT, f.sample_format);
    le::store(out + blob_layout::FIRST_TILE_OFFSET, f.first_tile_offset);
    // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
    if (!counts.empty()) std::memcpy(out + blob_layout::BYTE_COUNTS, counts.data(), counts.size_bytes());
}

}  // namespace vorn
