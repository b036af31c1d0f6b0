#include "write/geotiff_tags.hpp"

#include "tiff/format.hpp"

#include <array>
#include <cstdint>
#include <utility>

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
    // Scale and tiepoint only for north-up grids: readers take a scale's y as
    // pointing south, so any other grid needs the full matrix.
    if (gt[2] == 0.0 && gt[4] == 0.0 && gt[5] < 0.0) {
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

// A tag whose values are payload bytes as GDAL wrote them.
TiffEntry raw_entry(std::uint16_t tag, std::uint16_t type, std::vector<std::byte> bytes) {
    const std::uint64_t count = bytes.size() / tiff::type_size(type);
    return TiffEntry{tag, type, count, std::move(bytes), false};
}

// Appends GeoKeyDirectory, GeoDoubleParams and GeoAsciiParams for the CRS,
// exactly as GDAL's GTiff driver writes them. Without a CRS, a PixelIsPoint
// model still needs its raster type key, or readers take it as pixel corners.
std::expected<void, std::string> add_geokey_tags(const Georeference& georef,
                                                 std::vector<TiffEntry>& out) {
    if (georef.crs.empty()) {
        if (georef.geotransform && georef.pixel_is_point) {
            // Version 1.1.0 with one key: GTRasterTypeGeoKey = RasterPixelIsPoint.
            const std::array<std::uint16_t, 8> directory{1, 1, 0, 1, 1025, 0, 1, 2};
            out.push_back(short_entry(tiff::tag::GEO_KEY_DIRECTORY, directory));
        }
        return {};
    }
    auto keys = build_geokeys(georef.crs, georef.pixel_is_point);
    if (!keys) return std::unexpected(keys.error());
    out.push_back(raw_entry(tiff::tag::GEO_KEY_DIRECTORY, tiff::type::SHORT,
                            std::move(keys->key_directory)));
    if (!keys->double_params.empty())
        out.push_back(raw_entry(tiff::tag::GEO_DOUBLE_PARAMS, tiff::type::DOUBLE,
                                std::move(keys->double_params)));
    if (!keys->ascii_params.empty())
        out.push_back(raw_entry(tiff::tag::GEO_ASCII_PARAMS, tiff::type::ASCII,
                                std::move(keys->ascii_params)));
    return {};
}

}  // namespace

std::expected<std::vector<TiffEntry>, std::string> geotiff_entries(const Georeference& georef) {
    std::vector<TiffEntry> out;
    if (georef.geotransform) add_model_tags(*georef.geotransform, georef.pixel_is_point, out);

    auto keys = add_geokey_tags(georef, out);
    if (!keys) return std::unexpected(keys.error());
    return out;
}

}  // namespace vorn
