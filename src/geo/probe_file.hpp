// Names and lifetime of the in-memory probe GeoTIFF. Names come only from a
// process-wide counter, never from the caller's text.
#pragma once

#include <string>

namespace vorn::geo {

inline constexpr const char* PROBE_PREFIX = "/vsimem/vorn_geokeys_";

// "/vsimem/vorn_geokeys_<n>.tif" with the next counter value; never repeats
// within the process.
std::string next_probe_name();

// Removes the probe from GDAL's in-memory file system when it goes out of scope.
class ProbeRemover {
public:
    explicit ProbeRemover(const std::string& name) : name(name) {}
    ~ProbeRemover();
    ProbeRemover(const ProbeRemover&) = delete;
    ProbeRemover& operator=(const ProbeRemover&) = delete;

private:
    const std::string& name;
};

}  // namespace vorn::geo
