// Writing one BigTIFF directory: laid out in bytes: the 16-byte header, the IFD right
// after it, then the values that do not fit in their entries. Values written
// only after the tiles (the tile tables) are reserved and placed last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::vector<std::byte> values;  // count values, little-endian; empty when reserved
    bool reserved = false;
};

TiffEntry short_entry(std::uint16_t tag, std::span<const std::uint16_t> values);
TiffEntry long_entry(std::uint16_t tag, std::span<const std::uint32_t> values);
TiffEntry double_entry(std::uint16_t tag, std::span<const double> values);
TiffEntry ascii_entry(std::uint16_t tag, std::string_view text);  // NUL added
// An entry of count values of type whose bytes are written later, at value_at(tag).
TiffEntry reserved_entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count);

struct TiffHead {
    std::vector<std::byte> bytes;  // header, IFD and the values known now
    std::uint64_t end = 0;         // first byte past every value, reserved ones included
    std::vector<std::pair<std::uint16_t, std::uint64_t>> reserved_at;

    std::uint64_t value_at(std::uint16_t tag) const;
};

// Sorts the entries by tag, as TIFF readers expect.
TiffHead lay_out_head(std::vector<TiffEntry> entries);

}  // namespace vorn
