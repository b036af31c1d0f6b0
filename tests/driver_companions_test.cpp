// What GDAL keeps beside a packed file, through GDAL's own programs and the
// driver: statistics and histograms in the .aux.xml (read-only datasets
// too), a mask in the .msk (kept by `vorn pack`, honoured by the driver),
// and the file list by which gdalmanage copies, renames and deletes them all.
#include "support/cli_run.hpp"
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"
#include "support/gdal_programs.hpp"

#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdal_rat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using vorn::test::CliRun;
using vorn::test::in_quotes;
using vorn::test::lines_with;
using vorn::test::Ran;
using vorn::test::run_gdal;
using vorn::test::slurp_text;
using vorn::test::TempDir;
using vorn::test::vorn_cli;

const std::string CORPUS = VORN_CORPUS_DIR;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> files_of(const std::string& packed) {
    GDALAllRegister();
    GDALDatasetUniquePtr ds = vorn::test::open_through_vorn(packed);
    std::vector<std::string> files;
    if (!ds) return files;
    char** list = ds->GetFileList();
    for (char** f = list; f != nullptr && *f != nullptr; ++f) files.emplace_back(*f);
    CSLDestroy(list);
    return files;
}

// A corpus raster packed beside its copy as GTiff (whose .aux.xml GDAL
// writes in the same folder).
class Companions : public testing::Test {
protected:
    // A skip in a helper would only end the helper; here it ends the test.
    void SetUp() override {
        if (!exists(CORPUS)) GTEST_SKIP() << "no corpus beside the clone";
    }
    void pack(const std::string& name, const std::string& args = "--tile-size 128") {
        source = CORPUS + "/" + name;
        ASSERT_TRUE(exists(source)) << source;
        std::filesystem::copy_file(source, gtiff);
        const CliRun run = vorn_cli(dir, "pack -q " + args + " " + source + " " + packed);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    TempDir dir;
    std::string source, gtiff = dir.file("copy.tif"), packed = dir.file("packed.tif");
};

TEST_F(Companions, StatisticsAndHistogramsPersistInTheAuxXmlAsGtiffKeepsThem) {
    pack("utm.tif");
    const Ran computed = run_gdal("gdalinfo -stats -hist " + in_quotes(packed));
    ASSERT_EQ(computed.status, 0) << computed.output;
    ASSERT_TRUE(exists(packed + ".aux.xml"));
    const std::string aux = slurp_text(packed + ".aux.xml");
    EXPECT_NE(aux.find("<Histograms>"), std::string::npos) << aux;
    EXPECT_NE(aux.find("STATISTICS_MEAN"), std::string::npos) << aux;

    const Ran reference = run_gdal("gdalinfo -stats -hist " + in_quotes(gtiff));
    ASSERT_EQ(reference.status, 0) << reference.output;
    const auto stats = {"Minimum=", "STATISTICS_", "buckets from"};
    ASSERT_FALSE(lines_with(reference.output, stats).empty());
    EXPECT_EQ(lines_with(computed.output, stats), lines_with(reference.output, stats));

    // Later opens read them back, by name or with the blob given: nothing is
    // computed again (the .aux.xml stays as written).
    const std::string with_blob = "-oo VORN_HEADER=" + in_quotes(packed + ".vornspec") + " ";
    for (const std::string& how : {std::string(), with_blob}) {
        SCOPED_TRACE(how);
        const Ran again = run_gdal("gdalinfo " + how + in_quotes(packed));
        ASSERT_EQ(again.status, 0) << again.output;
        // GDAL 3.12 lists items read back from an .aux.xml in its own order.
        auto got = lines_with(again.output, {"Minimum=", "STATISTICS_"});
        auto want = lines_with(reference.output, {"Minimum=", "STATISTICS_"});
        std::ranges::sort(got);
        std::ranges::sort(want);
        EXPECT_EQ(got, want);
        EXPECT_EQ(slurp_text(packed + ".aux.xml"), aux);
    }
}

// gdaladdo on the packed file (read-only: it falls back from update) and on
// its GTiff copy (-ro: an external .ovr too) with the same options.
TEST_F(Companions, GdaladdoWritesAnOvrAsForGtiffAndReducedReadsUseIt) {
    pack("utm.tif");
    const struct {
        const char* args;
        std::vector<std::string> compression;  // in the .ovr's gdalinfo
    } cases[] = {
        {"-r average", {}},
        {"-r nearest --config COMPRESS_OVERVIEW DEFLATE", {"COMPRESSION=DEFLATE"}},
        {"-r cubic --config COMPRESS_OVERVIEW ZSTD --config ZSTD_LEVEL 3", {"COMPRESSION=ZSTD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        for (const std::string& file : {packed, gtiff}) {
            std::filesystem::remove(file + ".ovr");
            const std::string ro = file == gtiff ? "-ro " : "";
            const Ran built = run_gdal("gdaladdo -q " + ro + c.args + " " + in_quotes(file) + " 2 4 8");
            ASSERT_EQ(built.status, 0) << built.output;
            ASSERT_TRUE(exists(file + ".ovr"));
        }
        const Ran ovr = run_gdal("gdalinfo " + in_quotes(packed + ".ovr"));
        EXPECT_EQ(lines_with(ovr.output, {"COMPRESSION="}), c.compression) << ovr.output;

        const auto levels = {"Overviews"};
        const Ran got = run_gdal("gdalinfo -checksum " + in_quotes(packed));
        const Ran want = run_gdal("gdalinfo -checksum " + in_quotes(gtiff));
        ASSERT_EQ(lines_with(want.output, levels).size(), 2u) << want.output;
        EXPECT_EQ(lines_with(got.output, levels), lines_with(want.output, levels));
        const Ran with_blob = run_gdal("gdalinfo -oo VORN_HEADER=" + in_quotes(packed + ".vornspec") +
                                       " " + in_quotes(packed));
        EXPECT_EQ(lines_with(with_blob.output, {"Overviews:"}), lines_with(want.output, {"Overviews:"}));

        // A zoomed-out read comes from the overview GTiff picks too: the same
        // pixels, which no resampling of the full resolution would give.
        for (const char* size : {"100 90", "300 300"}) {
            SCOPED_TRACE(size);
            const std::string a = dir.file("a.tif"), b = dir.file("b.tif");
            ASSERT_EQ(run_gdal("gdal_translate -q -outsize " + std::string(size) + " " +
                               in_quotes(packed) + " " + in_quotes(a)).status, 0);
            ASSERT_EQ(run_gdal("gdal_translate -q -outsize " + std::string(size) + " " +
                               in_quotes(gtiff) + " " + in_quotes(b)).status, 0);
            const auto sum = [&](const std::string& f) {
                return lines_with(run_gdal("gdalinfo -checksum " + in_quotes(f)).output, {"Checksum="});
            };
            EXPECT_EQ(sum(a), sum(b));
        }
    }
    // -clean removes the levels again.
    const Ran cleaned = run_gdal("gdaladdo -clean " + in_quotes(packed));
    ASSERT_EQ(cleaned.status, 0) << cleaned.output;
    EXPECT_TRUE(lines_with(run_gdal("gdalinfo " + in_quotes(packed)).output, {"Overviews"}).empty());
}

// Pixels of a mask band, compared by GDAL's checksum.
struct MaskSeen {
    std::vector<int> flags;
    std::vector<int> checksums;
    bool operator==(const MaskSeen&) const = default;
};

// A packed file through the driver, any other file through GDAL's choice.
MaskSeen mask_of(const std::string& path, bool packed = true) {
    GDALAllRegister();
    GDALDatasetUniquePtr ds = packed ? vorn::test::open_through_vorn(path)
                                     : GDALDatasetUniquePtr(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    MaskSeen seen;
    if (!ds) return seen;
    for (int b = 1; b <= ds->GetRasterCount(); ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        seen.flags.push_back(band->GetMaskFlags());
        GDALRasterBand* mask = band->GetMaskBand();
        seen.checksums.push_back(GDALChecksumImage(GDALRasterBand::ToHandle(mask), 0, 0, mask->GetXSize(), mask->GetYSize()));
    }
    return seen;
}

TEST_F(Companions, PackKeepsTheSourcesMaskBesideTheFileAndTheDriverHonoursIt) {
    pack("cogeo.tif", "--tile-size 256");  // a mask of its own, shared by its three bands
    ASSERT_TRUE(exists(packed + ".msk"));
    const MaskSeen want = mask_of(source, false);
    ASSERT_EQ(want.flags, (std::vector<int>{GMF_PER_DATASET, GMF_PER_DATASET, GMF_PER_DATASET}));
    EXPECT_EQ(mask_of(packed), want);
    const Ran info = run_gdal("gdalinfo " + in_quotes(packed));
    EXPECT_EQ(lines_with(info.output, {"Mask Flags"}),
              std::vector<std::string>(3, "Mask Flags: PER_DATASET "))
        << info.output;

    // Masks of single bands: one .msk band each, only where the source has one.
    const std::string per_band = dir.file("per_band.tif"), packed_per_band = dir.file("pb.vorn.tif");
    {
        CPLConfigOptionSetter external("GDAL_TIFF_INTERNAL_MASK", "NO", false);
        GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            per_band.c_str(), 100, 80, 2, GDT_Int16, nullptr));
        ASSERT_NE(ds, nullptr);
        ds->GetRasterBand(1)->Fill(7);
        ds->GetRasterBand(2)->Fill(9);
        ASSERT_EQ(ds->GetRasterBand(2)->CreateMaskBand(0), CE_None);
        GDALRasterBand* mask = ds->GetRasterBand(2)->GetMaskBand();
        std::vector<GByte> rows(100 * 30, 255);
        ASSERT_EQ(mask->RasterIO(GF_Write, 0, 0, 100, 30, rows.data(), 100, 30, GDT_Byte, 0, 0,
                                 nullptr),
                  CE_None);
    }
    const CliRun run = vorn_cli(dir, "pack -q --tile-size 32 " + per_band + " " + packed_per_band);
    ASSERT_EQ(run.status, 0) << run.err;
    const MaskSeen want_per_band = mask_of(per_band, false);
    EXPECT_EQ(want_per_band.flags, (std::vector<int>{GMF_ALL_VALID, 0}));
    EXPECT_EQ(mask_of(packed_per_band), want_per_band);

    // Packing a source without a mask over it leaves no older .msk behind.
    const CliRun again = vorn_cli(dir, "pack -q " + CORPUS + "/utm.tif " + packed);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(exists(packed + ".msk"));
    EXPECT_EQ(mask_of(packed).flags, std::vector<int>{GMF_ALL_VALID});
}

TEST_F(Companions, FileListNamesEveryCompanionSoGdalmanageMovesThemAll) {
    pack("cogeo.tif", "--tile-size 256");
    ASSERT_EQ(run_gdal("gdalinfo -stats " + in_quotes(packed)).status, 0);
    const std::vector<std::string> companions = {".vornspec", ".msk", ".aux.xml"};
    const auto all_of = [&](const std::string& file) {
        std::vector<std::string> names{file};
        for (const auto& c : companions) names.push_back(file + c);
        return names;
    };
    auto listed = files_of(packed);
    std::ranges::sort(listed);
    auto want = all_of(packed);
    std::ranges::sort(want);
    EXPECT_EQ(listed, want);

    const std::string copy = dir.file("copied.tif"), moved = dir.file("moved.tif");
    Ran r = run_gdal("gdalmanage copy " + in_quotes(packed) + " " + in_quotes(copy));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& f : all_of(copy)) EXPECT_TRUE(exists(f)) << f;
    const Ran info = run_gdal("gdalinfo " + in_quotes(copy));
    EXPECT_EQ(lines_with(info.output, {"Mask Flags", "STATISTICS_MEAN"}).size(), 6u) << info.output;

    r = run_gdal("gdalmanage rename " + in_quotes(copy) + " " + in_quotes(moved));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& f : all_of(copy)) EXPECT_FALSE(exists(f)) << f;
    for (const auto& f : all_of(moved)) EXPECT_TRUE(exists(f)) << f;

    r = run_gdal("gdalmanage delete " + in_quotes(moved));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& f : all_of(moved)) EXPECT_FALSE(exists(f)) << f;
    for (const auto& f : all_of(packed)) EXPECT_TRUE(exists(f)) << f;
}

// gdal_translate -of VORN writes what `vorn pack` writes (the file, its
// .vornspec, the source's .msk), with creation options, warnings and progress
// the GDAL way.
TEST_F(Companions, GdalTranslateWritesThroughTheDriverAsVornPackDoes) {
    pack("cogeo.tif", "--tile-size 64 --profile fast --no-checksums");
    const std::string out = dir.file("translated.tif");
    const Ran made = run_gdal("gdal_translate -of VORN -co BLOCKSIZE=64 -co PROFILE=fast "
                              "-co CHECKSUMS=NO -co NUM_THREADS=2 " +
                              in_quotes(source) + " " + in_quotes(out));
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_NE(made.output.find("100 - done"), std::string::npos) << made.output;
    for (const char* companion : {".vornspec", ".msk"}) EXPECT_TRUE(exists(out + companion));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    EXPECT_EQ(mask_of(out), mask_of(packed));
    const auto shown = {"Driver:", "Block=", "Checksum=", "Mask Flags", "Coordinate System", "Origin"};
    EXPECT_EQ(lines_with(run_gdal("gdalinfo -checksum " + in_quotes(out)).output, shown),
              lines_with(run_gdal("gdalinfo -checksum " + in_quotes(packed)).output, shown));
    const Ran info = run_gdal("gdalinfo " + in_quotes(out));
    EXPECT_EQ(lines_with(info.output, {"Driver:", "Band 1 Block"}),
              (std::vector<std::string>{"Driver: VORN/vorn fast read path",
                                        "Band 1 Block=64x64 Type=Byte, ColorInterp=Red"}));

    // Without -of, a .tif is still GTiff's to write.
    const std::string plain = dir.file("plain.tif");
    const Ran guessed = run_gdal("gdal_translate " + in_quotes(source) + " " + in_quotes(plain));
    ASSERT_EQ(guessed.status, 0) << guessed.output;
    EXPECT_EQ(guessed.output.find("Several drivers"), std::string::npos) << guessed.output;
    EXPECT_EQ(lines_with(run_gdal("gdalinfo " + in_quotes(plain)).output, {"Driver:"}),
              std::vector<std::string>{"Driver: GTiff/GeoTIFF"});

    // What the file cannot keep is a warning; a bad option fails and leaves nothing.
    const std::string rat = dir.file("rat_source.tif"), with_rat = dir.file("rat.tif");
    {
        GDALAllRegister();
        GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            rat.c_str(), 20, 10, 1, GDT_Byte, nullptr));
        ASSERT_NE(ds, nullptr);
        GDALDefaultRasterAttributeTable table;
        table.CreateColumn("class", GFT_String, GFU_Name);
        table.SetValue(0, 0, "water");
        ds->GetRasterBand(1)->SetDefaultRAT(&table);
    }
    const Ran warned = run_gdal("gdal_translate -q -of VORN " + in_quotes(rat) + " " + in_quotes(with_rat));
    ASSERT_EQ(warned.status, 0) << warned.output;
    EXPECT_NE(warned.output.find("Warning 1: VORN: the raster attribute table of band 1 cannot be kept"),
              std::string::npos)
        << warned.output;
    const std::string bad = dir.file("bad.tif");
    const Ran refused = run_gdal("gdal_translate -q -of VORN -co BLOCKSIZE=0 " + in_quotes(source) +
                                 " " + in_quotes(bad));
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("VORN: BLOCKSIZE=0 is not 1 to 65535"), std::string::npos)
        << refused.output;
    EXPECT_FALSE(exists(bad));
}

// An open with the blob given reads nothing, companions included: those
// that appear after it are still found, each by the first call needing it.
TEST(CompanionsLookup, HappensOnFirstNeedNotAtOpen) {
    GDALAllRegister();
    TempDir dir;
    const std::string file = dir.file("late.tif");
    const auto blob = vorn::test::write_fixture(
        file, vorn::test::make_pattern(GDT_UInt16, 96, 64, 2), 32, 32);
    GDALDatasetUniquePtr ds = vorn::test::open_vorn(file, blob);
    ASSERT_NE(ds, nullptr);

    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDatasetUniquePtr(gtiff->Create((file + ".ovr").c_str(), 48, 32, 2, GDT_UInt16, nullptr));
    {
        GDALDatasetUniquePtr mask(gtiff->Create((file + ".msk").c_str(), 96, 64, 1, GDT_Byte, nullptr));
        mask->SetMetadataItem("INTERNAL_MASK_FLAGS_1", "2");
        mask->SetMetadataItem("INTERNAL_MASK_FLAGS_2", "2");
    }
    {
        std::FILE* aux = std::fopen((file + ".aux.xml").c_str(), "w");
        ASSERT_NE(aux, nullptr);
        std::fputs("<PAMDataset><PAMRasterBand band=\"2\"><Metadata>"
                   "<MDI key=\"STATISTICS_MEAN\">12.5</MDI></Metadata></PAMRasterBand></PAMDataset>",
                   aux);
        std::fclose(aux);
    }
    GDALRasterBand* band = ds->GetRasterBand(2);
    EXPECT_STREQ(band->GetMetadataItem("STATISTICS_MEAN"), "12.5");
    EXPECT_EQ(band->GetOverviewCount(), 1);
    EXPECT_EQ(band->GetMaskFlags(), GMF_PER_DATASET);
}

}  // namespace
