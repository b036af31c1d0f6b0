// Opening a conforming file with no options: Identify from the first bytes,
// the blob from a matching .vornspec, else from indexing; and a blob handed
// over as a file named by VORN_HEADER.
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"

#include <vorn/driver.hpp>

#include <gtest/gtest.h>

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using vorn::Image;
using vorn::test::GdalMessages;
using vorn::test::open_through_vorn;

namespace {

// Each test writes a small packed raster into a temporary folder of its own, opens it through the
// driver by path, and compares the samples read back with the pattern the file was made from.
// Captured GDAL messages tell apart routes that end in the same pixels. Packed relies on member
// order: the folder exists before the path is formed, and path and pattern before write_fixture
// uses both to make the file and return its blob.
struct Packed {
    explicit Packed(std::uint32_t width = 70) : pattern(vorn::test::make_pattern(GDT_UInt16, width, 50, 2)) {}
    vorn::test::TempDir dir;
    std::string path = dir.file("scene.vorn.tif");
    vorn::test::Pattern pattern;
    std::vector<std::byte> blob = vorn::test::write_fixture(path, pattern, 32, 32);
};

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be opened on the next line. An existing file is replaced, which the sidecar test relies on.
void put(const std::string& path, const void* data, std::size_t size) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), size);
}

void put(const std::string& path, const std::vector<std::byte>& bytes) {
    put(path, bytes.data(), bytes.size());
}

// No open options are set on the request, so the answer can rest only on the path and the bytes
// GDALOpenInfo has read.
int identify(const std::string& path) {
    GDALOpenInfo info(path.c_str(), GDAL_OF_RASTER);
    return Image::Identify(&info);
}

// A null dataset ends this helper with a failure instead of a crash, but the calling test goes on.
// The pattern must be of UInt16 samples.
void expect_pixels(GDALDataset* ds, const vorn::test::Pattern& p) {
    ASSERT_NE(ds, nullptr);
    // Zero spacings in RasterIO put whole bands one after the other, the layout of the pattern's
    // data. For 70 x 50 pixels in 2 bands that is 7000 samples.
    std::vector<std::uint16_t> got(std::size_t{p.width} * p.height * p.band_count);
    ASSERT_EQ(ds->RasterIO(GF_Read, 0, 0, p.width, p.height, got.data(), p.width, p.height,
                           GDT_UInt16, p.band_count, nullptr, 0, 0, 0, nullptr),
              CE_None);
    EXPECT_EQ(std::memcmp(got.data(), p.data.data(), p.data.size()), 0);
}

bool debug_mentions(const GdalMessages& m, const std::string& text) {
    for (const auto& d : m.debug())
        if (d.text.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(DriverIdentify, KnowsAConformingFileByItsFirstBytesAlone) {
    const Packed f;
    GDALAllRegister();
    const std::string gtiff = f.dir.file("plain.tif");
    const std::string big_deflate = f.dir.file("deflate.tif");
    const std::string text = f.dir.file("text.tif");
    // The size is passed by hand because the text holds zero bytes. These eight bytes are the
    // start of a little-endian BigTIFF, ending before the offset of its first directory.
    put(text, "II+\0\x08\0\0\0", 8);
    {
        auto* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
        CPLStringList big;
        big.SetNameValue("BIGTIFF", "YES");
        big.SetNameValue("COMPRESS", "DEFLATE");
        big.SetNameValue("TILED", "YES");
        // Closing at once writes the file out, so that Identify finds its real first bytes.
        GDALClose(drv->Create(gtiff.c_str(), 8, 8, 1, GDT_Byte, nullptr));
        GDALClose(drv->Create(big_deflate.c_str(), 8, 8, 1, GDT_Byte, big.List()));
    }
    EXPECT_EQ(identify(f.path), 1);
    // The last of the four is never created, so a missing file must be passed over in the same way
    // as a foreign one.
    for (const auto& other : {gtiff, big_deflate, text, f.dir.file("none.tif")}) {
        EXPECT_EQ(identify(other), -1) << other;
        // Clears what earlier calls left, so the error state checked below comes from this open
        // alone.
        CPLErrorReset();
        EXPECT_EQ(open_through_vorn(other), nullptr) << other;
        EXPECT_EQ(CPLGetLastErrorType(), CE_None) << other;  // left to other drivers, silently
    }
}

TEST(DriverOpen, ByNameTakesAMatchingSidecarElseIndexesTheFile) {
    const Packed f;
    const std::string sidecar = f.path + ".vornspec";
    {
        GdalMessages messages;  // no sidecar: indexed
        auto ds = open_through_vorn(f.path);
        expect_pixels(ds.get(), f.pattern);
    }
    put(sidecar, f.blob);
    {
        GdalMessages messages;
        auto ds = open_through_vorn(f.path);
        expect_pixels(ds.get(), f.pattern);
        // The pixels alone would not show that the sidecar was used, since indexing the file gives
        // the same ones; the absent message does.
        EXPECT_FALSE(debug_mentions(messages, "does not match"));
    }
    // The sidecar of another file, and one that is no blob: both are passed by.
    const Packed other(90);
    put(sidecar, other.blob);
    // Round 0 meets the blob of the raster 90 pixels wide; the four junk bytes written at its end
    // are what round 1 meets.
    for (int round = 0; round < 2; ++round) {
        GdalMessages messages;
        auto ds = open_through_vorn(f.path);
        expect_pixels(ds.get(), f.pattern);
        EXPECT_TRUE(debug_mentions(messages, "does not match")) << round;
        put(sidecar, "junk", 4);
    }
}

TEST(DriverOpen, ByNameSaysWhatToDoWhenTheFileCannotBeIndexed) {
    const Packed f;
    std::vector<char> bytes(64 * 1024);
    // A file shorter than the buffer just ends the read early, which does no harm as only the
    // first 120 bytes are used.
    std::ifstream(f.path, std::ios::binary).read(bytes.data(), bytes.size());
    const std::string cut = f.dir.file("cut.tif");
    put(cut, bytes.data(), 120);  // the directory's start only
    GdalMessages messages;
    EXPECT_EQ(open_through_vorn(cut), nullptr);
    EXPECT_NE(messages.last_failure().find("VORN: cannot index " + cut), std::string::npos)
        << messages.last_failure();
    EXPECT_NE(messages.last_failure().find("pass its spec blob with the open option VORN_HEADER"),
              std::string::npos);
}

TEST(DriverOpen, HeaderOptionMayNameAFileHoldingTheBlob) {
    const Packed f;
    const std::string raw = f.dir.file("blob.raw");
    const std::string text = f.dir.file("blob.b64");
    put(raw, f.blob);
    std::string b64 = vorn::test::base64(f.blob);
    b64.insert(b64.size() / 2, "\n");  // as a wrapped text file may hold it
    b64 += "\n";
    put(text, b64.data(), b64.size());
    for (const auto& holder : {raw, text}) {
        auto ds = open_through_vorn(f.path, {"VORN_HEADER=" + holder});
        expect_pixels(ds.get(), f.pattern);
    }
    const std::string junk = f.dir.file("junk.txt");
    put(junk, "not a blob at all!", 18);
    put(f.dir.file("empty"), "", 0);
    // Messages are compared whole: the text file gets as far as the blob check and is named in its
    // error, while the empty one already fails as neither form of a blob.
    const struct {
        std::string value;
        std::string message;
    } bad[] = {
        {junk, "VORN blob invalid: blob shorter than header (in " + junk + ")"},
        {f.dir.file("empty"), "Failed to base64-decode VORN_HEADER (file " + f.dir.file("empty") +
                                  " holds neither a spec blob nor its base64 text)"},
    };
    for (const auto& c : bad) {
        GdalMessages messages;
        EXPECT_EQ(open_through_vorn(f.path, {"VORN_HEADER=" + c.value}), nullptr) << c.value;
        EXPECT_EQ(messages.last_failure(), c.message);
    }
}
