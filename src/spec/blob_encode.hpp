// Writes spec blobs: the indexer and the writer both make them.
#pragma once

#include "spec/blob_layout.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn {

struct BlobFields {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t tile_width = 0;
    std::uint16_t tile_height = 0;
    std::uint16_t band_count = 0;
    std::uint8_t bits_per_sample = 0;
    std::uint8_t sample_format = 0;
    std::uint32_t first_tile_offset = 0;
};

constexpr std::size_t blob_size(std::size_t tile_count) { return blob_layout::BYTE_COUNTS + 4 * tile_count; }

// Fills blob_size(counts.size()) bytes at out; counts are in blob tile order.
void encode_blob(const BlobFields& fields, std::span<const std::uint32_t> counts, std::byte* out);

}  // namespace vorn
