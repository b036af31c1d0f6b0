// A file's GIS metadata together with its coordinate systems as GTiff built
// them: text forms (WKT, PROJJSON) do not carry every detail back, so the
// driver hands out these copies.
#pragma once

#include "platform/error.hpp"

#include <vorn/vorn.hpp>

#include <ogr_spatialref.h>

#include <expected>
#include <optional>
#include <string>

namespace vorn::geo {

struct GisRead {
    GisMetadata values;
    std::optional<OGRSpatialReference> crs;
    std::optional<OGRSpatialReference> gcp_crs;
};

std::expected<GisRead, Error> read_gis(const char* path);

}  // namespace vorn::geo
