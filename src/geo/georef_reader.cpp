// The georeferencing of a conforming file, as GDAL's GTiff driver reads its
// tags: the part of its GIS metadata the writer takes back.
#include <vorn/vorn.hpp>

namespace vorn {

std::expected<Georeference, std::string> read_georeference(const char* path) {
    auto gis = read_gis_metadata(path);
    if (!gis) return std::unexpected(gis.error());
    Georeference out;
    out.geotransform = gis->geotransform;
    out.crs = std::move(gis->crs_wkt);
    out.pixel_is_point = gis->area_or_point == GDALMD_AOP_POINT;
    return out;
}

}  // namespace vorn
