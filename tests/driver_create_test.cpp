// The driver's Create: what a GIS sets on the open dataset beyond pixels
// (ground control points, pyramids asked for before closing) reaches the
// packed file.
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

// This driver alone registered: Create finds GTiff for its staging itself.
GDALDataset* create(const std::string& path, int width, int height) {
    // Runs on each call, which is harmless because registering again adds no second driver.
    GDALRegister_VORN();
    // Turns off overviews made by default, so the ones found later are those a test asked for.
    const char* co[] = {"OVERVIEWS=NONE", nullptr};
    return GetGDALDriverManager()->GetDriverByName("VORN")->Create(path.c_str(), width, height, 1, GDT_Byte,
                                                                   const_cast<char**>(co));
}

TEST(DriverCreate, GroundControlPointsReachThePackedFile) {
    TempDir dir;
    const std::string path = dir.file("gcps.tif");
    GDALDataset* ds = create(path, 30, 20);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    std::vector<GDAL_GCP> gcps(3);
    // Gives each point its own id and info strings, which GDALDeinitGCPs frees below; the loop
    // fills in just the numbers.
    GDALInitGCPs(3, gcps.data());
    const double at[3][4] = {{0, 0, 10, 50}, {30, 0, 11, 50}, {0, 20, 10, 49}};
    for (int i = 0; i < 3; ++i) {
        gcps[i].dfGCPPixel = at[i][0];
        gcps[i].dfGCPLine = at[i][1];
        gcps[i].dfGCPX = at[i][2];
        gcps[i].dfGCPY = at[i][3];
    }
    EXPECT_EQ(ds->SetGCPs(3, gcps.data(), &wgs84), CE_None);
    EXPECT_EQ(ds->SetGCPs(3, gcps.data(), &wgs84), CE_None);  // set again: the first list goes
    // The points are freed before the dataset is asked for them, so the values checked next must
    // come from its own copy.
    GDALDeinitGCPs(3, gcps.data());
    ASSERT_EQ(ds->GetGCPCount(), 3);
    EXPECT_EQ(ds->GetGCPs()[1].dfGCPX, 11);
    // The dataset must be closed before the path is opened again, as the packed file is complete
    // only then.
    GDALClose(GDALDataset::ToHandle(ds));

    const auto back = open_through_vorn(path);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->GetGCPCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back->GetGCPs()[i].dfGCPPixel, at[i][0]);
        EXPECT_EQ(back->GetGCPs()[i].dfGCPY, at[i][3]);
    }
    ASSERT_NE(back->GetGCPSpatialRef(), nullptr);
    EXPECT_STREQ(back->GetGCPSpatialRef()->GetAuthorityCode(nullptr), "4326");
}

TEST(DriverCreate, PyramidsAskedBeforeClosingAreBuiltBesideTheFile) {
    TempDir dir;
    const std::string path = dir.file("pyramids.tif");
    GDALDataset* ds = create(path, 61, 45);
    ASSERT_NE(ds, nullptr);
    {
        GdalMessages messages;
        // A factor of 1 would reduce nothing; the refusal must leave the dataset fit for the valid
        // request that follows.
        const int one[] = {1};
        EXPECT_EQ(ds->BuildOverviews("AVERAGE", 1, one, 0, nullptr, nullptr, nullptr, nullptr), CE_Failure);
        EXPECT_EQ(messages.last_failure(), "VORN: overview level 1 is not 2 or more");
    }
    // Given largest first on purpose: the reopened file still lists factor 2 before factor 4.
    const int levels[] = {4, 2};
    EXPECT_EQ(ds->BuildOverviews("AVERAGE", 2, levels, 0, nullptr, nullptr, nullptr, nullptr), CE_None);
    GDALClose(GDALDataset::ToHandle(ds));
    EXPECT_TRUE(std::filesystem::exists(path + ".ovr"));
    const auto back = open_through_vorn(path);
    ASSERT_TRUE(back);
    GDALRasterBand* band = back->GetRasterBand(1);
    ASSERT_EQ(band->GetOverviewCount(), 2);
    // Sizes round up: 61 / 2 = 30.5 gives 31, and 61 / 4 = 15.25 gives 16.
    EXPECT_EQ(band->GetOverview(0)->GetXSize(), 31);
    EXPECT_EQ(band->GetOverview(1)->GetXSize(), 16);
}

}  // namespace
}  // namespace vorn::test
