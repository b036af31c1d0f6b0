// The GeoTIFF tags that carry a file's georeferencing.
#pragma once

#include "tiff/directory_writer.hpp"

#include <vorn/vorn.hpp>

#include <expected>
#include <string>
#include <vector>

namespace vorn {

// ModelPixelScale and ModelTiepoint for a north-up geotransform,
// ModelTransformation for any other, and the GeoKey tags of the CRS.
std::expected<std::vector<TiffEntry>, std::string> geotiff_entries(const Georeference& georef);

}  // namespace vorn
