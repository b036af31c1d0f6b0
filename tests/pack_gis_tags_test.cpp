// A packed file keeps what GIS users see of its source, in the tags GDAL's
// GTiff driver writes: `gdalinfo -json` of the packed file's directory
// (shown to GTiff with its compression set to none) equals that of the source.
#include "compat/gdal_compat.hpp"
#include "support/cli_run.hpp"
#include "support/corpus.hpp"
#include "support/fixtures.hpp"

#include "platform/le.hpp"
#include "tiff/format.hpp"

#include <vorn/vorn.hpp>

#include <cpl_json.h>
#include <gdal_priv.h>
#include <gdal_rat.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <utility>

namespace {

using vorn::test::CliRun;
using vorn::test::CORPUS_RASTERS;
using vorn::test::corpus_dir;
using vorn::test::gdal_reads;
using vorn::test::slurp_text;
using vorn::test::TempDir;
using vorn::test::vorn_cli;

// Packs rasters and compares what gdalinfo reports for the packed directory with what it reports
// for the source or for a GTiff copy. write_source turns a Source into a GTiff, vorn pack converts
// it, directory_view makes a copy the GTiff driver will open, and gis_json reduces the report to
// comparable text. The remaining tests look at warnings, sample format, pixels and the info
// command. The helpers reuse fixed file names in the TempDir, so a second call overwrites the
// first one's file.
struct Source {
    const char* name;
    GDALDataType type;
    int bands;
    std::function<void(GDALDataset&)> describe;
    const char* creation_option = nullptr;
};

void set_crs(GDALDataset& ds, const char* crs) {
    OGRSpatialReference srs;
    srs.SetFromUserInput(crs);
    // EPSG:4326 officially puts latitude first. This strategy keeps x as longitude, matching the
    // geotransforms and control points below.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    ds.SetSpatialRef(&srs);
}

// The order is GDAL's: origin x, pixel width, row rotation, origin y, column rotation, pixel
// height. A negative last value means north-up.
void set_gt(GDALDataset& ds, std::array<double, 6> gt) { vorn::compat::set_geotransform(ds, gt); }

// Writes the source as a user would have it: a GTiff made from a MEM
// dataset carrying the properties, with a little pattern for pixels.
std::string write_source(const TempDir& dir, const Source& s) {
    GDALAllRegister();
    const auto p = vorn::test::make_pattern(s.type, 40, 30, static_cast<std::uint16_t>(s.bands));
    GDALDataset* mem = GetGDALDriverManager()->GetDriverByName("MEM")->Create("", 40, 30, s.bands,
                                                                            s.type, nullptr);
    // The three zero spacings mean tightly packed samples, band after band. RasterIO takes a
    // non-const pointer for both directions but only reads from it when writing, hence the
    // const_cast.
    EXPECT_EQ(mem->RasterIO(GF_Write, 0, 0, 40, 30, const_cast<std::byte*>(p.data.data()), 40, 30,
                            s.type, s.bands, nullptr, 0, 0, 0, nullptr),
              CE_None);
    // Must come before CreateCopy, which carries over the properties the dataset has at that
    // moment.
    s.describe(*mem);
    const std::string path = dir.file("source.tif");
    char* options[] = {const_cast<char*>(s.creation_option), nullptr};
    // Closing the copy flushes it to disk, so the path is ready for another process. The MEM
    // dataset is the copy's source and is closed after it.
    GDALClose(GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
        path.c_str(), mem, FALSE, s.creation_option ? options : nullptr, nullptr, nullptr));
    GDALClose(GDALDataset::ToHandle(mem));
    return path;
}

// The packed file as GTiff can open it: compression none. Only its
// directory is read.
std::string directory_view(const TempDir& dir, const std::string& packed) {
    std::string bytes = slurp_text(packed);
    auto* p = reinterpret_cast<std::byte*>(bytes.data());
    // Takes the directory to start right after the 16-byte BigTIFF header: an 8-byte entry count
    // at 16, then 20-byte entries from 24. Entry 3 starts at 84 and its value field at 96.
    const auto count = vorn::le::load<std::uint64_t>(p + 16);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::byte* e = p + 24 + 20 * i;
        // The value field lies 12 bytes into an entry, after tag, type and count. Compression 1 is
        // TIFF's "none", without which GTiff would refuse the file.
        if (vorn::le::load<std::uint16_t>(e) == vorn::tiff::tag::COMPRESSION)
            vorn::le::store<std::uint16_t>(e + 12, 1);
    }
    const std::string path = dir.file("view.tif");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// gdalinfo -json without what names the file or describes its storage.
std::string gis_json(const TempDir& dir, const std::string& path) {
    const std::string out = dir.file("info.json");
    EXPECT_EQ(std::system(("gdalinfo -json " + path + " >" + out + " 2>/dev/null").c_str()), 0);
    CPLJSONDocument doc;
    EXPECT_TRUE(doc.LoadMemory(slurp_text(out)));
    CPLJSONObject root = doc.GetRoot();
    // A slash in a key steps into a nested object, so the last one removes a single metadata
    // domain and keeps the others for comparison.
    for (const char* key : {"description", "files", "metadata/IMAGE_STRUCTURE"}) root.Delete(key);
    CPLJSONArray bands = root.GetArray("bands");
    for (int b = 0; b < bands.Size(); ++b) {
        // This object refers to the same JSON tree as root, so deleting from it changes what root
        // prints below.
        CPLJSONObject band = bands[b];
        // Block shapes differ by design: the packed file has square tiles, the source whatever
        // layout GTiff gave it.
        band.Delete("block");
        band.Delete("metadata/IMAGE_STRUCTURE");
    }
    return root.Format(CPLJSONObject::PrettyFormat::Pretty);
}

const Source SOURCES[] = {
    {"north-up UTM with nodata", GDT_UInt16, 1,
     [](GDALDataset& ds) {
         set_crs(ds, "EPSG:32633");
         set_gt(ds, {300000, 10, 0, 5000000, 0, -10});
         // Zero is a real nodata value here, so it must not be mistaken for "not set".
         ds.GetRasterBand(1)->SetNoDataValue(0);
     }},
    {"south-up with NaN nodata", GDT_Float32, 1,
     [](GDALDataset& ds) {
         set_crs(ds, "EPSG:4326");
         // A positive pixel height makes rows run northwards: the top edge is at 30 and the bottom
         // of row 29 at 30 + 30 * 0.25 = 37.5.
         set_gt(ds, {-120, 0.5, 0, 30, 0, 0.25});
         // NaN is unequal to itself, but the reports are compared as text, so it can still match.
         ds.GetRasterBand(1)->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
     }},
    {"rotated, pixel is point", GDT_Int16, 2,
     [](GDALDataset& ds) {
         set_crs(ds, "EPSG:3857");
         // Both rotation terms are set, so a pixel scale with one tie point cannot express this;
         // it takes the full matrix. Pixel (1, 1) maps to x = 1002.5 and y = 1998.3.
         set_gt(ds, {1000, 2, 0.5, 2000, 0.3, -2});
         ds.SetMetadataItem(GDALMD_AREA_OR_POINT, GDALMD_AOP_POINT);
     }},
    {"degenerate geotransform with a CRS", GDT_Byte, 1,
     [](GDALDataset& ds) {
         set_crs(ds, "EPSG:4326");
         // Every scale and rotation term is zero, so each pixel maps to (1, 1) and the transform
         // has no inverse.
         set_gt(ds, {1, 0, 0, 1, 0, 0});
     }},
    {"geotransform without CRS", GDT_Float64, 1,
     [](GDALDataset& ds) { set_gt(ds, {5, 1, 0, 7, 0, -1}); }},
    {"RGB", GDT_Byte, 3,
     [](GDALDataset& ds) {
         set_crs(ds, "EPSG:4326");
         set_gt(ds, {0, 1, 0, 0, 0, -1});
         for (int b = 1; b <= 3; ++b)
             ds.GetRasterBand(b)->SetColorInterpretation(
                 static_cast<GDALColorInterp>(GCI_RedBand + b - 1));
     },
     "PHOTOMETRIC=RGB"},
    {"RGBA", GDT_Byte, 4,
     [](GDALDataset& ds) {
         // The red, green, blue and alpha constants are consecutive in GDAL's enum, so b = 4 gives
         // alpha.
         for (int b = 1; b <= 4; ++b)
             ds.GetRasterBand(b)->SetColorInterpretation(
                 static_cast<GDALColorInterp>(GCI_RedBand + b - 1));
     }},
    {"palette", GDT_Byte, 1,
     [](GDALDataset& ds) {
         GDALColorTable table;
         // Entry 10 becomes (10, 245, 5, 255), so swapped channels or shifted entries would show.
         // The counter is a short because the colour fields are.
         for (short i = 0; i < 256; ++i) {
             const GDALColorEntry c{i, static_cast<short>(255 - i), static_cast<short>(i / 2), 255};
             table.SetColorEntry(i, &c);
         }
         ds.GetRasterBand(1)->SetColorTable(&table);
         ds.GetRasterBand(1)->SetNoDataValue(255);
     }},
    {"UInt16 palette", GDT_UInt16, 1,
     [](GDALDataset& ds) {
         GDALColorTable table;
         // Goes past the 256 entries an 8-bit palette can hold. The remainder keeps red within a
         // byte: entry 299 gets 43.
         for (short i = 0; i < 300; ++i) {
             const GDALColorEntry c{static_cast<short>(i % 256), 3, 4, 255};
             table.SetColorEntry(i, &c);
         }
         ds.GetRasterBand(1)->SetColorTable(&table);
     }},
    {"descriptions, scale, offset, unit, metadata", GDT_Int32, 3,
     [](GDALDataset& ds) {
         // Angle brackets, ampersand and quotes need escaping, since GTiff stores such items as
         // XML inside a tag.
         ds.SetMetadataItem("MISSION", "survey <1> & \"2\"");
         ds.SetMetadataItem("KEY", "in another domain", "OTHER");
         // GTiff writes this item to TIFF's own ImageDescription tag and not into the XML, so it
         // takes another path than the two above.
         ds.SetMetadataItem("TIFFTAG_IMAGEDESCRIPTION", "an image");
         // Values vary with the band so that a mix-up shows: band 2 gets scale 1, offset -20 and
         // wavelength 402. Nodata is the same for all three because GTiff keeps one value per
         // file.
         for (int b = 1; b <= 3; ++b) {
             GDALRasterBand& band = *ds.GetRasterBand(b);
             band.SetDescription(("band number " + std::to_string(b)).c_str());
             band.SetScale(0.5 * b);
             band.SetOffset(-10.0 * b);
             band.SetUnitType("metre");
             band.SetMetadataItem("WAVELENGTH", std::to_string(400 + b).c_str());
             band.SetNoDataValue(-9999);
         }
         ds.GetRasterBand(3)->SetColorInterpretation(GCI_Undefined);
     }},
    {"GCPs with their CRS", GDT_Byte, 1,
     [](GDALDataset& ds) {
         GDAL_GCP gcps[3];
         GDALInitGCPs(3, gcps);
         // Each row is pixel, line, x, y: three corners of the 40 x 30 image.
         const double at[3][4] = {{0, 0, 10, 50}, {40, 0, 11, 50}, {0, 30, 10, 49}};
         for (int i = 0; i < 3; ++i) {
             gcps[i].dfGCPPixel = at[i][0];
             gcps[i].dfGCPLine = at[i][1];
             gcps[i].dfGCPX = at[i][2];
             gcps[i].dfGCPY = at[i][3];
         }
         OGRSpatialReference srs;
         srs.SetFromUserInput("EPSG:4326");
         ds.SetGCPs(3, gcps, &srs);
         // Frees the strings GDALInitGCPs allocated; SetGCPs has taken its own copy by then.
         GDALDeinitGCPs(3, gcps);
     }},
    {"RPCs", GDT_UInt16, 1,
     [](GDALDataset& ds) {
         // Each RPC polynomial has twenty coefficients, and the four coefficient items need a full
         // set.
         const std::string twenty = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20";
         const std::pair<const char*, std::string> rpc[] = {
             {"LINE_OFF", "15"},         {"SAMP_OFF", "20"},        {"LAT_OFF", "45"},
             {"LONG_OFF", "7"},          {"HEIGHT_OFF", "100"},     {"LINE_SCALE", "15"},
             {"SAMP_SCALE", "20"},       {"LAT_SCALE", "0.1"},      {"LONG_SCALE", "0.1"},
             {"HEIGHT_SCALE", "500"},    {"LINE_NUM_COEFF", twenty}, {"LINE_DEN_COEFF", twenty},
             {"SAMP_NUM_COEFF", twenty}, {"SAMP_DEN_COEFF", twenty}};
         for (const auto& [key, value] : rpc) ds.SetMetadataItem(key, value.c_str(), "RPC");
     }},
};

TEST(PackGisTags, GtiffReadsThePackedDirectoryAsItReadsTheSource) {
    for (const Source& s : SOURCES) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        const std::string source = write_source(dir, s), packed = dir.file("packed.tif");
        // Tiles of 16 do not divide 40 x 30, so each band has 3 x 2 tiles with partial ones at the
        // right and bottom edges.
        const CliRun pack = vorn_cli(dir, "pack -q --tile-size 16 " + source + " " + packed);
        ASSERT_EQ(pack.status, 0) << pack.err;
        // Silence matters here: a property the packer could not keep would be announced on stderr.
        EXPECT_EQ(pack.err, "");

        // Still conforming, and indexed to the blob the packer gave.
        const auto blob = vorn::build_blob_from_file(packed.c_str());
        ASSERT_TRUE(blob.has_value()) << blob.error();
        // Built with an explicit length, so zero bytes inside the blob are compared too.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob->data()), blob->size()),
                  slurp_text(packed + ".vornspec"));

        // Both calls write the same info.json, but each reads it back before returning, so the
        // order in which they run does not matter.
        EXPECT_EQ(gis_json(dir, directory_view(dir, packed)), gis_json(dir, source));
    }
}

// Real rasters from other projects' test data (palettes, RGB and RGBA, UTM,
// HFA and GRIB metadata): the packed directory reads as gdal_translate's
// GTiff copy of the source, but for the attribute tables GTiff keeps in a
// .aux.xml beside its copy. A GDAL built without a raster's driver (the
// test command's own GDAL build has only GTiff) cannot read that raster.
TEST(PackGisTags, RealRastersKeepWhatGdalTranslateKeeps) {
    const std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    for (const auto& raster : CORPUS_RASTERS) {
        const std::string name = raster.name;
        SCOPED_TRACE(name);
        if (!gdal_reads(raster)) continue;
        TempDir dir;
        const std::string source = corpus + "/" + name, packed = dir.file("packed.tif");
        const std::string copy = dir.file("gtiff_copy.tif");
        ASSERT_EQ(vorn_cli(dir, "pack -q " + source + " " + packed).status, 0);
        ASSERT_EQ(std::system(("gdal_translate -q " + source + " " + copy + " 2>/dev/null").c_str()),
                  0);
        // GDAL would merge this sidecar into its report on the copy. Removing a file that does not
        // exist is no error here.
        std::filesystem::remove(copy + ".aux.xml");
        EXPECT_EQ(gis_json(dir, directory_view(dir, packed)), gis_json(dir, copy));
    }
}

TEST(PackGisTags, SignedBytesPackAsSignedEightBitSamples) {
    TempDir dir;
    // The creation option alone makes the samples signed; the dataset itself is declared as
    // GDT_Byte.
    const Source s{"signed bytes", GDT_Byte, 1, [](GDALDataset&) {}, "PIXELTYPE=SIGNEDBYTE"};
    const std::string source = write_source(dir, s), packed = dir.file("packed.tif");
    ASSERT_EQ(vorn_cli(dir, "pack -q " + source + " " + packed).status, 0);
    const auto blob = vorn::build_blob_from_file(packed.c_str());
    ASSERT_TRUE(blob.has_value()) << blob.error();
    const auto header = vorn::parse_blob(*blob);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->bits_per_sample, 8);
    // In TIFF, sample format 2 is a signed two's complement integer.
    EXPECT_EQ(header->sample_format, 2);
}

TEST(PackGisTags, WarnsOnceForEachThingItCannotKeep) {
    TempDir dir;
    const std::string source = dir.file("source.tif"), packed = dir.file("packed.tif");
    {
        GDALAllRegister();
        GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            source.c_str(), 64, 64, 2, GDT_Byte, nullptr);
        ds->CreateMaskBand(GMF_PER_DATASET);
        GDALDefaultRasterAttributeTable rat;
        rat.CreateColumn("class", GFT_String, GFU_Name);
        rat.SetValue(0, 0, "water");
        // Attached to the second band, so the expected warning also checks that bands are numbered
        // from 1.
        ds->GetRasterBand(2)->SetDefaultRAT(&rat);
        const int level = 2;
        ds->BuildOverviews("NEAREST", 1, &level, 0, nullptr, nullptr, nullptr, nullptr);
        // Closing writes out the mask, table and overview, which the separate vorn process has to
        // find on disk.
        GDALClose(GDALDataset::ToHandle(ds));
    }
    const CliRun pack = vorn_cli(dir, "pack -q " + source + " " + packed);
    ASSERT_EQ(pack.status, 0) << pack.err;
    // The mask is kept beside the file (packed.tif.msk).
    EXPECT_EQ(pack.err,
              "vorn pack: warning: the source's 1 overview level(s) cannot be kept\n"
              "vorn pack: warning: the raster attribute table of band 2 cannot be kept\n");
    EXPECT_TRUE(std::filesystem::exists(packed + ".msk"));
}

TEST(PackGisTags, HostileMetadataIsKeptOrSkippedWithAWarningAndPixelsPack) {
    TempDir dir;
    const Source s{"hostile", GDT_Byte, 1, [](GDALDataset& ds) {
                       // 20 << 20 is 20971520 characters, which takes the metadata past the size
                       // the packer keeps and brings on the warning checked below.
                       ds.SetMetadataItem("HUGE", std::string(20 << 20, 'x').c_str());
                       // Control characters, a CDATA section, a closing tag and a character
                       // reference, each of which could break XML written without escaping.
                       ds.SetMetadataItem("ODD", "\x01\x02<![CDATA[ ]]></Item>&#0;");
                       ds.GetRasterBand(1)->SetDescription(std::string(100000, 'd').c_str());
                   }};
    const std::string source = write_source(dir, s), packed = dir.file("packed.tif");
    const CliRun pack = vorn_cli(dir, "pack -q " + source + " " + packed);
    ASSERT_EQ(pack.status, 0) << pack.err;
    // The message is matched in two pieces so that the byte count between them is not fixed by the
    // test.
    EXPECT_NE(pack.err.find("vorn pack: warning: the source's metadata (tag 42112, "),
              std::string::npos)
        << pack.err;
    EXPECT_NE(pack.err.find(" bytes) is too large to keep\n"), std::string::npos) << pack.err;
    const auto blob = vorn::build_blob_from_file(packed.c_str());
    ASSERT_TRUE(blob.has_value()) << blob.error();
    const CliRun read = vorn_cli(dir, "read " + packed + " -o " + dir.file("pixels.npy"));
    ASSERT_EQ(read.status, 0) << read.err;
    // The same arguments as in write_source give the same pixels again, so they need not be
    // carried over from there.
    const auto p = vorn::test::make_pattern(GDT_Byte, 40, 30, 1);
    const std::string npy = slurp_text(dir.file("pixels.npy"));
    // The .npy header comes before the data, so the pixels are the last 40 * 30 = 1200 bytes.
    // Without this check a shorter file would make the unsigned subtraction below wrap.
    ASSERT_GE(npy.size(), p.data.size());
    EXPECT_EQ(npy.substr(npy.size() - p.data.size()),
              std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
}

TEST(CliInfo, PrintsNoRasterTypeForAFileWithoutGeoKeys) {
    TempDir dir;
    const Source s{"gt only", GDT_Byte, 1,
                   [](GDALDataset& ds) { set_gt(ds, {5, 1, 0, 7, 0, -1}); }};
    const std::string source = write_source(dir, s), packed = dir.file("packed.tif");
    ASSERT_EQ(vorn_cli(dir, "pack -q " + source + " " + packed).status, 0);
    const CliRun info = vorn_cli(dir, "info " + packed);
    ASSERT_EQ(info.status, 0) << info.err;
    // The six numbers must appear in the order given to set_gt, as whole numbers without decimals.
    EXPECT_NE(info.out.find("Geotransform: 5, 1, 0, 7, 0, -1\n"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("Raster type"), std::string::npos) << info.out;
}

}  // namespace
