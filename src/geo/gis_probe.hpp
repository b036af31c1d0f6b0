// What GIS users see of a raster (georeferencing, GCPs, RPCs, nodata, colour
// interpretation and palette, descriptions, scale/offset/unit, metadata) as
// GDAL's GTiff driver stores it in tags. A one-pixel in-memory copy of the
// source carrying all of it is written by GTiff into /vsimem/ and the tags
// are read back from its bytes, so they are exactly what GTiff writes.
#pragma once

#include "geo/probe_parser.hpp"

#include <gdal_priv.h>

#include <expected>
#include <string>
#include <vector>

namespace vorn::geo {

struct GisProbe {
    std::vector<ProbeTag> tags;  // the descriptive tags, in GTiff's order
    bool spilled = false;        // GTiff kept some of it beside the file (.aux.xml)
};

// Never prints: GDAL's messages are kept for the returned error.
std::expected<GisProbe, std::string> probe_gis_tags(GDALDataset& source);

}  // namespace vorn::geo
