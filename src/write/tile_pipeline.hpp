// Streams a raster through OpenZL into a file, one row of tiles at a time:
// the calling thread reads strips and writes frames in blob tile order while
// workers compress the tiles of at most two strips.
#pragma once

#include "write/strip_source.hpp"
#include "write/tile_codec.hpp"

#include <cpl_progress.h>
#include <cpl_vsi.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vorn {

struct PipelineOptions {
    unsigned threads = 1;  // 1: compress on the calling thread
    GDALProgressFunc progress = nullptr;
    void* progress_arg = nullptr;
    CodecSettings codec;
};

// Writes every tile at the file's current position, back to back. Returns
// the frames' byte counts in blob tile order.
std::expected<std::vector<std::uint32_t>, std::string> write_tiles(const RasterGeometry& geometry,
                                                                   StripSource& source,
                                                                   VSILFILE* file,
                                                                   const PipelineOptions& options);

}  // namespace vorn
