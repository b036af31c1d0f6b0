// Reads the three GeoTIFF key tags out of a probe written by GDAL's GTiff
// driver. Kept apart from the builder so its bounds checks can be exercised
// on arbitrary bytes.
#pragma once

#include <vorn/vorn.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace vorn::geo {

// The GeoKeyDirectory, GeoDoubleParams and GeoAsciiParams payloads of the
// first image directory of a classic little-endian TIFF.
std::expected<GeoKeys, std::string> parse_probe(std::span<const std::byte> tiff);

}  // namespace vorn::geo
