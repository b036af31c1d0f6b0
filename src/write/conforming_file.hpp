// Writes one conforming file from a strip source: checks the geometry, lays
// out header and directory, streams the tiles, fills in the tile tables.
#pragma once

#include "platform/error.hpp"
#include "write/strip_source.hpp"
#include "tiff/directory_writer.hpp"

#include <vorn/vorn.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The file's geometry, or why such a raster cannot be stored.
std::expected<RasterGeometry, std::string> plan_geometry(std::uint64_t width, std::uint64_t height,
                                                         std::uint64_t band_count,
                                                         GDALDataType dtype,
                                                         const WriteOptions& options);

// Returns the spec blob. A file left unfinished by a failure is removed.
// `descriptive` holds tags the indexer ignores (georeferencing, metadata,
// colour); a Photometric or ExtraSamples among them replaces the default
// grey image with extra bands. A failed write of the file is
// Cause::cannot_write, a failed read of the source Cause::unreadable.
std::expected<std::vector<std::byte>, Error> write_conforming_file(
    const char* path, const RasterGeometry& geometry, StripSource& source,
    const WriteOptions& options, std::vector<TiffEntry> descriptive);

}  // namespace vorn
