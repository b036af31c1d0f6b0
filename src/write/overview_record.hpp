// The record of the overview levels a pack builds beside the file, kept in
// the file's own GDAL metadata tag (geo/overview_record.hpp has its form),
// so readers know them without opening the .ovr.
#pragma once

#include "tiff/directory_writer.hpp"

#include <cstdint>
#include <vector>

namespace vorn {

// Adds the record of these reduction factors of a width x height raster to
// the descriptive tags (into their GDAL metadata, or as one of its own),
// replacing any record the source carried; with no factors, only removes one.
void record_overview_levels(std::vector<TiffEntry>& descriptive, std::uint64_t width,
                            std::uint64_t height, const std::vector<int>& factors);

}  // namespace vorn
