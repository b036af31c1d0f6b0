// The .ovr built from the strips a pack reads: GDAL's builder must take its
// pixels from the strips alone (the source here holds zeros, so a read of it
// shows), and the file must be the one GDAL builds from the same pixels.
#include "support/fixtures.hpp"
#include "write/overview_feed.hpp"
#include "write/overview_file.hpp"

#include <cpl_conv.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vorn::OverviewFeed;
using vorn::test::TempDir;

// Neither side is a multiple of TILE: 700 rows make strips of 256, 256 and 188, and 1100 columns
// leave 76 over. The partial strip and tiles are therefore tested too.
constexpr int WIDTH = 1100, HEIGHT = 700, BANDS = 3, TILE = 256;

// Band after band, a smooth field with noise, so that every resampling
// gives values of its own.
std::vector<GByte> pixels() {
    std::vector<GByte> out(std::size_t(BANDS) * WIDTH * HEIGHT);
    // A fixed start value gives the same pixels on each run, so the checksums can be repeated.
    std::uint32_t state = 7;
    for (int b = 0; b < BANDS; ++b)
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x) {
                // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
                state = state * 1664525u + 1013904223u;
                // The top four bits add noise of 0 to 15, and the mask wraps the sum into a byte.
                // For x = 1099, y = 699, b = 2 that is 219 + 233 + 80 = 532, or 20 before noise.
                out[(std::size_t(b) * HEIGHT + y) * WIDTH + x] =
                    GByte((x / 5 + y / 3 + 40 * b + int(state >> 28)) & 0xFF);
            }
    return out;
}

// A tiled GTiff of the first `bands` bands of `with` (null: zeros), paletted
// when asked.
GDALDatasetUniquePtr dataset(const std::string& path, const std::vector<GByte>* with, int bands = BANDS,
                             bool paletted = false) {
    // GDAL reads this list up to the null entry, so an option must be added before it.
    const char* const co[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", nullptr};
    GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), WIDTH, HEIGHT, bands, GDT_Byte, const_cast<char**>(co)));
    if (ds && paletted) {
        GDALColorTable table;
        for (int i = 0; i < 256; ++i) {
            // Each index gets a colour of its own: entry 10 is (10, 245, 5).
            const GDALColorEntry e{short(i), short(255 - i), short(i / 2), 255};
            table.SetColorEntry(i, &e);
        }
        EXPECT_EQ(ds->GetRasterBand(1)->SetColorTable(&table), CE_None);
    }
    // Without pixels nothing is written, and GDAL reads the missing blocks as zeros. A null band
    // list means the first `bands` bands, and zero spacings mean packed samples, band after band,
    // which is the layout pixels() makes.
    if (ds && with != nullptr) {
        EXPECT_EQ(ds->RasterIO(GF_Write, 0, 0, WIDTH, HEIGHT, const_cast<GByte*>(with->data()), WIDTH,
                               HEIGHT, GDT_Byte, bands, nullptr, 0, 0, 0, nullptr),
                  CE_None);
    }
    return ds;
}

// Each level's checksums, band after band.
std::vector<int> checksums(const std::string& ovr) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(ovr.c_str(), GDAL_OF_RASTER));
    std::vector<int> out;
    // A file that does not open gives an empty list. Callers assert the expected length first, as
    // two missing files would otherwise compare equal.
    if (!ds) return out;
    for (int b = 1; b <= ds->GetRasterCount(); ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        // Opened by itself, an .ovr shows its first level as the full-size band and the others as
        // that band's overviews. Levels 2, 4, 8 of three bands thus give nine sums.
        out.push_back(GDALChecksumImage(GDALRasterBand::ToHandle(band), 0, 0, band->GetXSize(), band->GetYSize()));
        for (int o = 0; o < band->GetOverviewCount(); ++o) {
            GDALRasterBand* level = band->GetOverview(o);
            out.push_back(GDALChecksumImage(GDALRasterBand::ToHandle(level), 0, 0, level->GetXSize(), level->GetYSize()));
        }
    }
    return out;
}

// What the pipeline does: each strip of TILE rows, band after band.
void feed_strips(OverviewFeed& feed, const std::vector<GByte>& all, int bands = BANDS) {
    std::vector<std::byte> strip;
    for (int row0 = 0; row0 < HEIGHT; row0 += TILE) {
        const int rows = std::min(TILE, HEIGHT - row0);
        // Bands are packed by the strip's real row count, not by TILE. In the last strip each band
        // takes 188 x 1100 = 206800 bytes.
        strip.resize(std::size_t(bands) * rows * WIDTH);
        for (int b = 0; b < bands; ++b)
            std::memcpy(strip.data() + std::size_t(b) * rows * WIDTH,
                        all.data() + (std::size_t(b) * HEIGHT + row0) * WIDTH, std::size_t(rows) * WIDTH);
        // The buffer is refilled for the next strip, so the feed may not read through this pointer
        // after take() returns.
        feed.take(std::uint32_t(row0), std::uint32_t(rows), strip.data());
    }
}

// gtest makes a new fixture for each test, so each has an empty folder and its own copy of the
// same pixels.
class OverviewFeedTest : public testing::Test {
protected:
    void SetUp() override { GDALAllRegister(); }
    const TempDir dir;
    const std::vector<GByte> all = pixels();
};

TEST_F(OverviewFeedTest, BuildsFromTheStripsWhatGdalBuildsFromThePixels) {
    auto real = dataset(dir.file("real.tif"), &all);
    ASSERT_TRUE(real);
    const std::vector<int> levels = {2, 4, 8};
    vorn::WriteOptions options;
    options.threads = 3;
    const struct {
        const char* resampling;
        const char* interleave;
        bool source_holds_pixels;  // false: zeros, so a read of the source shows
    } cases[] = {
        {"AVERAGE", "PIXEL", false},
        {"CUBIC", "PIXEL", false},      // a kernel reaching into the strip above
        {"NEAREST", "PIXEL", false},
        // Band after band: bands 2 and 3 read the source again, after the pack.
        {"AVERAGE", "BAND", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.resampling) + " " + c.interleave);
        // Lives to the end of the loop body, so the feed and the reference are built under the
        // same setting. The false lets it replace a value set before.
        const CPLConfigOptionSetter interleave("INTERLEAVE_OVERVIEW", c.interleave, false);
        auto source = dataset(dir.file("source.tif"), c.source_holds_pixels ? &all : nullptr);
        ASSERT_TRUE(source);
        const std::string ovr = dir.file("feed.ovr"), reference = dir.file("reference.ovr");
        // The feed has to be started before the first strip is handed over, and finish(true) comes
        // after the last.
        auto feed = OverviewFeed::start(*source, levels, c.resampling, ovr, options);
        ASSERT_NE(feed, nullptr);
        feed_strips(*feed, all);
        const auto built = feed->finish(true);
        ASSERT_TRUE(built.has_value()) << built.error();
        std::vector<GDALRasterBand*> bands;
        for (int b = 1; b <= BANDS; ++b) bands.push_back(real->GetRasterBand(b));
        // The reference reads the real pixels through the plain builder, with the same levels,
        // resampling and options, so only the pixels' route differs.
        const auto made = vorn::build_overview_file(reference, bands, levels, c.resampling, options, 0, 1);
        ASSERT_TRUE(made.has_value()) << made.error();
        const auto expected = checksums(reference);
        ASSERT_EQ(expected.size(), std::size_t(BANDS) * levels.size());
        EXPECT_EQ(checksums(ovr), expected);
        {  // The caller's (thread-local) settings held on the builder's thread.
            GDALDatasetUniquePtr made_ds(GDALDataset::Open(ovr.c_str(), GDAL_OF_RASTER));
            ASSERT_TRUE(made_ds);
            const char* got = made_ds->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
            EXPECT_STREQ(got, c.interleave);
        }
        // Closed after finish(), and before the next case creates source.tif under the same path.
        source.reset();
        // Both outputs are removed so that the next case cannot pass on files left by this one.
        VSIUnlink(ovr.c_str());
        VSIUnlink(reference.c_str());
    }
}

TEST_F(OverviewFeedTest, APalettedSourceTakesNearestAndKeepsItsPalette) {
    auto real = dataset(dir.file("real.tif"), &all, 1, true);
    auto source = dataset(dir.file("source.tif"), nullptr, 1, true);
    ASSERT_TRUE(real && source);
    // Palette indices are labels, so averaging them would give unrelated colours. The default
    // options must therefore resolve to NEAREST here.
    const std::string resampling = vorn::overview_resampling(*source, vorn::WriteOptions{});
    EXPECT_EQ(resampling, "NEAREST");
    const std::string ovr = dir.file("feed.ovr"), reference = dir.file("reference.ovr");
    auto feed = OverviewFeed::start(*source, {2, 4}, resampling, ovr, vorn::WriteOptions{});
    ASSERT_NE(feed, nullptr);
    feed_strips(*feed, all, 1);
    ASSERT_TRUE(feed->finish(true).has_value());
    GDALRasterBand* band = real->GetRasterBand(1);
    ASSERT_TRUE(vorn::build_overview_file(reference, {band}, {2, 4}, resampling, vorn::WriteOptions{}, 0, 1));
    const auto expected = checksums(reference);
    // One band at two levels.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(checksums(ovr), expected);
    GDALDatasetUniquePtr made(GDALDataset::Open(ovr.c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(made);
    const GDALColorTable* table = made->GetRasterBand(1)->GetColorTable();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->IsSame(band->GetColorTable()));
}

TEST_F(OverviewFeedTest, APackThatEndsEarlyLeavesNoFile) {
    auto source = dataset(dir.file("source.tif"), &all);
    ASSERT_TRUE(source);
    const std::string ovr = dir.file("feed.ovr");
    // The pack ends once before any strip and once after the first 256 of 700 rows.
    for (int strips : {0, 1}) {
        SCOPED_TRACE(strips);
        auto feed = OverviewFeed::start(*source, {2, 4}, "AVERAGE", ovr, vorn::WriteOptions{});
        ASSERT_NE(feed, nullptr);
        if (strips > 0) {
            std::vector<std::byte> strip(std::size_t(BANDS) * TILE * WIDTH);
            feed->take(0, TILE, strip.data());
        }
        // finish(false) reports an error even though nothing else went wrong, and VSIStatL must
        // then find no file at the path.
        EXPECT_FALSE(feed->finish(false).has_value());
        VSIStatBufL st;
        EXPECT_NE(VSIStatL(ovr.c_str(), &st), 0);
    }
    // Dropped without finishing, as when the pack throws: the builder is
    // stopped and waited for.
    auto feed = OverviewFeed::start(*source, {2}, "AVERAGE", ovr, vorn::WriteOptions{});
    ASSERT_NE(feed, nullptr);
    // No check follows: the test passes once the destructor returns, and a builder left waiting
    // for strips would hang it.
    feed.reset();
}

TEST_F(OverviewFeedTest, NotForASourceWithAMaskOfItsOwn) {
    auto source = dataset(dir.file("masked.tif"), nullptr);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->CreateMaskBand(GMF_PER_DATASET), CE_None);
    // A refusal is a null pointer, not an error, so a caller has to test for it before feeding
    // strips.
    EXPECT_EQ(OverviewFeed::start(*source, {2}, "AVERAGE", dir.file("m.ovr"), vorn::WriteOptions{}), nullptr);
}

}  // namespace
