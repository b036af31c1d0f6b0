/*
 * Collects what a GDAL source says about itself beyond its samples, as TIFF tags for the packed
 * file. gis_entries first takes the tags the probe reports and drops those that overflow a size
 * budget; when the probe fails, it falls back to tags built from the geotransform, CRS and pixel
 * registration alone. warn_unkept separately looks for masks, overviews, attribute tables and
 * subdatasets, which get no tag here. Losses go to the options' warning callback and are not
 * returned as errors, so neither function stops a pack.
 */
#include "write/gis_tags.hpp"

#include "compat/gdal_compat.hpp"
#include "geo/gis_probe.hpp"
#include "tiff/format.hpp"
#include "write/geotiff_tags.hpp"

#include <cpl_string.h>
#include <gdal_rat.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <string>

namespace vorn {

namespace {

Georeference georeference_of(GDALDataset& ds) {
    Georeference g;
    compat::GeoTransform gt{};
    if (compat::get_geotransform(ds, gt) == CE_None) g.geotransform = gt;
    if (const OGRSpatialReference* srs = ds.GetSpatialRef()) {
        char* wkt = nullptr;
        const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
        if (srs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) g.crs = wkt;
        // The export can leave a buffer behind even when it fails, so the free is unconditional;
        // CPLFree takes null.
        CPLFree(wkt);
    }
    const char* aop = ds.GetMetadataItem(GDALMD_AREA_OR_POINT);
    g.pixel_is_point = aop != nullptr && EQUAL(aop, GDALMD_AOP_POINT);
    return g;
}

void warn(const WriteOptions& options, const std::string& message) {
    if (options.warning != nullptr) options.warning(message.c_str(), options.warning_arg);
}

// Room for the descriptive tags: the whole directory must stay small enough
// for readers to load at once.
constexpr std::uint64_t DESCRIPTIVE_BUDGET = std::uint64_t{16} << 20;

const char* tag_meaning(std::uint16_t tag) {
    switch (tag) {
        case tiff::tag::GDAL_METADATA: return "metadata";
        case tiff::tag::XMP: return "XMP metadata";
        case tiff::tag::ICC_PROFILE: return "ICC colour profile";
        case tiff::tag::MODEL_TIEPOINT: return "ground control points";
        case tiff::tag::COLOR_MAP: return "palette";
        default: return "descriptive tag";
    }
}

// The source's descriptive tags as GTiff writes them, smallest first while
// they fit the budget.
std::vector<TiffEntry> kept_entries(std::vector<geo::ProbeTag> tags,
                                    const WriteOptions& options) {
    // Going up in size lets the greatest number of tags fit, and the stable sort keeps the probe's
    // order among equal sizes.
    std::ranges::stable_sort(tags, {}, [](const geo::ProbeTag& t) { return t.bytes.size(); });
    std::vector<TiffEntry> out;
    std::uint64_t used = 0;
    for (auto& t : tags) {
        // Subtracting on the budget side cannot wrap, because used never passes the budget. With
        // 10 MiB used, a 7 MiB tag exceeds the 6 MiB left and is dropped; sizes ascend, so the
        // later ones are dropped too, each with its own warning.
        if (t.bytes.size() > DESCRIPTIVE_BUDGET - used) {
            warn(options, std::string("the source's ") + tag_meaning(t.tag) + " (tag " +
                              std::to_string(t.tag) + ", " + std::to_string(t.bytes.size()) +
                              " bytes) is too large to keep");
            continue;
        }
        used += t.bytes.size();
        out.push_back(TiffEntry{t.tag, t.type, t.count, std::move(t.bytes), false});
    }
    return out;
}

std::string band_list(const std::vector<int>& bands) {
    std::string text = bands.size() == 1 ? "band " : "bands ";
    for (std::size_t i = 0; i < bands.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(bands[i]);
    return text;
}

}  // namespace

std::vector<TiffEntry> gis_entries(GDALDataset& ds, const WriteOptions& options) {
    auto probe = geo::probe_gis_tags(ds);
    // A spill is only a partial loss: the tags the probe did report are still kept.
    if (probe) {
        if (probe->spilled)
            warn(options, "some of the source's metadata cannot be kept: GDAL would store it "
                          "beside the file, in a .aux.xml");
        return kept_entries(std::move(probe->tags), options);
    }
    warn(options, "the source's metadata cannot be kept (" + probe.error() +
                      "); keeping its geotransform and CRS only");
    auto geo = geotiff_entries(georeference_of(ds));
    if (geo) return std::move(*geo);
    warn(options, "the source's georeferencing cannot be kept: " + geo.error());
    return {};
}

void warn_unkept(GDALDataset& ds, const WriteOptions& options) {
    std::vector<int> masked, with_table;
    bool dataset_mask = false;
    int overview_levels = 0;
    for (int b = 1; b <= ds.GetRasterCount(); ++b) {
        GDALRasterBand& band = *ds.GetRasterBand(b);
        const int flags = band.GetMaskFlags();
        // GDAL also presents a mask for bands that are fully valid or have nodata or alpha; a band
        // with none of these flags has a mask of its own. One shared by the dataset gets a single
        // warning instead of a list of bands.
        if ((flags & (GMF_ALL_VALID | GMF_NODATA | GMF_ALPHA)) == 0) {
            if (flags & GMF_PER_DATASET)
                dataset_mask = true;
            else
                masked.push_back(b);
        }
        overview_levels = std::max(overview_levels, band.GetOverviewCount());
        if (const GDALRasterAttributeTable* rat = band.GetDefaultRAT();
            rat != nullptr && rat->GetRowCount() > 0)
            with_table.push_back(b);
    }
    if (dataset_mask && !options.mask_kept_beside) warn(options, "the source's mask cannot be kept");
    if (!masked.empty() && !options.mask_kept_beside)
        warn(options, "the masks of " + band_list(masked) + " cannot be kept");
    if (overview_levels > 0 && !options.overviews_kept_beside)
        warn(options, "the source's " + std::to_string(overview_levels) +
                          " overview level(s) cannot be kept");
    if (!with_table.empty())
        warn(options, "the raster attribute table of " + band_list(with_table) +
                          " cannot be kept");
    // SUBDATASETS holds a NAME and a DESC item for each subdataset, so six strings mean three of
    // them; CSLCount gives 0 for a null list.
    if (const int n = CSLCount(ds.GetMetadata("SUBDATASETS")) / 2; n > 0)
        warn(options, "the source's " + std::to_string(n) +
                          " subdataset(s) cannot be kept: only its main raster is packed");
}

}  // namespace vorn
