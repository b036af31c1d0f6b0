// Where the writer's samples come from: a caller's buffer or a GDAL dataset,
// read one strip (a row of tiles' worth of image rows) at a time.
#pragma once

#include "write/sample_type.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace vorn {

struct RasterGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t band_count = 0;
    std::uint16_t tile_width = 0;
    std::uint16_t tile_height = 0;
    SampleType sample;
    std::uint32_t tiles_across = 0;
    std::uint32_t tiles_down = 0;

    std::uint64_t tile_count() const {
        return std::uint64_t{tiles_across} * tiles_down * band_count;
    }
    std::size_t tile_bytes() const {
        return std::size_t{tile_width} * tile_height * sample.bytes();
    }
};

class StripSource {
public:
    virtual ~StripSource() = default;
    // Image rows [row0, row0 + rows) of every band into dst, band after band,
    // each band rows x width samples with no gaps.
    virtual std::expected<void, std::string> read(std::uint32_t row0, std::uint32_t rows,
                                                  std::byte* dst) = 0;
};

// Sees each strip a StripSource gave, on the thread that read it, before its
// tiles are compressed (same layout as StripSource::read's).
class StripSink {
public:
    virtual ~StripSink() = default;
    virtual void take(std::uint32_t row0, std::uint32_t rows, const std::byte* strip) = 0;
};

}  // namespace vorn
