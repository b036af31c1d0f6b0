/*
 * Prints a raster's GIS metadata as text, first what belongs to the whole dataset, then each band,
 * then the warnings met while reading. One call to read_gis_metadata gathers it all, and the rest
 * only formats that result. An absent item gets no line. A failed read prints one line and
 * returns, so the caller carries on.
 */
#include "georef_print.hpp"

#include <vorn/vorn.hpp>

#include <ogr_spatialref.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace vorn::cli {

namespace {

// Seventeen significant digits let a double be read back exactly, so 0.1 prints as
// 0.10000000000000001. NaN is handled first because printf may add a sign to it.
std::string number(double v) {
    if (std::isnan(v)) return "nan";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string crs_name(const std::string& wkt) {
    OGRSpatialReference srs;
    // The name points into srs, so it has to be copied into the returned string before srs goes
    // out of scope. WKT that does not parse and a CRS without a name both give "unnamed".
    const char* name = srs.importFromWkt(wkt.c_str()) == OGRERR_NONE ? srs.GetName() : nullptr;
    return name != nullptr ? name : "unnamed";
}

void print_list(const char* indent, const MetadataList& items) {
    for (const auto& [k, v] : items) std::printf("%s%s=%s\n", indent, k.c_str(), v.c_str());
}

void print_band(std::size_t index, const BandMetadata& b) {
    std::printf("Band %zu: %s", index + 1, GDALGetColorInterpretationName(b.color_interpretation));
    if (!b.description.empty()) std::printf(", \"%s\"", b.description.c_str());
    std::printf("\n");
    // The 64-bit integer forms come first because a double cannot hold each such value:
    // 9007199254740993 would print as 9007199254740992.
    if (b.nodata_int64) std::printf("  NoData value: %lld\n", static_cast<long long>(*b.nodata_int64));
    else if (b.nodata_uint64)
        std::printf("  NoData value: %llu\n", static_cast<unsigned long long>(*b.nodata_uint64));
    else if (b.nodata) std::printf("  NoData value: %s\n", number(*b.nodata).c_str());
    // When just one of the two is set, the other shows its neutral value: a scale of 2 alone
    // prints offset 0, scale 2.
    if (b.scale || b.offset)
        std::printf("  Offset: %s, scale: %s\n", number(b.offset.value_or(0)).c_str(),
                    number(b.scale.value_or(1)).c_str());
    if (!b.unit.empty()) std::printf("  Unit: %s\n", b.unit.c_str());
    if (!b.color_table.empty()) std::printf("  Color table: %zu entries\n", b.color_table.size());
    if (!b.metadata.empty()) {
        std::printf("  Metadata:\n");
        print_list("    ", b.metadata);
    }
}

}  // namespace

void print_georeference(const char* path) {
    const auto gis = read_gis_metadata(path);
    if (!gis) {
        std::printf("Georeferencing: unreadable (%s)\n", gis.error().c_str());
        return;
    }
    if (!gis->crs_wkt.empty())
        std::printf("Coordinate reference system: %s\n", crs_name(gis->crs_wkt).c_str());
    if (const auto& gt = gis->geotransform) {
        std::printf("Geotransform: %.15g, %.15g, %.15g, %.15g, %.15g, %.15g\n", (*gt)[0], (*gt)[1],
                    (*gt)[2], (*gt)[3], (*gt)[4], (*gt)[5]);
    }
    // GDAL reports a raster type only where the file has GeoKeys.
    if (!gis->area_or_point.empty()) std::printf("Raster type: %s\n", gis->area_or_point.c_str());
    if (!gis->gcps.empty()) {
        std::printf("GCPs: %zu", gis->gcps.size());
        if (!gis->gcp_crs_wkt.empty()) std::printf(", in %s", crs_name(gis->gcp_crs_wkt).c_str());
        std::printf("\n");
    }
    if (!gis->rpc.empty()) std::printf("RPC coefficients: %zu items\n", gis->rpc.size());
    // The raster type has its own line above, so it is filtered out here. Filtering before
    // printing also avoids a bare heading when it was the sole item.
    MetadataList metadata;
    for (const auto& item : gis->metadata)
        if (item.first != GDALMD_AREA_OR_POINT) metadata.push_back(item);
    if (!metadata.empty()) {
        std::printf("Metadata:\n");
        print_list("  ", metadata);
    }
    for (std::size_t i = 0; i < gis->bands.size(); ++i) print_band(i, gis->bands[i]);
    for (const auto& w : gis->warnings) std::printf("Warning: %s\n", w.c_str());
}

}  // namespace vorn::cli
