// Overviews built at pack time, by `vorn pack` and by the driver's CreateCopy
// (gdal_translate -of VORN): the .ovr (and .msk.ovr) GDAL's programs then
// find, equal to what gdaladdo builds from the same full-resolution pixels
// (the packed file itself) with the same resampling, interleave, compression
// and tile size.
#include "support/cli_run.hpp"
#include "support/corpus.hpp"
#include "support/fixtures.hpp"
#include "support/gdal_programs.hpp"

#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using vorn::test::CliRun;
using vorn::test::in_quotes;
using vorn::test::lines_with;
using vorn::test::Ran;
using vorn::test::run_gdal;
using vorn::test::TempDir;
using vorn::test::vorn_cli;

const std::string CORPUS = vorn::test::corpus_dir();

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> info(const std::string& path, const std::string& prefix,
                              const std::string& how = "-checksum ") {
    return lines_with(run_gdal("gdalinfo " + how + in_quotes(path)).output, {prefix.c_str()});
}

// The distinct lines gdalinfo shows for the bands (each band repeats the levels).
std::vector<std::string> distinct(std::vector<std::string> lines) {
    std::ranges::sort(lines);
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

// Files in the folder named after the destination, staged ones included.
std::vector<std::string> beside(const TempDir& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string f = e.path().filename().string();
        if (f.starts_with(name) || f.starts_with("." + name)) out.push_back(f);
    }
    std::ranges::sort(out);
    return out;
}

// A georeferenced RGB scene with a mask of its own, larger than 1024 pixels
// on a side: a corpus scene enlarged, kept as a tiled GTiff.
class PackOverviews : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        if (!exists(CORPUS + "/cogeo.tif")) return;
        const std::string scene = in_quotes(CORPUS + "/cogeo.tif");
        // The same scene without its mask, with nodata, with the mask as an
        // alpha band, and as Float32: overviews built in the pack's own pass.
        for (const std::string& made_as :
             {"-outsize 1500 1300 -r bilinear -co TILED=YES " + scene + " " + in_quotes(big()),
              "-mask none -co TILED=YES " + in_quotes(big()) + " " + in_quotes(variant("bare")),
              "-mask none -a_nodata 0 " + in_quotes(big()) + " " + in_quotes(variant("nodata")),
              "-b 1 -b 2 -b 3 -b mask -colorinterp_4 alpha -co TILED=YES " + in_quotes(big()) + " " +
                  in_quotes(variant("alpha")),
              "-mask none -ot Float32 -scale 0 255 0 1 -srcwin 0 0 1500 1100 " + in_quotes(big()) + " " +
                  in_quotes(variant("float"))}) {
            const Ran made = run_gdal("gdal_translate -q " + made_as);
            ASSERT_EQ(made.status, 0) << made.output;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!exists(big())) GTEST_SKIP() << "no corpus beside the clone";
    }
    static std::string big() { return dir_->file("big.tif"); }
    static std::string variant(const std::string& name) { return dir_->file(name + ".tif"); }
    // gdaladdo's overviews of a copy of the packed file (its pixels, its
    // mask), with the settings the pack gives GDAL's builder.
    std::string reference(const std::string& resampling, const std::string& levels) {
        const std::string copy = dir.file("reference.tif");
        std::filesystem::remove(copy + ".ovr");
        for (const char* part : {"", ".vornspec", ".msk"}) {  // the mask counts in the resampling
            std::filesystem::remove(copy + part);
            if (exists(packed + part)) std::filesystem::copy_file(packed + part, copy + part);
        }
        const Ran built = run_gdal(
            "gdaladdo -q -ro --config INTERLEAVE_OVERVIEW PIXEL --config COMPRESS_OVERVIEW ZSTD "
            "--config GDAL_TIFF_OVR_BLOCKSIZE 256 -r " +
            resampling + " " + in_quotes(copy) + " " + levels);
        EXPECT_EQ(built.status, 0) << built.output;
        return copy;
    }

    static TempDir* dir_;
    TempDir dir;
    std::string packed = dir.file("packed.tif");
};

TempDir* PackOverviews::dir_ = nullptr;

// Packing over the same destination each time: what a pack does not build
// is removed with the older file.
TEST_F(PackOverviews, LevelsAndPixelsMatchGdaladdoOnThePackedPixels) {
    const std::string utm = CORPUS + "/utm.tif";  // 512 x 512
    const struct {
        std::string command;  // %S source, %D destination
        std::string source;
        std::vector<std::string> levels;  // gdalinfo's "Overviews:" line; empty: no .ovr
        std::string resampling, factors;  // gdaladdo's for the same levels on the packed
                                          // file; empty: not compared
        bool mask_levels;
    } cases[] = {
        {"vorn pack -q", big(), {"Overviews: 750x650, 375x325, 188x163"}, "average", "2 4 8", true},
        {"vorn pack -q", variant("bare"), {"Overviews: 750x650, 375x325, 188x163"}, "average", "2 4 8",
         false},
        {"vorn pack -q --overview-resampling cubic", variant("bare"),
         {"Overviews: 750x650, 375x325, 188x163"}, "cubic", "2 4 8", false},
        {"vorn pack -q --overview-resampling bilinear", variant("nodata"),
         {"Overviews: 750x650, 375x325, 188x163"}, "bilinear", "2 4 8", false},
        {"vorn pack -q", variant("alpha"), {"Overviews: 750x650, 375x325, 188x163"}, "average",
         "2 4 8", false},
        {"vorn pack -q --overview-resampling cubic", variant("float"),
         {"Overviews: 750x550, 375x275, 188x138"}, "cubic", "2 4 8", false},
        {"vorn pack -q --overviews none", big(), {}, "", "", false},
        {"vorn pack -q", utm, {}, "", "", false},
        {"vorn pack -q --overviews 9,3,3", utm, {"Overviews: 171x171, 57x57"}, "average", "3 9", false},
        {"vorn pack -q --overviews 2 --overview-resampling cubic", big(),
         {"Overviews: 750x650"}, "cubic", "2", true},
        {"gdal_translate -q -of VORN", big(), {"Overviews: 750x650, 375x325, 188x163"},
         "average", "2 4 8", true},
        {"gdal_translate -q -of VORN", variant("bare"), {"Overviews: 750x650, 375x325, 188x163"},
         "average", "2 4 8", false},
        {"gdal_translate -q -of VORN -co OVERVIEWS=NONE", big(), {}, "", "", false},
        {"gdal_translate -q -of VORN -co OVERVIEWS=4 -co OVERVIEW_RESAMPLING=NEAREST", big(),
         {"Overviews: 375x325"}, "nearest", "4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.source);
        const std::string args = c.source + " " + in_quotes(packed);
        if (c.command.starts_with("vorn ")) {
            const CliRun run = vorn_cli(dir, c.command.substr(5) + " " + args);
            ASSERT_EQ(run.status, 0) << run.err;
        } else {
            const Ran run = run_gdal(c.command + " " + args);
            ASSERT_EQ(run.status, 0) << run.output;
        }
        EXPECT_EQ(exists(packed + ".ovr"), !c.levels.empty());
        EXPECT_EQ(exists(packed + ".msk.ovr"), c.mask_levels);
        EXPECT_EQ(distinct(info(packed, "Overviews:", "")), c.levels);
        const auto mask_levels = distinct(info(packed, "Overviews of mask band:", ""));
        // An alpha band is the mask: gdalinfo lists its levels as the mask's
        // since GDAL 3.7.
        if (c.source != variant("alpha")) {
            EXPECT_EQ(mask_levels.size(), c.mask_levels ? 1u : 0u);
        }
        if (c.mask_levels) {
            EXPECT_EQ(mask_levels[0].substr(std::strlen("Overviews of mask band:")),
                      c.levels[0].substr(std::strlen("Overviews:")));
        }
        if (c.levels.empty()) continue;
        EXPECT_EQ(info(packed + ".ovr", "COMPRESSION=", ""),
                  std::vector<std::string>{"COMPRESSION=ZSTD"});
        if (c.resampling.empty()) continue;
        const std::string ref = reference(c.resampling, c.factors);
        ASSERT_EQ(distinct(info(ref, "Overviews:", "")), c.levels);
        EXPECT_EQ(info(packed, "Overviews checksum"), info(ref, "Overviews checksum"));
        // A zoomed-out read comes from those levels.
        const std::string a = dir.file("a.tif"), b = dir.file("b.tif");
        ASSERT_EQ(run_gdal("gdal_translate -q -outsize 375 325 " + in_quotes(packed) + " " + in_quotes(a)).status, 0);
        ASSERT_EQ(run_gdal("gdal_translate -q -outsize 375 325 " + in_quotes(ref) + " " + in_quotes(b)).status, 0);
        EXPECT_EQ(info(a, "Checksum="), info(b, "Checksum="));
    }
}

// Refused options fail before anything is written: for `vorn pack` an older
// file and its overviews stay as they were; no staged file is left.
TEST_F(PackOverviews, BadOptionsFailCleanlyAndKeepTheOlderFile) {
    const CliRun first = vorn_cli(dir, "pack -q " + big() + " " + packed);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto before = beside(dir, "packed.tif");
    ASSERT_EQ(before, (std::vector<std::string>{"packed.tif", "packed.tif.msk", "packed.tif.msk.ovr",
                                                "packed.tif.ovr", "packed.tif.vornspec"}));
    const auto sums = info(packed, "Overviews checksum");
    const std::string unknown = "overview resampling 'bogus' is not one of GDAL's";
    const struct {
        std::string command;
        std::string message;
    } cases[] = {
        {"vorn pack --overview-resampling bogus", unknown},
        {"vorn pack --overviews 1", "invalid --overviews: overview levels '1' are not auto, none"},
        {"vorn pack --overviews 2,,4", "invalid --overviews"},
        {"gdal_translate -q -of VORN -co OVERVIEWS=x", "VORN: OVERVIEWS: overview levels 'x'"},
        {"gdal_translate -q -of VORN -co OVERVIEW_RESAMPLING=bogus", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string args = big() + " " + in_quotes(packed);
        std::string said;
        int status = 0;
        if (c.command.starts_with("vorn ")) {
            const CliRun run = vorn_cli(dir, c.command.substr(5) + " " + args);
            status = run.status;
            said = run.err;
        } else {
            const Ran run = run_gdal(c.command + " " + args);
            status = run.status;
            said = run.output;
        }
        EXPECT_NE(status, 0);
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        if (c.command.starts_with("vorn ")) {
            EXPECT_EQ(beside(dir, "packed.tif"), before);
            EXPECT_EQ(info(packed, "Overviews checksum"), sums);
        } else {
            // gdal_translate deletes an older destination before it creates one.
            EXPECT_EQ(beside(dir, "packed.tif"), std::vector<std::string>{});
        }
    }
}

TEST(OverviewLevels, AutomaticAsTheCogDriverAndParsed) {
    const struct {
        std::uint64_t width, height;
        int block;
        std::vector<int> levels;
    } automatic[] = {
        {1024, 1024, 256, {}},          // not larger than 1024 on a side
        {1025, 10, 256, {2, 4, 8}},     // 1025 -> 513 -> 257 -> 129
        {1500, 1300, 256, {2, 4, 8}},   // 750, 375, 188
        {1024, 16384, 512, {2, 4, 8, 16, 32}},
        {2000, 2000, 2048, {}},         // fits in one tile already
        {3000, 2, 1, {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}},
    };
    for (const auto& c : automatic)
        EXPECT_EQ(vorn::automatic_overview_levels(c.width, c.height, c.block), c.levels)
            << c.width << "x" << c.height << " block " << c.block;

    const struct {
        const char* text;
        bool automatic;
        std::vector<int> levels;
    } parsed[] = {{"auto", true, {}}, {"AUTO", true, {}}, {"None", false, {}},
                  {"8,2,4,2", false, {2, 4, 8}}, {"3", false, {3}}};
    for (const auto& c : parsed) {
        const auto got = vorn::parse_overview_levels(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(got->automatic, c.automatic) << c.text;
        EXPECT_EQ(got->levels, c.levels) << c.text;
    }
    for (const char* bad : {"", "1", "0,2", "2,", ",2", "2x", "-2", "auto,2", "99999999999"})
        EXPECT_FALSE(vorn::parse_overview_levels(bad).has_value()) << bad;
}

}  // namespace
