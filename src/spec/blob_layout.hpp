// Where each field of a spec blob lies: the parser and the encoder both read
// their offsets from here, so the two cannot drift apart.
#pragma once

#include <cstddef>

namespace vorn::blob_layout {

inline constexpr std::size_t MAGIC = 0;              // u32
inline constexpr std::size_t VERSION = 4;            // u16
inline constexpr std::size_t WIDTH = 6;              // u32
inline constexpr std::size_t HEIGHT = 10;            // u32
inline constexpr std::size_t TILE_WIDTH = 14;        // u16
inline constexpr std::size_t TILE_HEIGHT = 16;       // u16
inline constexpr std::size_t BAND_COUNT = 18;        // u16
inline constexpr std::size_t BITS_PER_SAMPLE = 20;   // u8
inline constexpr std::size_t SAMPLE_FORMAT = 21;     // u8
inline constexpr std::size_t FIRST_TILE_OFFSET = 22; // u32
// The fixed part ends here; one u32 byte count per tile follows.
inline constexpr std::size_t BYTE_COUNTS = 26;

}  // namespace vorn::blob_layout
