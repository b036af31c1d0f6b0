// The GIS metadata of a file, taken from GTiff's reading of its directory.
#include "geo/gis_read.hpp"

#include "geo/directory_view.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

namespace vorn {

namespace {

// An empty string means either that there is no reference system or that GDAL could not export it;
// callers cannot tell the two apart.
std::string wkt_of(const OGRSpatialReference* srs) {
    if (srs == nullptr) return {};
    char* wkt = nullptr;
    const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
    std::string out;
    if (srs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) out = wkt;
    // exportToWkt allocates the buffer for the caller to free, and CPLFree accepts null, so this
    // one call serves success and failure alike.
    CPLFree(wkt);
    return out;
}

// Splits GDAL's null-terminated list of "KEY=value" strings into pairs, in list order; "UNITS=m"
// becomes ("UNITS", "m"). A null list gives an empty result, and an entry without a separator is
// skipped. The key is an allocated copy to be freed, while the value points into the item itself.
MetadataList list_of(CSLConstList items) {
    MetadataList out;
    for (int i = 0; items != nullptr && items[i] != nullptr; ++i) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(items[i], &key);
        if (key != nullptr && value != nullptr) out.emplace_back(key, value);
        CPLFree(key);
    }
    return out;
}

// A getter with GDAL's success flag, as an optional.
template <class Getter>
std::optional<double> optional_of(Getter get) {
    // The flag decides, not the number: GDAL returns 1 for a scale that was never set, just as for
    // one set to 1.
    int has = 0;
    const double value = get(&has);
    return has ? std::optional<double>(value) : std::nullopt;
}

BandMetadata band_of(GDALRasterBand& band) {
    BandMetadata b;
    int has = 0;
    // A double holds integers exactly only up to 2^53, so 64-bit bands keep their nodata in its
    // own type too: 9007199254740993 stays whole in nodata_int64 but becomes 9007199254740992 in
    // nodata.
    if (band.GetRasterDataType() == GDT_Int64) {
        const auto v = band.GetNoDataValueAsInt64(&has);
        if (has) b.nodata_int64 = v, b.nodata = static_cast<double>(v);
    } else if (band.GetRasterDataType() == GDT_UInt64) {
        const auto v = band.GetNoDataValueAsUInt64(&has);
        if (has) b.nodata_uint64 = v, b.nodata = static_cast<double>(v);
    } else {
        b.nodata = optional_of([&](int* ok) { return band.GetNoDataValue(ok); });
    }
    b.color_interpretation = band.GetColorInterpretation();
    if (const GDALColorTable* table = band.GetColorTable()) {
        for (int i = 0; i < table->GetColorEntryCount(); ++i) {
            const GDALColorEntry* e = table->GetColorEntry(i);
            b.color_table.push_back({e->c1, e->c2, e->c3, e->c4});
        }
    }
    b.description = band.GetDescription();
    b.scale = optional_of([&](int* ok) { return band.GetScale(ok); });
    b.offset = optional_of([&](int* ok) { return band.GetOffset(ok); });
    b.unit = band.GetUnitType();
    b.metadata = list_of(band.GetMetadata());
    b.image_structure = list_of(band.GetMetadata("IMAGE_STRUCTURE"));
    return b;
}

}  // namespace

std::expected<geo::GisRead, Error> geo::read_gis(const char* path) {
    auto view = DirectoryView::open(path);
    if (!view) return std::unexpected(view.error());
    GDALDataset& ds = (*view)->dataset();

    GisRead read;
    GisMetadata& out = read.values;
    {
        // Lives to the end of this block, so the getters below run while it exists and the
        // warnings are collected only after it is gone.
        const auto listening = (*view)->listen();
        std::array<double, 6> gt{};
        // GDAL fills in a default transform even when the file has none, so gt counts only on
        // CE_None.
        if (GDALGetGeoTransform(GDALDataset::ToHandle(&ds), gt.data()) == CE_None) out.geotransform = gt;
        out.crs_wkt = wkt_of(ds.GetSpatialRef());
        if (const char* aop = ds.GetMetadataItem(GDALMD_AREA_OR_POINT)) out.area_or_point = aop;
        const GDAL_GCP* gcps = ds.GetGCPs();
        for (int i = 0; gcps != nullptr && i < ds.GetGCPCount(); ++i) {
            const GDAL_GCP& g = gcps[i];
            out.gcps.push_back({g.pszId ? g.pszId : "", g.pszInfo ? g.pszInfo : "", g.dfGCPPixel,
                                g.dfGCPLine, g.dfGCPX, g.dfGCPY, g.dfGCPZ});
        }
        out.gcp_crs_wkt = wkt_of(ds.GetGCPSpatialRef());
        // The dataset owns the objects behind these pointers; copying them lets the result outlive
        // it.
        if (const OGRSpatialReference* srs = ds.GetSpatialRef()) read.crs = *srs;
        if (const OGRSpatialReference* srs = ds.GetGCPSpatialRef()) read.gcp_crs = *srs;
        out.metadata = list_of(ds.GetMetadata());
        out.rpc = list_of(ds.GetMetadata("RPC"));
        if (const char* r = ds.GetMetadataItem(OVERVIEW_RECORD_ITEM, OVERVIEW_RECORD_DOMAIN))
            read.recorded_overviews = parse_overview_record(r).value_or(std::vector<OverviewSize>{});
        // GDAL numbers bands from 1, so band 1 lands in bands[0].
        for (int i = 1; i <= ds.GetRasterCount(); ++i) out.bands.push_back(band_of(*ds.GetRasterBand(i)));
    }
    out.warnings = (*view)->warnings();
    return read;
}

std::expected<GisMetadata, std::string> read_gis_metadata(const char* path) {
    auto read = geo::read_gis(path);
    if (!read) {
        // A failed open names the file already; every other refusal after its text.
        Error& e = read.error();
        if (e.cause != Cause::cannot_open) e.message += std::string(" (in ") + path + ")";
        return std::unexpected(std::move(e.message));
    }
    // Only the plain values go out; the coordinate system objects and recorded overview sizes are
    // dropped here.
    return std::move(read->values);
}

}  // namespace vorn
