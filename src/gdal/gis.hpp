// A file's GIS metadata in the shapes GDAL's getters hand out, built once
// and never changed afterwards, so any thread may read it without a lock;
// and the helpers by which the dataset and its bands show metadata lists.
#pragma once

#include "geo/gis_read.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <initializer_list>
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
    // The overview levels the pack recorded (largest first); empty: none recorded.
    std::vector<geo::OverviewSize> recorded_overviews;
};

// band_count is the image's: a directory describing another count gives
// bands without metadata rather than a mismatch.
std::unique_ptr<GisState> make_gis_state(geo::GisRead read, int band_count);

char** handed_out(const CPLStringList& list);
bool is_default_domain(const char* domain);

// The file's own items with those GDAL keeps beside it over them, as GTiff
// shows a read-only file's; empty when there are none beside it.
CPLStringList overlaid(const CPLStringList& own, CSLConstList beside);
// What a default-domain getter hands out.
inline char** shown(const CPLStringList& own, const CPLStringList& overlay) {
    return handed_out(overlay.empty() ? own : overlay);
}

// GDAL's list of domains with the given ones added (no duplicates).
char** with_domains(char** list, std::initializer_list<const char*> domains);

}  // namespace vorn
