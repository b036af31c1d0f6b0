// Streams a raster through OpenZL into a file, one row of tiles at a time:
// the calling thread reads strips and writes frames in blob tile order while
// workers compress the tiles of at most two strips.
#pragma once

#include "platform/error.hpp"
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
// the frames' byte counts in blob tile order. A failed write of the file is
// Cause::cannot_write with "tile N: " and the system's cause, for the caller,
// who knows the file's name, to complete; a failed read of the source is
// Cause::unreadable with the source's message.
std::expected<std::vector<std::uint32_t>, Error> write_tiles(const RasterGeometry& geometry,
                                                             StripSource& source, VSILFILE* file,
                                                             const PipelineOptions& options);

}  // namespace vorn
