// Crafts BigTIFF headers and directories with arbitrary tags, for tests of
// what the indexer makes of files outside the profile. No tile data is
// written: the tile tables point past the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorn::test {

struct CraftedEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::vector<std::byte> values;  // count values of the type's size, little-endian
    std::optional<std::uint64_t> value_offset;  // overrides where the values are said to lie
};

struct CraftedTiff {
    std::byte order[2] = {std::byte{0x49}, std::byte{0x49}};
    std::uint16_t version = 43;
    std::uint16_t offset_size = 8;
    std::optional<std::uint64_t> first_ifd;    // overrides where the header says the IFD is
    std::optional<std::uint64_t> entry_count;  // overrides the real number of entries
    std::uint64_t next_ifd = 0;
    std::vector<CraftedEntry> entries;  // in file order

    // Replaces the tag's first entry, or appends one. Each value is stored
    // in the type's size.
    CraftedTiff& set(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint64_t>& values);
    CraftedTiff& remove(std::uint16_t tag);
    CraftedEntry* find(std::uint16_t tag);

    // Header, directory at 16, then every value that does not fit an entry.
    std::vector<std::byte> bytes() const;
};

// The directory of a conforming file: SHORT/LONG tags as writers use them,
// tile tables whose tiles (of tile_bytes each) lie back to back in blob
// tile order from first_offset.
CraftedTiff conforming_tiff(std::uint32_t width, std::uint32_t height, std::uint32_t tile_width,
                            std::uint32_t tile_height, std::uint16_t bands,
                            std::uint16_t bits = 16, std::uint16_t format = 1,
                            std::uint64_t first_offset = 1 << 20, std::uint64_t tile_bytes = 100);

// Tile tables in TIFF order (band-major) for tiles of tile_bytes each lying
// in blob tile order, or band after band when band_major.
void lay_tiles(CraftedTiff& tiff, std::uint64_t per_band, std::uint16_t bands,
               std::uint64_t first_offset, std::uint64_t tile_bytes, bool band_major = false);

}  // namespace vorn::test
