// write_mask: a source's own mask beside a packed file, as GDAL's default
// mask manager keeps one (GDALDefaultOverviews::CreateMaskBand): a GTiff
// named after the file with ".msk", DEFLATE-compressed, band-separate, whose
// INTERNAL_MASK_FLAGS_<band> items tell which band each mask belongs to.
#include "geo/gdal_handles.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn {

namespace {

// A mask of the band's own: not one GDAL derives from nodata or an alpha band.
bool own_mask(GDALRasterBand& band) {
    return (band.GetMaskFlags() & (GMF_ALL_VALID | GMF_NODATA | GMF_ALPHA)) == 0;
}

std::expected<void, std::string> copy_mask(GDALRasterBand& from, GDALRasterBand& to, int rows_per_strip) {
    const int w = from.GetXSize(), h = from.GetYSize();
    std::vector<GByte> strip(std::size_t(w) * std::size_t(rows_per_strip));
    for (int y = 0; y < h; y += rows_per_strip) {
        const int rows = std::min(rows_per_strip, h - y);
        if (from.RasterIO(GF_Read, 0, y, w, rows, strip.data(), w, rows, GDT_Byte, 0, 0, nullptr) != CE_None ||
            to.RasterIO(GF_Write, 0, y, w, rows, strip.data(), w, rows, GDT_Byte, 0, 0, nullptr) != CE_None)
            return std::unexpected("could not copy the mask's rows " + std::to_string(y) + " to " +
                                   std::to_string(y + rows - 1) + ": " + CPLGetLastErrorMsg());
    }
    return {};
}

}  // namespace

std::expected<bool, std::string> write_mask(GDALDatasetH source, const char* path,
                                            const WriteOptions& options) {
    if (source == nullptr || path == nullptr) return std::unexpected(std::string("null argument"));
    GDALDataset& ds = *GDALDataset::FromHandle(source);
    const int bands = ds.GetRasterCount();
    std::vector<int> masked;
    bool shared = false;
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand& band = *ds.GetRasterBand(b);
        if (!own_mask(band)) continue;
        masked.push_back(b);
        shared = shared || (band.GetMaskFlags() & GMF_PER_DATASET) != 0;
    }
    if (masked.empty()) return false;

    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) return std::unexpected(std::string("GDAL has no GTiff driver"));
    CPLStringList co;
    co.SetNameValue("COMPRESS", "DEFLATE");
    co.SetNameValue("INTERLEAVE", "BAND");
    if (options.tile_width % 16 == 0 && options.tile_height % 16 == 0) {
        co.SetNameValue("TILED", "YES");
        co.SetNameValue("BLOCKXSIZE", std::to_string(options.tile_width).c_str());
        co.SetNameValue("BLOCKYSIZE", std::to_string(options.tile_height).c_str());
    }
    const int mask_bands = shared ? 1 : bands;
    geo::DatasetPtr mask(gtiff->Create(path, ds.GetRasterXSize(), ds.GetRasterYSize(), mask_bands,
                                       GDT_Byte, co.List()));
    if (!mask) return std::unexpected(std::string("could not create ") + path + ": " + CPLGetLastErrorMsg());
    const auto fail = [&](const std::string& why) {
        mask.reset();
        VSIUnlink(path);
        return std::unexpected(why);
    };
    const int rows = std::max<int>(1, options.tile_height);
    if (shared) {
        if (auto copied = copy_mask(*ds.GetRasterBand(masked[0])->GetMaskBand(), *mask->GetRasterBand(1), rows); !copied)
            return fail(copied.error());
        for (int b = 1; b <= bands; ++b)
            mask->SetMetadataItem(("INTERNAL_MASK_FLAGS_" + std::to_string(b)).c_str(),
                                  std::to_string(GMF_PER_DATASET).c_str());
    } else {
        for (int b = 1; b <= bands; ++b) {
            GDALRasterBand& to = *mask->GetRasterBand(b);
            if (std::ranges::find(masked, b) == masked.end()) {
                to.Fill(255);  // valid: GDAL gives this band no mask from the file
                continue;
            }
            if (auto copied = copy_mask(*ds.GetRasterBand(b)->GetMaskBand(), to, rows); !copied)
                return fail(copied.error());
            mask->SetMetadataItem(("INTERNAL_MASK_FLAGS_" + std::to_string(b)).c_str(), "0");
        }
    }
    // Closing writes what GTiff still holds; before GDAL 3.7 it says so only
    // through its error.
    const GUInt32 errors = CPLGetErrorCounter();
    mask.reset();
    if (CPLGetErrorCounter() != errors && CPLGetLastErrorType() >= CE_Failure)
        return fail(std::string("could not write ") + path + ": " + CPLGetLastErrorMsg());
    return true;
}

}  // namespace vorn
