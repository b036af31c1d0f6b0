// The writer: every storable pixel type and tile shape round-trips through
// the file's own OpenZL frames, at the places its blob names.
#include "support/fixtures.hpp"

#include "compat/gdal_compat.hpp"

#include <vorn/vorn.hpp>

#include <cpl_vsi.h>
#include <openzl/openzl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>

namespace {

using vorn::test::Pattern;

// Reads through char iterators and then copies, because a char stream cannot fill std::byte
// elements directly. A path that does not open gives an empty vector, which the callers' size
// checks then reject.
std::vector<std::byte> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// Decodes every tile of the file with OpenZL and compares it, padding
// included, with the pattern: past the image's edge a tile repeats the
// nearest edge sample.
void expect_tiles_match(const std::vector<std::byte>& file, const vorn::Header& h,
                        const Pattern& p) {
    ZL_DCtx* dctx = ZL_DCtx_create();
    ASSERT_NE(dctx, nullptr);
    std::vector<std::byte> tile(h.tile_bytes), expected(h.tile_bytes);
    const std::size_t s = h.bytes_per_sample;
    for (std::uint32_t t = 0; t < h.tile_count; ++t) {
        // Tiles are numbered with the band varying fastest: all bands of one grid position come
        // before the next position. With 3 bands, tile 7 is band 1 at position 2.
        const std::uint32_t band = t % h.band_count;
        const std::uint32_t position = t / h.band_count;
        // Positions run along each row of tiles, and the integer division has to come before the
        // multiplication. For a 70 pixel wide image in 32 x 16 tiles there are 3 across, so
        // position 4 starts at row 16 and column 32.
        const std::uint32_t row0 = position / h.tiles_across * h.tile_height;
        const std::uint32_t col0 = position % h.tiles_across * h.tile_width;
        // Must hold before the decoder is handed a pointer and length into the file; the assertion
        // returns here instead of reading past the buffer.
        ASSERT_LE(h.tile_offsets[t] + h.tile_byte_counts[t], file.size());
        ZL_OutputInfo info{};
        // Each tile is decoded on its own, straight from its offset, so no tile may depend on
        // another. The info it fills in shows how the frame typed its content, which the next
        // checks compare with the header.
        const ZL_Report r = ZL_DCtx_decompressTyped(dctx, &info, tile.data(), tile.size(),
                                                    file.data() + h.tile_offsets[t],
                                                    h.tile_byte_counts[t]);
        ASSERT_FALSE(ZL_isError(r)) << "tile " << t;
        ASSERT_EQ(info.type, ZL_Type_numeric);
        ASSERT_EQ(info.fixedWidth, s);
        ASSERT_EQ(info.decompressedByteSize, h.tile_bytes);
        // Clamping the coordinates builds the expected padding. In a 70 x 37 image with 32 x 16
        // tiles, the last tile of a row starts at column 64, so from c = 6 on every sample is
        // column 69 again; likewise the bottom tiles repeat row 36 from r = 5.
        for (std::uint32_t r = 0; r < h.tile_height; ++r)
            for (std::uint32_t c = 0; c < h.tile_width; ++c)
                std::memcpy(expected.data() + (std::size_t{r} * h.tile_width + c) * s,
                            p.sample(band, std::min(row0 + r, h.height - 1),
                                     std::min(col0 + c, h.width - 1)),
                            s);
        // Compares bytes rather than values, so floating-point samples must survive bit for bit,
        // including NaNs and the sign of zero.
        ASSERT_EQ(std::memcmp(tile.data(), expected.data(), tile.size()), 0) << "tile " << t;
    }
    ZL_DCtx_free(dctx);
}

// Image size first, then bands and tile size; the tables below fill it by position, so the field
// order matters.
struct Shape {
    std::uint32_t width, height;
    std::uint16_t bands, tile_width, tile_height;
};

// Crosses every listed type with every listed shape. Each round checks the header against the
// request first, then uses that header to find and decode the tiles, so a wrong header is reported
// before a wrong tile.
TEST(Writer, EveryStorableTypeAndShapeRoundTripsThroughItsFrames) {
    // CFloat64 is absent because its 16-byte samples are refused by the writer, as a later test
    // checks.
    const GDALDataType types[] = {GDT_Byte,    GDT_Int8,    GDT_UInt16,  GDT_Int16,
                                  GDT_UInt32,  GDT_Int32,   GDT_UInt64,  GDT_Int64,
                                  GDT_Float16, GDT_Float32, GDT_Float64, GDT_CInt16,
                                  GDT_CInt32,  GDT_CFloat16, GDT_CFloat32};
    // The tile counts differ widely: the first shape gives 4 x 3 positions for 2 bands, so 24
    // tiles, while the last gives 3 x 2 positions for 300 bands, so 1800.
    const Shape shapes[] = {
        {64, 48, 2, 16, 16},   // whole tiles only
        {70, 37, 3, 32, 16},   // edge tiles on both sides
        {1, 1, 1, 256, 256},   // one pixel in one oversized tile
        {9, 5, 300, 4, 3},     // many bands, odd tiles
    };
    vorn::test::TempDir dir;
    for (GDALDataType type : types)
        for (const Shape& shape : shapes) {
            // A type the linked GDAL does not know gets a fixed label, since GDAL has no name to
            // give for it.
            SCOPED_TRACE(vorn::compat::gdal_knows_type(type) ? GDALGetDataTypeName(type) : "new type");
            // Folds the shape into one number that tells the four apart in a failure message:
            // 64002, 70003, 1001 and 9300.
            SCOPED_TRACE(shape.width * 1000 + shape.bands);
            const Pattern p = vorn::test::make_pattern(type, shape.width, shape.height, shape.bands);
            // The same name serves each round, so a write also has to replace the previous file
            // completely; leftover bytes would break the size check below.
            const std::string path = dir.file("t.tif");
            const auto blob = vorn::test::write_fixture(path, p, shape.tile_width, shape.tile_height);
            const auto h = vorn::parse_blob(blob);
            ASSERT_TRUE(h.has_value()) << vorn::describe(h.error());
            EXPECT_EQ(h->dtype, type);
            EXPECT_EQ(h->width, shape.width);
            EXPECT_EQ(h->height, shape.height);
            EXPECT_EQ(h->band_count, shape.bands);
            EXPECT_EQ(h->tile_width, shape.tile_width);
            EXPECT_EQ(h->tile_height, shape.tile_height);
            const auto file = slurp(path);
            // The tiles end the file, back to back from the blob's first offset.
            EXPECT_EQ(h->tile_offsets.back() + h->tile_byte_counts.back(), file.size());
            expect_tiles_match(file, *h, p);
        }
}

// The single-threaded file is the reference. Both the returned blob and the bytes on disk must
// match it, so neither the order in which threads finish nor the caller's memory layout may show
// in the output.
TEST(Writer, ThreadCountAndInputStridesDoNotChangeTheFile) {
    vorn::test::TempDir dir;
    // 300 x 200 in 64 x 32 tiles makes 5 x 7 positions, 105 tiles over 3 bands, with padding on
    // the right and at the bottom.
    const Pattern p = vorn::test::make_pattern(GDT_Int16, 300, 200, 3);
    const auto one = vorn::test::write_fixture(dir.file("one.tif"), p, 64, 32, 1);
    const auto two = vorn::test::write_fixture(dir.file("two.tif"), p, 64, 32, 2);
    EXPECT_EQ(one, two);
    EXPECT_EQ(slurp(dir.file("one.tif")), slurp(dir.file("two.tif")));

    // The same samples, pixel-interleaved and bottom-up, through strides.
    std::vector<std::int16_t> interleaved(std::size_t{300} * 200 * 3);
    // Image row r is stored at row 199 - r, with the three bands of a pixel side by side. Sample
    // (band 1, row 0, column 2) therefore lands at index (199 * 300 + 2) * 3 + 1 = 179107.
    for (std::uint32_t b = 0; b < 3; ++b)
        for (std::uint32_t r = 0; r < 200; ++r)
            for (std::uint32_t c = 0; c < 300; ++c)
                std::memcpy(&interleaved[((199 - r) * 300 + c) * 3 + b], p.sample(b, r, c), 2);
    // The view starts at the last stored row, which holds image row 0, and walks backwards. The
    // pointer offset counts samples, but the strides count bytes: 6 from pixel to pixel, -1800
    // from row to row and 2 from band to band.
    vorn::RasterView view{interleaved.data() + std::size_t{199} * 300 * 3, 300, 200, 3, GDT_Int16,
                          6, -300 * 6, 2};
    vorn::WriteOptions options;
    options.tile_width = 64;
    options.tile_height = 32;
    options.threads = 2;
    const auto strided = vorn::write_raster(dir.file("strided.tif").c_str(), view, options);
    ASSERT_TRUE(strided.has_value()) << strided.error();
    EXPECT_EQ(*strided, one);
    EXPECT_EQ(slurp(dir.file("strided.tif")), slurp(dir.file("one.tif")));
}

// Shows that output goes through GDAL's virtual file layer, since a /vsimem/ path does not exist
// for ordinary file streams.
TEST(Writer, WritesIntoGdalsMemoryFileSystem) {
    const Pattern p = vorn::test::make_pattern(GDT_Float32, 50, 40, 2);
    const std::string path = "/vsimem/vorn_writer_test.tif";
    const auto blob = vorn::test::write_fixture(path, p, 16, 16, 2);
    vsi_l_offset size = 0;
    // FALSE leaves the buffer owned by the memory file system, so it is borrowed here and must not
    // be freed.
    GByte* data = VSIGetMemFileBuffer(path.c_str(), &size, FALSE);
    ASSERT_NE(data, nullptr);
    std::vector<std::byte> file(size);
    std::memcpy(file.data(), data, size);
    // Unlinking releases the borrowed buffer, so it has to follow the copy. It also keeps the file
    // from outliving the test in this process.
    VSIUnlink(path.c_str());
    const auto h = vorn::parse_blob(blob);
    ASSERT_TRUE(h.has_value());
    expect_tiles_match(file, *h, p);
}

// Each case breaks one rule and expects the exact message, so rewording an error in the writer
// means changing it here too.
TEST(Writer, RefusesWhatItCannotStoreWithoutLeavingAFile) {
    vorn::test::TempDir dir;
    const std::string path = dir.file("refused.tif");
    // Large enough for a 4 x 4 band of 16-byte samples. The cases with huge sizes claim far more
    // than this buffer holds, so they rely on being refused before a sample is read.
    std::vector<std::byte> samples(16 * 4 * 4 * 2);
    struct Case {
        vorn::RasterView view;
        vorn::WriteOptions options;
        const char* message;
    };
    const vorn::WriteOptions tiles_0{0, 16};
    // In the last case both sides are within the limit and only the product fails: 2147483647
    // squared is 4611686014132420609 tiles of one pixel, so the count has to be computed in 64
    // bits before it is compared.
    const Case cases[] = {
        {{samples.data(), 4, 4, 1, GDT_CFloat64}, {},
         "pixel type CFloat64 cannot be stored: its samples are 16 bytes wide and OpenZL's "
         "numeric type carries 1, 2, 4 or 8"},
        {{samples.data(), 4, 4, 1, GDT_Unknown}, {}, "pixel type Unknown cannot be stored"},
        {{nullptr, 4, 4, 1, GDT_Byte}, {}, "raster data is null"},
        {{samples.data(), 0, 4, 1, GDT_Byte}, {},
         "image size 0 x 4 is outside 1 to 2147483647 pixels a side"},
        {{samples.data(), 0x80000000u, 1, 1, GDT_Byte}, {},
         "image size 2147483648 x 1 is outside 1 to 2147483647 pixels a side"},
        {{samples.data(), 4, 4, 0, GDT_Byte}, {}, "band count 0 is outside 1 to 65535"},
        {{samples.data(), 4, 4, 1, GDT_Byte}, tiles_0, "tile width and height must be at least 1"},
        {{samples.data(), 0x7FFFFFFF, 0x7FFFFFFF, 1, GDT_Byte}, vorn::WriteOptions{1, 1},
         "tile count 4611686014132420609 overflows uint32: use larger tiles"},
    };
    for (const Case& c : cases) {
        const auto r = vorn::write_raster(path.c_str(), c.view, c.options);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.message);
        // All cases share one path, so a file left by one of them would be seen here at once.
        EXPECT_FALSE(std::ifstream(path).good());
    }
    const auto null_path = vorn::write_raster(nullptr, {samples.data(), 4, 4, 1, GDT_Byte});
    ASSERT_FALSE(null_path.has_value());
    EXPECT_EQ(null_path.error(), "path is null");
}

// 40 x 40 pixels in 10 x 10 tiles make four rows of tiles, and progress is expected at the start
// and after each row. Quarters are exact in binary, so the fractions can be compared for equality.
TEST(Writer, ReportsProgressAndStopsWhenTheCallbackSaysSo) {
    vorn::test::TempDir dir;
    const Pattern p = vorn::test::make_pattern(GDT_Byte, 40, 40, 1);
    struct Log {
        std::vector<double> fractions;
        int stop_after = 1000;
    };
    // A lambda without captures converts to the plain function pointer GDAL's type asks for, so
    // the log travels through the argument. It returns nonzero while the number of calls is at
    // most stop_after.
    const GDALProgressFunc record = [](double f, const char*, void* arg) -> int {
        auto* log = static_cast<Log*>(arg);
        log->fractions.push_back(f);
        return static_cast<int>(log->fractions.size()) <= log->stop_after;
    };
    Log full;
    vorn::WriteOptions options{10, 10, 2, record, &full};
    ASSERT_TRUE(vorn::write_raster(dir.file("a.tif").c_str(), p.view(), options).has_value());
    EXPECT_EQ(full.fractions, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));

    Log stopped;
    // The calls for 0.0 and 0.25 are allowed and the third, at 0.5, returns 0. The write is then
    // partly done, which makes the missing file below a test of cleanup.
    stopped.stop_after = 2;
    options.progress_arg = &stopped;
    const auto r = vorn::write_raster(dir.file("b.tif").c_str(), p.view(), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "interrupted by the progress callback");
    EXPECT_FALSE(std::ifstream(dir.file("b.tif")).good());
}

// Writes each transform and reads it back through read_georeference.
TEST(Writer, StoresTheGeotransformAsGdalReadsIt) {
    vorn::test::TempDir dir;
    const Pattern p = vorn::test::make_pattern(GDT_UInt16, 30, 20, 1);
    struct Case {
        std::array<double, 6> gt;
        bool point;
    };
    // The cases are a north-up grid, one with rotation terms and a south-up grid with a positive
    // row step. The last repeats the south-up numbers with pixel_is_point set, and the transform
    // must still read back the same.
    const Case cases[] = {
        {{500000, 30, 0, 4100000, 0, -30}, false},
        {{10, 0.5, 0.1, 50, 0.2, -0.5}, false},
        {{-120, 0.5, 0, 30, 0, 0.25}, false},  // south-up: not mirrored
        {{-120, 0.5, 0, 30, 0, 0.25}, true},
    };
    for (const Case& c : cases) {
        vorn::Georeference georef;
        georef.geotransform = c.gt;
        georef.pixel_is_point = c.point;
        const std::string path = dir.file("geo.tif");
        ASSERT_TRUE(vorn::write_raster(path.c_str(), p.view(), {}, georef).has_value());
        const auto read = vorn::read_georeference(path.c_str());
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_TRUE(read->geotransform.has_value());
        // Allows a few units in the last place, as the stored form may need arithmetic to turn
        // back into six coefficients.
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ((*read->geotransform)[i], c.gt[i]) << i;
    }
}

}  // namespace

namespace {

// Lets unique_ptr close datasets through GDALClose; unique_ptr does not call it for a null
// pointer.
struct DatasetCloser {
    void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// An in-memory GDAL dataset holding the pattern.
DatasetPtr mem_dataset(const Pattern& p) {
    // Drivers must be registered before one is looked up by name; repeating the call is harmless.
    GDALAllRegister();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    DatasetPtr ds(mem->Create("", static_cast<int>(p.width), static_cast<int>(p.height),
                              p.band_count, p.dtype, nullptr));
    // The zero spacings tell GDAL the buffer is packed band after band, and the null band list
    // means the first band_count bands. The const_cast is needed because RasterIO has one buffer
    // parameter for both directions; GF_Write only reads from it. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    EXPECT_EQ(ds->RasterIO(GF_Write, 0, 0, p.width, p.height, const_cast<std::byte*>(p.data.data()),
                           p.width, p.height, p.dtype, p.band_count, nullptr, 0, 0, 0, nullptr),
              CE_None);
    return ds;
}

// Neither 83 nor 61 is a multiple of the tile size, so conversion from a dataset must pad its
// edges just as a write from memory does.
TEST(Writer, ConvertsAGdalDatasetWithItsGeotransform) {
    vorn::test::TempDir dir;
    for (GDALDataType type : {GDT_Byte, GDT_Int16, GDT_Float64, GDT_CFloat32}) {
        const Pattern p = vorn::test::make_pattern(type, 83, 61, 3, 7);
        DatasetPtr ds = mem_dataset(p);
        const vorn::compat::GeoTransform gt{1000, 2, 0, 5000, 0, -2};
        // Has to be set before the conversion, which takes the georeferencing from the dataset.
        vorn::compat::set_geotransform(*ds, gt);
        const std::string path = dir.file("converted.tif");
        vorn::WriteOptions options;
        options.tile_width = 32;
        options.tile_height = 24;
        const auto blob = vorn::convert_dataset(GDALDataset::ToHandle(ds.get()), path.c_str(), options);
        ASSERT_TRUE(blob.has_value()) << blob.error();
        // The blob returned while writing must equal the one built from the finished file. A
        // failed build becomes an empty vector, so it shows up as a mismatch.
        EXPECT_EQ(vorn::build_blob_from_file(path.c_str()).value_or(std::vector<std::byte>{}), *blob);
        const auto h = vorn::parse_blob(*blob);
        ASSERT_TRUE(h.has_value());
        expect_tiles_match(slurp(path), *h, p);
        const auto georef = vorn::read_georeference(path.c_str());
        ASSERT_TRUE(georef.has_value()) << georef.error();
        // Exact comparison, unlike the test above; an empty optional also counts as unequal.
        EXPECT_EQ(georef->geotransform, gt);
    }
}

TEST(Writer, ConversionRefusesSourcesItCannotStore) {
    vorn::test::TempDir dir;
    const std::string path = dir.file("refused.tif");
    GDALAllRegister();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    DatasetPtr mixed(mem->Create("", 4, 4, 1, GDT_Byte, nullptr));
    // Create gives all its bands one type, so the mismatch has to come from a band added
    // afterwards.
    mixed->AddBand(GDT_UInt16, nullptr);
    DatasetPtr complex64(mem->Create("", 4, 4, 1, GDT_CFloat64, nullptr));
    DatasetPtr empty(mem->Create("", 4, 4, 0, GDT_Byte, nullptr));
    const std::pair<GDALDataset*, const char*> cases[] = {
        {mixed.get(), "band 2 is UInt16 but band 1 is Byte: all bands must share one pixel type"},
        {complex64.get(), "pixel type CFloat64 cannot be stored: its samples are 16 bytes wide and "
                          "OpenZL's numeric type carries 1, 2, 4 or 8"},
        {empty.get(), "source has no raster band"},
        {nullptr, "source dataset is null"},
    };
    for (const auto& [ds, message] : cases) {
        // The null dataset becomes a null handle, so the last case reaches the converter's own
        // check.
        const auto r = vorn::convert_dataset(GDALDataset::ToHandle(ds), path.c_str());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), message);
        EXPECT_FALSE(std::ifstream(path).good());
    }
}

}  // namespace

namespace {

TEST(Writer, ASourceFailingMidwayLeavesNoFile) {
    // The lower half of this VRT comes from a file that does not exist, so
    // the third strip of 16 rows fails while the ones before are in flight.
    const char* vrt = R"(<VRTDataset rasterXSize="64" rasterYSize="64">
  <VRTRasterBand dataType="Byte" band="1"><SimpleSource>
    <SourceFilename relativeToVRT="0">/nonexistent/vorn_missing.tif</SourceFilename>
    <SourceBand>1</SourceBand>
    <SourceProperties RasterXSize="64" RasterYSize="64" DataType="Byte" BlockXSize="64" BlockYSize="1"/>
    <SrcRect xOff="0" yOff="32" xSize="64" ySize="32"/><DstRect xOff="0" yOff="32" xSize="64" ySize="32"/>
  </SimpleSource></VRTRasterBand>
</VRTDataset>)";
    GDALAllRegister();
    // Keeps GDAL's expected complaints about the absent source off the test output; the message is
    // checked through the returned error instead.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // GDAL accepts the XML text itself in place of a file name. Opening works although the source
    // is absent, because a VRT opens its sources only when they are read.
    DatasetPtr ds(GDALDataset::FromHandle(GDALOpen(vrt, GA_ReadOnly)));
    ASSERT_TRUE(ds);
    vorn::test::TempDir dir;
    const std::string path = dir.file("partial.tif");
    // Tiles 16 rows high split the image into strips 0 to 15, 16 to 31 and 32 to 47, and the first
    // two touch no source, so they read without error.
    vorn::WriteOptions options{16, 16, 2};
    const auto r = vorn::convert_dataset(GDALDataset::ToHandle(ds.get()), path.c_str(), options);
    CPLPopErrorHandler();
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 tests only the start of the message, since the rest is GDAL's own
    // wording.
    EXPECT_EQ(r.error().rfind("could not read rows 32 to 47 of the source: ", 0), 0u) << r.error();
    EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
