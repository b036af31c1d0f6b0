// The driver's GIS getters: georeferencing and metadata from the file's
// directory, read once on first request, the same for every thread.
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"

#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using vorn::test::GdalMessages;
using vorn::test::open_vorn;

namespace {

// The blob is declared last because its initialiser calls write(), which uses the path, the
// pattern and the geotransform. Moving it up would read members not yet constructed.
struct GeoFile {
    vorn::test::TempDir dir;
    std::string path = dir.file("geo.tif");
    vorn::test::Pattern pattern = vorn::test::make_pattern(GDT_Int16, 90, 70, 2);
    // GDAL's order: origin x, pixel width, row rotation, origin y, column rotation, pixel height.
    // The height is negative because rows run from north to south.
    std::array<double, 6> gt{500000, 30, 0, 4100000, 0, -30};
    std::vector<std::byte> blob = write();

    std::vector<std::byte> write() {
        vorn::Georeference georef;
        georef.geotransform = gt;
        georef.crs = "EPSG:32633";
        vorn::RasterView view;
        // The view only points at the pattern's bytes, which have to stay alive through the write
        // call.
        view.data = pattern.data.data();
        view.width = pattern.width;
        view.height = pattern.height;
        view.band_count = pattern.band_count;
        view.dtype = pattern.dtype;
        vorn::WriteOptions options;
        options.tile_width = options.tile_height = 32;
        auto blob = vorn::write_raster(path.c_str(), view, options, georef);
        // ASSERT macros cannot be used in a function that returns a value, so a failed write
        // throws and ends the test.
        if (!blob) throw std::runtime_error(blob.error());
        return *blob;
    }
};

}  // namespace

TEST(DriverGis, ThreadsAskingFirstAllSeeTheFilesGeoreferencing) {
    const GeoFile file;
    auto ds = open_vorn(file.path, file.blob);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReference utm;
    utm.importFromEPSG(32633);
    std::vector<std::thread> threads;
    // Plain ints, so each thread writes an element of its own; vector<bool> would pack several
    // flags into one word.
    std::vector<int> right(8, 0);
    for (int t = 0; t < 8; ++t) {
        // No getter has run on this dataset yet, so the threads compete for the first request. The
        // index t is captured by value, as the loop goes on changing it.
        threads.emplace_back([&, t] {
            std::array<double, 6> gt{};
            const bool ok =
                GDALGetGeoTransform(GDALDataset::ToHandle(ds.get()), gt.data()) == CE_None &&
                gt == file.gt && ds->GetSpatialRef() != nullptr &&
                ds->GetSpatialRef()->IsSame(&utm) &&
                std::string(ds->GetMetadataItem("AREA_OR_POINT")) == "Area" &&
                ds->GetRasterBand(2)->GetColorInterpretation() == GCI_Undefined;
            right[t] = ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, std::vector<int>(8, 1));
    EXPECT_STREQ(ds->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE"), "BAND");
    // Starts at 1, so a 0 afterwards shows that the call itself reported no nodata value.
    int has = 1;
    ds->GetRasterBand(1)->GetNoDataValue(&has);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(ds->GetGCPCount(), 0);
}

// A directory GTiff cannot read is one warning; the pixels, found through
// the blob, still read.
TEST(DriverGis, UnreadableDirectoryWarnsAndPixelsStillRead) {
    const GeoFile file;
    {
        // Opening for both reading and writing keeps the content, so only the first two bytes
        // change. The block closes the stream before the dataset is opened.
        std::fstream f(file.path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0);
        f.write("XX", 2);  // no TIFF byte order any more
    }
    auto ds = open_vorn(file.path, file.blob);
    ASSERT_NE(ds, nullptr);
    // Created after the open, so it counts only what the getters report.
    GdalMessages messages;
    std::array<double, 6> gt{};
    EXPECT_EQ(GDALGetGeoTransform(GDALDataset::ToHandle(ds.get()), gt.data()), CE_Failure);
    EXPECT_EQ(ds->GetSpatialRef(), nullptr);
    EXPECT_EQ(ds->GetRasterBand(1)->GetDescription(), std::string());
    EXPECT_TRUE(messages.failures().empty());
    // Three getters needed the directory, yet only one warning is allowed: the failure has to be
    // remembered, not met again on each call.
    ASSERT_EQ(messages.warnings().size(), 1u);
    EXPECT_NE(messages.warnings()[0].text.find("not a little-endian BigTIFF"), std::string::npos)
        << messages.warnings()[0].text;
    std::vector<std::int16_t> got(file.pattern.width * file.pattern.height);
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 90, 70, got.data(), 90, 70, GDT_Int16,
                                             0, 0, nullptr),
              CE_None);
    // The pattern holds its bands one after another, so its first 12600 bytes (90 * 70 * 2) are
    // band 1.
    EXPECT_EQ(std::memcmp(got.data(), file.pattern.data.data(), got.size() * 2), 0);
}
