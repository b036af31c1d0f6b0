// A file's GIS metadata together with its coordinate systems as GTiff built
// them: text forms (WKT, PROJJSON) do not carry every detail back, so the
// driver hands out these copies.
#pragma once

#include "geo/overview_record.hpp"
#include "platform/error.hpp"

#include <vorn/vorn.hpp>

#include <ogr_spatialref.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vorn::geo {

struct GisRead {
    GisMetadata values;
    std::optional<OGRSpatialReference> crs;
    std::optional<OGRSpatialReference> gcp_crs;
    // The overview levels the pack recorded; empty: none recorded (or a
    // record that does not parse, which the reader then ignores).
    std::vector<OverviewSize> recorded_overviews;
};

std::expected<GisRead, Error> read_gis(const char* path);

}  // namespace vorn::geo
