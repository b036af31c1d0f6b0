/*
 * Presents a caller's sample memory to GDAL as a MEM dataset and attaches the coordinate system,
 * geotransform, nodata, band names and metadata to it. buffer_dataset completes the strides, picks
 * a carrier type, adds the bands over the buffer and then applies the description, stopping with a
 * message at the first step that fails. The bands hold raw addresses into the caller's buffer, so
 * that memory must outlive the dataset. Two types are in play: the view's own dtype decides how
 * nodata is judged and named in messages, the carrier what GDAL believes the bands hold.
 */
#include "write/buffer_dataset.hpp"

#include "compat/gdal_compat.hpp"
#include "write/sample_type.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <ogr_spatialref.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vorn {

namespace {

using std::unexpected;

// The type GDAL's MEM bands hold the samples as: a type GDAL does not know
// as the integer type of the same width, whose bits are carried unconverted.
GDALDataType carrier_type(GDALDataType type) {
    // A type that is neither known nor mapped below comes out as GDT_Unknown, which buffer_dataset
    // turns into an error.
    if (compat::gdal_knows_type(type)) return type;
    if (type == GDT_Int8) return GDT_Byte;  // marked SIGNEDBYTE, as GDAL before Int8 shows it
    if (type == GDT_Float16) return GDT_UInt16;
    if (type == GDT_CFloat16) return GDT_CInt16;
    return GDT_Unknown;
}

// Expects the type the samples really have, not their carrier. err starts as a failure, so text
// that does not parse and a value the band refuses end in the same message.
std::expected<void, std::string> set_nodata(GDALRasterBand& band, GDALDataType stored,
                                            const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll and strtoull report overflow through errno but do not clear it on success, so an old
    // ERANGE would reject a good value.
    errno = 0;
    CPLErr err = CE_Failure;
    // 64-bit integers are parsed as integers because a double is exact only up to 2^53:
    // 9007199254740993 would turn into 9007199254740992.
    if (stored == GDT_Int64) {
        const long long v = std::strtoll(begin, &end, 10);
        if (errno == 0 && *end == '\0' && end != begin) err = band.SetNoDataValueAsInt64(v);
    } else if (stored == GDT_UInt64) {
        const unsigned long long v = std::strtoull(begin, &end, 10);
        // strtoull accepts a minus sign and wraps: "-1" would pass as 18446744073709551615 with
        // errno still 0.
        if (errno == 0 && *end == '\0' && end != begin && text[0] != '-')
            err = band.SetNoDataValueAsUInt64(v);
    } else {
        const double v = std::strtod(begin, &end);
        // GDAL's tools clamp or refuse a value the samples cannot hold.
        int clamped = FALSE, rounded = FALSE;
        // For Byte samples 300 is clamped to 255 and 1.5 is rounded, and either flag refuses the
        // value. Floating-point samples skip the check, so "nan" gets through to the band.
        if (GDALDataTypeIsInteger(stored) && !GDALDataTypeIsComplex(stored))
            GDALAdjustValueToDataType(stored, v, &clamped, &rounded);
        if (*end == '\0' && end != begin && !clamped && !rounded) err = band.SetNoDataValue(v);
    }
    if (err == CE_None) return {};
    return unexpected("nodata '" + text + "' is not a value of the " + type_name(stored) +
                      " samples");
}

}  // namespace

// Zero strides mean packed only when all three are zero; if one is set, the view is taken as it
// stands. A packed 100 x 50 UInt16 view gets a pixel stride of 2, a line stride of 200 and a band
// stride of 10000 bytes.
RasterView with_strides(const RasterView& view) {
    RasterView v = view;
    if (v.pixel_stride == 0 && v.line_stride == 0 && v.band_stride == 0) {
        const auto sample = sample_type_of(view.dtype);
        v.pixel_stride = sample ? static_cast<std::int64_t>(sample->bytes()) : 0;
        v.line_stride = v.pixel_stride * view.width;
        v.band_stride = v.line_stride * view.height;
    }
    return v;
}

std::expected<geo::DatasetPtr, std::string> buffer_dataset(const RasterView& raw,
                                                           const RasterDescription& d) {
    const RasterView view = with_strides(raw);
    const GDALDataType carrier = carrier_type(view.dtype);
    if (carrier == GDT_Unknown) return unexpected("pixel type " + type_name(view.dtype) + " cannot be stored");
    GDALAllRegister();  // callers of the C interface may not have
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    if (mem == nullptr) return unexpected(std::string("GDAL has no MEM driver"));
    // Created with no bands, since bands made here would get memory of their own; AddBand with
    // DATAPOINTER places them over the caller's buffer instead.
    geo::DatasetPtr ds(mem->Create("", static_cast<int>(view.width), static_cast<int>(view.height), 0,
                                   carrier, nullptr));
    if (!ds) return unexpected(std::string("could not describe the raster: ") + CPLGetLastErrorMsg());
    const bool signed_bytes = view.dtype == GDT_Int8 && carrier == GDT_Byte;
    for (int b = 0; b < view.band_count; ++b) {
        const auto* at = static_cast<const std::byte*>(view.data) + b * view.band_stride;
        // CPLPrintPointer does not terminate its text; the zeros already in the array do. The
        // const_cast lifts no more than the type's protection: a write through the dataset would
        // change the caller's samples.
        char pointer[64] = {};
        CPLPrintPointer(pointer, const_cast<std::byte*>(at), sizeof pointer);
        CPLStringList options;
        options.SetNameValue("DATAPOINTER", pointer);
        options.SetNameValue("PIXELOFFSET", CPLSPrintf(CPL_FRMT_GIB, static_cast<GIntBig>(view.pixel_stride)));
        options.SetNameValue("LINEOFFSET", CPLSPrintf(CPL_FRMT_GIB, static_cast<GIntBig>(view.line_stride)));
        if (ds->AddBand(carrier, options.List()) != CE_None)
            return unexpected(std::string("could not describe the raster: ") + CPLGetLastErrorMsg());
        // GDAL before Int8 shows signed bytes as Byte marked so.
        if (signed_bytes) ds->GetRasterBand(b + 1)->SetMetadataItem("PIXELTYPE", "SIGNEDBYTE", "IMAGE_STRUCTURE");
    }
    if (!d.crs.empty()) {
        OGRSpatialReference srs;
        if (srs.SetFromUserInput(d.crs.c_str()) != OGRERR_NONE)
            return unexpected("crs '" + d.crs + "' is not a coordinate reference system GDAL understands");
        // Keeps x before y, as the geotransform has them, even for systems such as EPSG:4326 whose
        // definition puts latitude first. It has to precede SetSpatialRef, because the dataset
        // takes its own copy of srs.
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        ds->SetSpatialRef(&srs);
    }
    if (d.geotransform) {
        for (const double v : *d.geotransform)
            if (!std::isfinite(v)) return unexpected(std::string("the geotransform holds a non-finite number"));
        compat::set_geotransform(*ds, *d.geotransform);
    }
    // An empty list means no names; any other length must match the bands, which keeps the index b
    // - 1 below in range.
    if (!d.band_descriptions.empty() && d.band_descriptions.size() != view.band_count)
        return unexpected(std::to_string(d.band_descriptions.size()) + " band descriptions for " +
                          std::to_string(view.band_count) + " bands");
    for (int b = 1; b <= view.band_count; ++b) {
        GDALRasterBand& band = *ds->GetRasterBand(b);
        // Judged by the view's dtype: half floats carried as UInt16 may have a nodata of -1.5,
        // which the carrier type would rule out.
        if (!d.nodata.empty())
            if (auto set = set_nodata(band, view.dtype, d.nodata); !set)
                return unexpected(set.error());
        if (!d.band_descriptions.empty()) band.SetDescription(d.band_descriptions[b - 1].c_str());
    }
    for (const auto& [key, value] : d.metadata) {
        // GDAL keeps metadata as KEY=VALUE strings, so key "a=b" with value "c" would read back as
        // key "a" with value "b=c".
        if (key.empty() || key.find_first_of("= \t\n") != std::string::npos)
            return unexpected("metadata key '" + key + "' is empty or holds '=' or blanks");
        ds->SetMetadataItem(key.c_str(), value.c_str());
    }
    return ds;
}

}  // namespace vorn
