#include "georef_print.hpp"

#include <vorn/vorn.hpp>

#include <ogr_spatialref.h>

#include <cstdio>

namespace vorn::cli {

void print_georeference(const char* path) {
    const auto georef = read_georeference(path);
    if (!georef) {
        std::printf("Georeferencing: unreadable (%s)\n", georef.error().c_str());
        return;
    }
    if (!georef->crs.empty()) {
        OGRSpatialReference srs;
        const char* name = srs.SetFromUserInput(georef->crs.c_str()) == OGRERR_NONE
                               ? srs.GetName()
                               : nullptr;
        std::printf("Coordinate reference system: %s\n", name != nullptr ? name : "unnamed");
    }
    if (const auto& gt = georef->geotransform) {
        std::printf("Geotransform: %.15g, %.15g, %.15g, %.15g, %.15g, %.15g\n", (*gt)[0], (*gt)[1],
                    (*gt)[2], (*gt)[3], (*gt)[4], (*gt)[5]);
    }
    // The raster type is a GeoKey: files with no CRS carry keys only to say
    // PixelIsPoint.
    if (!georef->crs.empty() || georef->pixel_is_point)
        std::printf("Raster type: %s\n", georef->pixel_is_point ? "Point" : "Area");
}

}  // namespace vorn::cli
