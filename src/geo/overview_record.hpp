// The overview levels a pack builds beside a file (its .ovr), recorded in
// the file's own metadata, so that a reader knows the levels without opening
// the .ovr (over a network, two requests at open). One GDAL metadata item,
// in a domain of its own that GIS programs do not show:
//   <Item name="OVERVIEWS" domain="VORN">1024x768,512x384</Item>
// each level's width x height, largest first, as GDAL sizes a level of a
// reduction factor (the full size divided by it, rounded up).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::geo {

inline constexpr const char* OVERVIEW_RECORD_DOMAIN = "VORN";
inline constexpr const char* OVERVIEW_RECORD_ITEM = "OVERVIEWS";

struct OverviewSize {
    int width = 0, height = 0;
    bool operator==(const OverviewSize&) const = default;
};

// The sizes of the levels of these reduction factors of a width x height raster.
std::vector<OverviewSize> overview_sizes(std::uint64_t width, std::uint64_t height,
                                         const std::vector<int>& factors);

std::string overview_record_text(const std::vector<OverviewSize>& sizes);

// The sizes the text records; nothing when it is not a record (empty,
// malformed, a size not positive).
std::optional<std::vector<OverviewSize>> parse_overview_record(std::string_view text);

}  // namespace vorn::geo
