// The part of an edge tile outside the image. Readers never see it, so it is
// filled with what costs least to store: the last column repeated to the
// right, then the last row repeated down. After delta coding a copy of the
// neighbouring sample is a zero, where zero samples are a jump at every row
// end; and a tile of a constant image stays constant up to its edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn {

// tile holds tile_height rows of tile_width samples of sample_bytes each, of
// which the first rows rows and cols columns are the image's (both >= 1).
inline void fill_tile_edges(std::byte* tile, std::size_t sample_bytes, std::size_t tile_width,
                            std::size_t tile_height, std::size_t cols, std::size_t rows) {
    const std::size_t row_bytes = tile_width * sample_bytes;
    if (cols < tile_width)
        for (std::size_t r = 0; r < rows; ++r) {
            std::byte* row = tile + r * row_bytes;
            const std::byte* last = row + (cols - 1) * sample_bytes;
            for (std::size_t c = cols; c < tile_width; ++c)
                std::memcpy(row + c * sample_bytes, last, sample_bytes);
        }
    const std::byte* last_row = tile + (rows - 1) * row_bytes;
    for (std::size_t r = rows; r < tile_height; ++r)
        std::memcpy(tile + r * row_bytes, last_row, row_bytes);
}

}  // namespace vorn
