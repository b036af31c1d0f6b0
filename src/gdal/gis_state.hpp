// A file's GIS metadata in the shapes GDAL's getters hand out, built once
// and never changed afterwards, so any thread may read it without a lock.
#pragma once

#include "geo/gis_read.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <memory>
#include <optional>
#include <vector>

namespace vorn {

struct BandGis {
    BandMetadata values;
    std::unique_ptr<GDALColorTable> color_table;
    CPLStringList metadata;
};

struct GisState {
    GisMetadata values;
    std::optional<OGRSpatialReference> crs;
    std::optional<OGRSpatialReference> gcp_crs;
    std::vector<GDAL_GCP> gcps;  // strings point into values.gcps
    CPLStringList metadata;
    CPLStringList rpc;
    std::vector<BandGis> bands;  // exactly one per band of the image
};

// band_count is the image's: a directory describing another count gives
// bands without metadata rather than a mismatch.
std::unique_ptr<GisState> make_gis_state(geo::GisRead read, int band_count);

}  // namespace vorn
