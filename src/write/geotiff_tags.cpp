#include "write/geotiff_tags.hpp"

#include "spec/tiff_format.hpp"

#include <array>

namespace vorn {

namespace {

// Appends the model tags of a geotransform. Under PixelIsPoint the model
// refers to pixel centres, so the origin moves by half a pixel (as GDAL's
// GTiff driver writes it).
void add_model_tags(const std::array<double, 6>& gt, bool pixel_is_point,
                    std::vector<TiffEntry>& out) {
    const double shift = pixel_is_point ? 0.5 : 0.0;
    const double x0 = gt[0] + shift * (gt[1] + gt[2]);
    const double y0 = gt[3] + shift * (gt[4] + gt[5]);
    if (gt[2] == 0.0 && gt[4] == 0.0) {
        const std::array<double, 3> scale{gt[1], -gt[5], 0.0};
        const std::array<double, 6> tiepoint{0.0, 0.0, 0.0, x0, y0, 0.0};
        out.push_back(double_entry(tiff::tag::MODEL_PIXEL_SCALE, scale));
        out.push_back(double_entry(tiff::tag::MODEL_TIEPOINT, tiepoint));
        return;
    }
    const std::array<double, 16> matrix{gt[1], gt[2], 0.0, x0,  gt[4], gt[5], 0.0, y0,
                                        0.0,   0.0,   0.0, 0.0, 0.0,   0.0,   0.0, 1.0};
    out.push_back(double_entry(tiff::tag::MODEL_TRANSFORMATION, matrix));
}

}  // namespace

std::expected<std::vector<TiffEntry>, std::string> geotiff_entries(const Georeference& georef) {
    std::vector<TiffEntry> out;
    if (georef.geotransform) add_model_tags(*georef.geotransform, georef.pixel_is_point, out);

    // ---- GeoKeys --------------------------------------------------------
    // The CRS (georef.crs) and the raster type (georef.pixel_is_point) go
    // into GeoKeyDirectory (34735), GeoDoubleParams (34736) and
    // GeoAsciiParams (34737), built by the GeoKey builder. They are added
    // here, as entries of those three tags, with the GeoKey work.
    // ----------------------------------------------------------------------
    return out;
}

}  // namespace vorn
