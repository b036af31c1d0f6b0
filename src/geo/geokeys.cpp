// GeoTIFF key payloads for any reference system GDAL accepts: GDAL's GTiff
// driver writes a 1 x 1 probe into /vsimem/ and the key tags are read back
// from its bytes, so the keys are exactly what GDAL itself would write.
#include "geo/gdal_handles.hpp"
#include "geo/probe_file.hpp"
#include "geo/probe_parser.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <exception>
#include <memory>
#include <span>

namespace vorn {

namespace {

std::expected<GeoKeys, std::string> build(std::string_view crs, bool pixel_is_point) {
    const std::string text(crs);
    // GDAL sees the text only up to a NUL; a text with one inside would be
    // judged by its prefix alone, so it is refused as a whole.
    OGRSpatialReference srs;
    if (text.find('\0') != std::string::npos || srs.SetFromUserInput(text.c_str()) != OGRERR_NONE)
        return std::unexpected("unrecognised CRS: " + text);

    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) return std::unexpected("GTiff driver unavailable");

    const std::string name = geo::next_probe_name();
    const geo::MemFileRemover remover(name);  // also covers a half-made probe
    geo::DatasetPtr probe;
    {
        geo::OptionsPtr options(CSLSetNameValue(nullptr, "BIGTIFF", "NO"));
        options.reset(CSLSetNameValue(options.release(), "ENDIANNESS", "LITTLE"));
        probe.reset(gtiff->Create(name.c_str(), 1, 1, 1, GDT_Byte, options.get()));
    }
    if (!probe) return std::unexpected("could not create CRS probe");

    double geotransform[6] = {0, 1, 0, 0, 0, -1};
    probe->SetSpatialRef(&srs);
    GDALSetGeoTransform(GDALDataset::ToHandle(probe.get()), geotransform);
    probe->SetMetadataItem("AREA_OR_POINT", pixel_is_point ? "Point" : "Area");
    probe.reset();  // closing writes the probe out

    vsi_l_offset length = 0;
    const GByte* bytes = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
    if (bytes == nullptr) return std::unexpected("CRS probe produced no bytes");
    return geo::parse_probe(
        std::span(reinterpret_cast<const std::byte*>(bytes), static_cast<std::size_t>(length)));
}

}  // namespace

std::expected<GeoKeys, std::string> build_geokeys(std::string_view crs, bool pixel_is_point) {
    try {
        return build(crs, pixel_is_point);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("build_geokeys: ") + e.what());
    }
}

}  // namespace vorn
