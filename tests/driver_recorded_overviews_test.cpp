// The overview levels a pack records in the file (a band's count comes from
// the record only behind a network: tests/net/net_requests.py). A local
// file's count and reads come from its .ovr, whatever the record says: an
// .ovr gone or of another raster is never read as this file's (the read
// comes from the full resolution, with a warning for the latter), one built
// again since the pack is counted as built, and files without a record
// report their overviews as before.
#include "geo/overview_record.hpp"
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"
#include "tiff/format.hpp"
#include "write/overview_record.hpp"

#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <gdal_priv.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using vorn::test::GdalMessages;
using vorn::test::TempDir;

constexpr int W = 200, H = 150;

// A 2-band UInt16 raster packed with overviews at these levels (none: no .ovr, no record).
std::string pack(TempDir& dir, const std::string& name, const std::vector<int>& levels) {
    const std::string path = dir.file(name);
    const auto pattern = vorn::test::make_pattern(GDT_UInt16, W, H, 2);
    vorn::WriteOptions options;
    options.tile_width = options.tile_height = 64;
    options.overviews.automatic = false;
    options.overviews.levels = levels;
    const auto blob = vorn::write_file(path.c_str(), pattern.view(), {}, options);
    EXPECT_TRUE(blob) << (blob ? "" : blob.error());
    return path;
}

// Band 1 of the whole raster into a buffer of w x h.
std::vector<std::uint16_t> reduced(GDALDataset& ds, int w, int h) {
    std::vector<std::uint16_t> out(std::size_t(w) * h);
    EXPECT_EQ(ds.GetRasterBand(1)->RasterIO(GF_Read, 0, 0, W, H, out.data(), w, h, GDT_UInt16, 0, 0,
                                            nullptr),
              CE_None)
        << CPLGetLastErrorMsg();
    return out;
}

// The same read of a copy of the file with no .ovr beside it: from the full resolution.
std::vector<std::uint16_t> from_full_resolution(TempDir& dir, const std::string& packed, int w, int h) {
    const std::string copy = dir.file("copy_" + std::filesystem::path(packed).filename().string());
    std::filesystem::copy_file(packed, copy, std::filesystem::copy_options::overwrite_existing);
    auto ds = vorn::test::open_through_vorn(copy);
    EXPECT_EQ(ds->GetRasterBand(1)->GetOverviewCount(), 0);
    return reduced(*ds, w, h);
}

// Level `level` of band 1 as GTiff reads the .ovr itself.
std::vector<std::uint16_t> ovr_level(const std::string& ovr, int level) {
    const char* const gtiff[] = {"GTiff", nullptr};
    GDALDatasetUniquePtr ds(GDALDataset::Open(ovr.c_str(), GDAL_OF_RASTER, gtiff));
    EXPECT_NE(ds, nullptr);
    GDALRasterBand* band = ds->GetRasterBand(1);
    for (int i = 0; i < level; ++i) band = band->GetOverview(0);
    std::vector<std::uint16_t> out(std::size_t(band->GetXSize()) * band->GetYSize());
    EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, band->GetXSize(), band->GetYSize(), out.data(),
                             band->GetXSize(), band->GetYSize(), GDT_UInt16, 0, 0, nullptr),
              CE_None);
    return out;
}

bool warned(const GdalMessages& m, const std::string& part) {
    for (const auto& w : m.warnings())
        if (w.text.find(part) != std::string::npos) return true;
    return false;
}

TEST(RecordedOverviews, CountFromTheRecordAndReducedReadsFromTheOvr) {
    GDALAllRegister();
    TempDir dir;
    const std::string file = pack(dir, "rec.tif", {2, 4});
    auto ds = vorn::test::open_through_vorn(file);
    ASSERT_NE(ds, nullptr);
    for (int b = 1; b <= 2; ++b) EXPECT_EQ(ds->GetRasterBand(b)->GetOverviewCount(), 2);
    // GDAL's choice of level for half the size is the first: its pixels as they lie in the .ovr.
    EXPECT_EQ(reduced(*ds, 100, 75), ovr_level(file + ".ovr", 0));
    EXPECT_EQ(reduced(*ds, 50, 38), ovr_level(file + ".ovr", 1));
    GDALRasterBand* level = ds->GetRasterBand(2)->GetOverview(1);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->GetXSize(), 50);
    EXPECT_EQ(level->GetYSize(), 38);
}

TEST(RecordedOverviews, AnOvrGoneOrOfAnotherRasterIsNeverReadAsTheFiles) {
    GDALAllRegister();
    TempDir dir;
    const std::string file = pack(dir, "rec.tif", {2, 4});
    const std::string ovr = file + ".ovr";
    const auto full = from_full_resolution(dir, file, 100, 75);
    ASSERT_NE(full, ovr_level(ovr, 0));  // else the cases below would prove nothing

    {   // Gone before the open: the count says so, and nothing is worth a warning.
        std::filesystem::rename(ovr, ovr + ".away");
        auto ds = vorn::test::open_through_vorn(file);
        GdalMessages messages;
        EXPECT_EQ(ds->GetRasterBand(1)->GetOverviewCount(), 0);
        EXPECT_EQ(reduced(*ds, 100, 75), full);
        EXPECT_TRUE(messages.warnings().empty());
        std::filesystem::rename(ovr + ".away", ovr);
    }
    {   // An .ovr of a raster of another size in its place.
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        GDALDatasetUniquePtr(gtiff->Create(ovr.c_str(), 70, 70, 2, GDT_UInt16, nullptr));
        auto ds = vorn::test::open_through_vorn(file);
        GdalMessages messages;
        EXPECT_EQ(ds->GetRasterBand(1)->GetOverviewCount(), 0);
        EXPECT_EQ(reduced(*ds, 100, 75), full);
        EXPECT_TRUE(warned(messages, "do not fit"));
        EXPECT_EQ(ds->GetRasterBand(1)->GetOverview(0), nullptr);
    }
}

TEST(RecordedOverviews, OverviewsBuiltOnTheOpenDatasetAreCountedAsBuilt) {
    GDALAllRegister();
    TempDir dir;
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "recorded" : "packed without a record");
        const std::string file = pack(dir, recorded ? "rec.tif" : "plain.tif",
                                      recorded ? std::vector<int>{2, 4} : std::vector<int>{});
        {   // gdaladdo on the read-only file: GDAL's manager builds the .ovr.
            auto ds = vorn::test::open_through_vorn(file);
            EXPECT_EQ(ds->GetRasterBand(1)->GetOverviewCount(), recorded ? 2 : 0);
            const int levels[] = {2, 4, 8};
            ASSERT_EQ(ds->BuildOverviews("NEAREST", 3, levels, 0, nullptr, nullptr, nullptr, nullptr),
                      CE_None);
            EXPECT_EQ(ds->GetRasterBand(1)->GetOverviewCount(), 3);
            EXPECT_EQ(reduced(*ds, 100, 75), ovr_level(file + ".ovr", 0));
        }
        // Opened again, the .ovr's levels are counted, not the record's, and
        // each level the count promises is there (a client such as rasterio
        // asks every one).
        auto ds = vorn::test::open_through_vorn(file);
        EXPECT_EQ(ds->GetRasterBand(1)->GetOverviewCount(), 3);
        for (int i = 0; i < 3; ++i) EXPECT_NE(ds->GetRasterBand(1)->GetOverview(i), nullptr) << i;
        EXPECT_EQ(reduced(*ds, 50, 38), ovr_level(file + ".ovr", 1));
    }
}

TEST(OverviewRecord, TextRoundTripsAndMalformedRecordsAreIgnored) {
    const auto sizes = vorn::geo::overview_sizes(W, H, {2, 4, 8});
    EXPECT_EQ(vorn::geo::overview_record_text(sizes), "100x75,50x38,25x19");
    EXPECT_EQ(vorn::geo::parse_overview_record("100x75,50x38,25x19"), sizes);
    for (const char* bad : {"", "100x75,", "100", "100x", "x75", "0x75", "100x-1", "100x75;50x38",
                            "100x75 ", "99999999999x1"})
        EXPECT_EQ(vorn::geo::parse_overview_record(bad), std::nullopt) << bad;
}

TEST(OverviewRecord, JoinsTheFilesMetadataAndReplacesAnEarlierRecord) {
    const auto text = [](const vorn::TiffEntry& e) {
        return std::string(reinterpret_cast<const char*>(e.values.data()));
    };
    std::vector<vorn::TiffEntry> tags{vorn::ascii_entry(
        vorn::tiff::tag::GDAL_METADATA,
        "<GDALMetadata>\n  <Item name=\"OWN\">kept</Item>\n"
        "  <Item name=\"OVERVIEWS\" domain=\"VORN\">9x9</Item>\n</GDALMetadata>\n")};
    vorn::record_overview_levels(tags, W, H, {2});
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_NE(text(tags[0]).find("<Item name=\"OWN\">kept</Item>"), std::string::npos) << text(tags[0]);
    EXPECT_NE(text(tags[0]).find("domain=\"VORN\">100x75</Item>"), std::string::npos) << text(tags[0]);
    EXPECT_EQ(text(tags[0]).find("9x9"), std::string::npos);

    // No levels: the earlier record goes, and with it a tag left empty.
    std::vector<vorn::TiffEntry> only{vorn::ascii_entry(
        vorn::tiff::tag::GDAL_METADATA,
        "<GDALMetadata><Item name=\"OVERVIEWS\" domain=\"VORN\">9x9</Item></GDALMetadata>")};
    vorn::record_overview_levels(only, W, H, {});
    EXPECT_TRUE(only.empty());
    std::vector<vorn::TiffEntry> none;
    vorn::record_overview_levels(none, W, H, {});
    EXPECT_TRUE(none.empty());
    vorn::record_overview_levels(none, W, H, {2, 4});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_NE(text(none[0]).find(">100x75,50x38</Item>"), std::string::npos) << text(none[0]);
}

}  // namespace
