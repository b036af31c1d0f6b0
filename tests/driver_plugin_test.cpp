// The plug-in in real GDAL programs: gdalinfo and gdal_translate load
// gdal_VORN.so from the build through GDAL_DRIVER_PATH, and what they write
// is compared pixel for pixel with GDAL's own handling of the source raster.
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"
#include "support/gdal_programs.hpp"

#include <gtest/gtest.h>

#include <gdal_priv.h>

#include <string>
#include <vector>

namespace {

using vorn::test::Pattern;
using vorn::test::Ran;
using vorn::test::run_gdal;

// The pattern as an ordinary GeoTIFF written by GDAL itself.
void write_geotiff(const std::string& path, const Pattern& p) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    // The dataset closes when ds leaves scope, which finishes the TIFF on disk before any program
    // opens it.
    GDALDatasetUniquePtr ds(
        gtiff->Create(path.c_str(), int(p.width), int(p.height), p.band_count, p.dtype, nullptr));
    ASSERT_NE(ds, nullptr);
    // The zero spacings and the null band list tell GDAL that the buffer is packed one band after
    // another, in band order, so p.data must have that layout. The const_cast is needed because
    // RasterIO takes one pointer type for reading and writing.
    ASSERT_EQ(ds->RasterIO(GF_Write, 0, 0, int(p.width), int(p.height),
                           const_cast<std::byte*>(p.data.data()), int(p.width), int(p.height),
                           p.dtype, p.band_count, nullptr, 0, 0, 0, nullptr),
              CE_None);
}

struct Raster {
    int width = 0, height = 0, bands = 0;
    GDALDataType type = GDT_Unknown;
    std::vector<std::byte> data;
};

// Failure shows in the result, not in an assertion: a file that does not open gives a default
// Raster, and a failed read keeps the shape but empties data. A caller must check data before two
// equal results mean anything.
Raster read_all(const std::string& path) {
    GDALAllRegister();
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    Raster r;
    if (!ds) return r;
    r.width = ds->GetRasterXSize();
    r.height = ds->GetRasterYSize();
    r.bands = ds->GetRasterCount();
    r.type = ds->GetRasterBand(1)->GetRasterDataType();
    // The cast on the first factor makes the whole product run in size_t, not int.
    r.data.resize(std::size_t(r.width) * r.height * r.bands * GDALGetDataTypeSizeBytes(r.type));
    if (ds->RasterIO(GF_Read, 0, 0, r.width, r.height, r.data.data(), r.width, r.height, r.type,
                     r.bands, nullptr, 0, 0, 0, nullptr) != CE_None)
        r.data.clear();
    return r;
}

// 700 x 500, 3 bands of UInt16 in 128 x 96 tiles (partial edge tiles both ways).
class DriverPlugin : public testing::Test {
protected:
    // The member initialisers have already written sample.tif when this runs. The GeoTIFF comes
    // from the same pattern, so a program run over one file can be checked against a run over the
    // other.
    void SetUp() override {
        write_geotiff(source, pattern);
        // -if restricts the open to the named driver, so GDAL's GTiff driver cannot take the .tif
        // in its place.
        oo = "-if VORN -oo VORN_HEADER=" + vorn::test::base64(blob);
    }
    // Members are initialised from top to bottom: file and source need dir, and blob needs file
    // and pattern when its initialiser writes the fixture. Reordering them breaks the set-up.
    vorn::test::TempDir dir;
    std::string file = dir.file("sample.tif");
    std::string source = dir.file("source.tif");
    Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 700, 500, 3);
    std::vector<std::byte> blob = vorn::test::write_fixture(file, pattern, 128, 96);
    std::string oo;
};

TEST_F(DriverPlugin, GdalinfoListsTheDriverAndDescribesAFile) {
    // The programs on PATH must be those of the GDAL the plug-in links.
    const Ran version = run_gdal("gdalinfo --version");
    ASSERT_EQ(version.status, 0) << version.output;
    const std::string release = std::string("GDAL ") + GDALVersionInfo("RELEASE_NAME");
    // The character after the release must end the number, or a release ending in .1 would also
    // accept one ending in .10. It is looked at only when the prefix matched, so the index is at
    // most the string's length.
    EXPECT_TRUE(version.output.rfind(release, 0) == 0 &&
                (version.output[release.size()] == ',' || version.output[release.size()] == ' '))
        << version.output;

    const Ran formats = run_gdal("gdalinfo --formats");
    ASSERT_EQ(formats.status, 0) << formats.output;
    // rw+: it reads, and writes through CreateCopy and Create.
    EXPECT_NE(formats.output.find("VORN -raster- (rw+): vorn fast read path"), std::string::npos)
        << formats.output;

    const Ran info = run_gdal("gdalinfo " + oo + " '" + file + "'");
    ASSERT_EQ(info.status, 0) << info.output;
    for (const char* want : {"Driver: VORN/vorn fast read path", "Size is 700, 500",
                             "Band 1 Block=128x96 Type=UInt16", "Band 3 Block=128x96 Type=UInt16"})
        EXPECT_NE(info.output.find(want), std::string::npos) << want << "\n" << info.output;

    const Ran checksum = run_gdal("gdalinfo -checksum " + oo + " '" + file + "'");
    const Ran source_checksum = run_gdal("gdalinfo -checksum '" + source + "'");
    // Cuts out the text from each "Checksum=" to the end of its line. Without a final newline find
    // gives npos, and substr stops at the end of the text.
    const auto sums = [](const std::string& text) {
        std::vector<std::string> out;
        for (auto at = text.find("Checksum="); at != std::string::npos;
             at = text.find("Checksum=", at + 1))
            out.push_back(text.substr(at, text.find('\n', at) - at));
        return out;
    };
    // Three sums, one for each band, are demanded first, because two outputs without checksums
    // would compare equal as empty lists.
    EXPECT_EQ(sums(checksum.output).size(), 3u) << checksum.output;
    EXPECT_EQ(sums(checksum.output), sums(source_checksum.output));
}

TEST_F(DriverPlugin, TranslateMatchesGdalsOwnTranslationOfTheSource) {
    const struct {
        const char* name;
        const char* args;
    } cases[] = {
        {"same", ""},
        {"resampled", "-outsize 37% 37%"},
        {"bilinear", "-outsize 37% 37% -r bilinear"},
        {"cubic", "-outsize 50% 50% -r cubic"},
        {"Float64", "-ot Float64"},
        {"window", "-srcwin 37 21 450 311"},
        {"band subset", "-b 3 -b 1 -srcwin 130 100 200 150 -outsize 61 47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::string("out_") + c.name + ".tif");
        const std::string ref = dir.file(std::string("ref_") + c.name + ".tif");
        const Ran translated =
            run_gdal("gdal_translate -q " + oo + " " + c.args + " '" + file + "' '" + out + "'");
        ASSERT_EQ(translated.status, 0) << translated.output;
        const Ran reference =
            run_gdal("gdal_translate -q " + std::string(c.args) + " '" + source + "' '" + ref + "'");
        ASSERT_EQ(reference.status, 0) << reference.output;

        const Raster got = read_all(out), want = read_all(ref);
        // Two failed reads would both give empty data and compare equal, so the reference must
        // hold pixels before the comparison counts.
        ASSERT_FALSE(want.data.empty());
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.bands, want.bands);
        EXPECT_EQ(got.type, want.type);
        EXPECT_TRUE(got.data == want.data);
    }
    // The plain copy is the packed pattern itself.
    const Raster same = read_all(dir.file("out_same.tif"));
    EXPECT_TRUE(same.data == pattern.data);
}

TEST_F(DriverPlugin, ProgramsReportBadHeadersAndDamagedTiles) {
    // AAAA is valid base64 for three zero bytes, so the option decodes and it is the length check
    // on the blob that refuses it.
    const Ran bad = run_gdal("gdalinfo -if VORN -oo VORN_HEADER=AAAA '" + file + "'");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.output.find("VORN blob invalid: blob shorter than header"), std::string::npos)
        << bad.output;

    const Ran missing = run_gdal("gdalinfo " + oo + " '" + dir.file("absent.tif") + "'");
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("Cannot open file: " + dir.file("absent.tif") +
                                  ": No such file or directory"),
              std::string::npos)
        << missing.output;

    // A blob of another file: the program fails on reading, it does not crash.
    const auto other = vorn::test::write_fixture(
        dir.file("other.tif"), vorn::test::make_pattern(GDT_UInt16, 900, 640, 3, 5), 128, 96);
    const Ran mismatched =
        run_gdal("gdal_translate -q -if VORN -oo VORN_HEADER=" + vorn::test::base64(other) + " '" +
                 file + "' '" + dir.file("mismatch.tif") + "'");
    EXPECT_EQ(mismatched.status, 1) << mismatched.output;
    EXPECT_NE(mismatched.output.find("vorn: "), std::string::npos) << mismatched.output;
}

}  // namespace
