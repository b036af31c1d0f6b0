// Names of the in-memory probe GeoTIFFs. They come only from a process-wide
// counter, never from the caller's text.
#pragma once

#include <string>

namespace vorn::geo {

inline constexpr const char* PROBE_PREFIX = "/vsimem/vorn_geokeys_";

// "/vsimem/vorn_geokeys_<n>.tif" with the next counter value; never repeats
// within the process.
std::string next_probe_name();

}  // namespace vorn::geo
