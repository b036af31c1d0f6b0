// Reads tags out of a probe written by GDAL's GTiff driver. Kept apart from
// the builders so its bounds checks can be exercised on arbitrary bytes.
#pragma once

#include <vorn/vorn.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vorn::geo {

// One tag as the probe stores it: its values' little-endian bytes.
struct ProbeTag {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::vector<std::byte> bytes;
};

// The tags of the first image directory of a classic little-endian TIFF that
// are listed in `wanted`, in the file's order. A tag whose values lie outside
// the bytes is an error; one of a type whose size is unknown has no bytes.
std::expected<std::vector<ProbeTag>, std::string> read_probe_tags(
    std::span<const std::byte> tiff, std::span<const std::uint16_t> wanted);

// The GeoKeyDirectory, GeoDoubleParams and GeoAsciiParams payloads.
std::expected<GeoKeys, std::string> parse_probe(std::span<const std::byte> tiff);

}  // namespace vorn::geo
