// Pixels through the "VORN" driver: request checks, the direct read, the
// staged read against GDAL's own resampling and conversion, block reads and
// damaged files.
#include "compat/gdal_compat.hpp"
#include "spec/gdal_type_names.hpp"
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"
#include "support/stderr_capture.hpp"
#include "support/read_check.hpp"

#include <vorn/driver.hpp>

#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <memdataset.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using vorn::Image;
using vorn::test::Bytes;
using vorn::test::GdalMessages;
using vorn::test::Pattern;

// An in-memory GDAL dataset over a pattern's samples: GDAL's own view of the
// pixels that the conforming file holds.
std::unique_ptr<GDALDataset> mem_dataset(const Pattern& p) {
    // Created with no bands, because the bands added below wrap the pattern's memory instead of
    // having GDAL allocate their own. The pattern must therefore outlive the returned dataset.
    std::unique_ptr<GDALDataset> mem(
        MEMDataset::Create("", int(p.width), int(p.height), 0, GDT_Unknown, nullptr));
    for (int b = 0; b < p.band_count; ++b) {
        auto* data = reinterpret_cast<GByte*>(const_cast<std::byte*>(p.sample(b, 0, 0)));
        // Band numbers start at 1, hence b + 1. The spacings describe packed rows, one sample
        // apart and one raster width apart. The final FALSE keeps ownership with the pattern, so
        // GDAL does not free the samples when the dataset closes.
        static_cast<MEMDataset*>(mem.get())->AddMEMBand(MEMCreateRasterBandEx(
            mem.get(), b + 1, data, p.dtype, GSpacing(p.sample_bytes),
            GSpacing(p.sample_bytes) * p.width, FALSE));
    }
    return mem;
}

// 1000 x 1000, 3 bands of UInt16 in 256 x 256 tiles: edge tiles hold 232 of
// their 256 rows and columns.
class DriverRasterIO : public testing::Test {
protected:
    // Runs once for all tests of the suite, so the file, pattern and blob are shared. A test that
    // needs a damaged file must work on a copy, or the tests after it would read the damage.
    static void SetUpTestSuite() {
        dir = new vorn::test::TempDir;
        path = dir->file("big.tif");
        pattern = new Pattern(vorn::test::make_pattern(GDT_UInt16, 1000, 1000, 3));
        blob = vorn::test::write_fixture(path, *pattern, 256, 256);
    }
    static void TearDownTestSuite() {
        delete pattern;
        delete dir;
    }
    // Each test opens its own dataset. GDAL's cached blocks belong to a dataset's bands, so no
    // test is served tiles that an earlier one decoded.
    void SetUp() override {
        ds = vorn::test::open_vorn(path, blob);
        ASSERT_NE(ds, nullptr);
    }
    // Gives access to IRasterIO itself. GDAL's public RasterIO checks arguments and replaces zero
    // spacings first, so some requests would not reach the driver as the test wrote them.
    Image& image() { return static_cast<Image&>(*ds); }

    // A copy of the file in here whose tile (2, 1) of band 2 is damaged, opened.
    static GDALDatasetUniquePtr open_damaged_copy(const vorn::test::TempDir& here,
                                                  std::vector<std::string> options = {}) {
        const std::string copy = here.file("damaged.tif");
        // copy_file throws if the target already exists, so a caller that uses the same directory
        // twice has to remove the old copy first.
        std::filesystem::copy_file(path, copy);
        const auto header = vorn::test::header_of(blob);
        // Tiles are numbered row by row, with the tiles of all bands at one position next to each
        // other: (row * tiles_across + column) * bands + band - 1. With 4 tiles across, tile row
        // 1, column 2 and band 2 give (4 + 2) * 3 + 1 = 19.
        const std::uint32_t t = (1 * header.tiles_across + 2) * 3 + 1;
        vorn::test::damage_file(copy, header.tile_offsets[t], 8);
        // The blob stays as it was, so the open succeeds and the damage shows only when that tile
        // is decoded.
        return vorn::test::open_vorn(copy, blob, std::move(options));
    }

    static inline vorn::test::TempDir* dir = nullptr;
    static inline std::string path;
    static inline Pattern* pattern = nullptr;
    static inline std::vector<std::byte> blob;
    GDALDatasetUniquePtr ds;
};

// The cases follow the order of the checks: read-only, then arguments, buffer spacing, window and
// band numbers. Moving a check in the driver changes which message a request with several errors
// gets.
TEST_F(DriverRasterIO, RefusesBadRequestsInOrder) {
    // Room for the whole raster in its own type, 6,000,000 bytes, so a request that was wrongly
    // let through would still write inside the buffer.
    Bytes buf(1000 * 1000 * 2 * 3);
    int one_four[] = {1, 4};
    int zero[] = {0};
    int one_two[] = {1, 2};
    int one[] = {1};
    struct Case {
        const char* name;
        GDALRWFlag rw;
        int x, y, w, h;
        bool null_data;
        int count;
        int* bands;
        GSpacing pixel, line, band;
        CPLErrorNum number;
        const char* message;
    };
    // The first case breaks nearly every rule at once, with a negative column, an empty window, a
    // null buffer, no bands and negative spacings, and must still report only the write. In "one
    // column past" the window ends at 1 + 1000 = 1001, one more than the raster has. Band spacing
    // 0 is refused only with two bands, which would overwrite each other.
    const Case cases[] = {
        {"write first", GF_Write, -1, 0, 0, 0, true, 0, nullptr, -2, -2, 0, CPLE_NotSupported,
         "vorn: dataset is read-only"},
        {"no bands", GF_Read, 0, 0, 10, 10, false, 0, one, 2, 20, 0, CPLE_IllegalArg,
         "vorn: invalid RasterIO arguments"},
        {"null buffer", GF_Read, 0, 0, 10, 10, true, 1, one, 2, 20, 0, CPLE_IllegalArg,
         "vorn: invalid RasterIO arguments"},
        {"null band list", GF_Read, 0, 0, 10, 10, false, 1, nullptr, 2, 20, 0, CPLE_IllegalArg,
         "vorn: invalid RasterIO arguments"},
        {"bottom-up lines", GF_Read, 0, 0, 10, 10, false, 1, one, 2, -20, 0, CPLE_IllegalArg,
         "vorn: non-positive buffer spacing is not supported"},
        {"zero pixel spacing", GF_Read, 0, 0, 10, 10, false, 1, one, 0, 20, 0, CPLE_IllegalArg,
         "vorn: non-positive buffer spacing is not supported"},
        {"two bands in one plane", GF_Read, 0, 0, 10, 10, false, 2, one_two, 2, 20, 0,
         CPLE_IllegalArg, "vorn: non-positive buffer spacing is not supported"},
        {"one column past", GF_Read, 1, 0, 1000, 10, false, 1, one, 2, 2000, 0, CPLE_IllegalArg,
         "vorn: requested window out of bounds"},
        {"empty window", GF_Read, 0, 0, 0, 10, false, 1, one, 2, 20, 0, CPLE_IllegalArg,
         "vorn: requested window out of bounds"},
        {"negative row", GF_Read, 0, -1, 10, 10, false, 1, one, 2, 20, 0, CPLE_IllegalArg,
         "vorn: requested window out of bounds"},
        {"band 4 of 3", GF_Read, 0, 0, 10, 10, false, 2, one_four, 2, 20, 200, CPLE_IllegalArg,
         "vorn: band 4 out of range [1, 3]"},
        {"band 0", GF_Read, 0, 0, 10, 10, false, 1, zero, 2, 20, 0, CPLE_IllegalArg,
         "vorn: band 0 out of range [1, 3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GdalMessages messages;
        // The buffer has the window's own size and the file's type, so neither resampling nor
        // conversion plays a part in the refusal.
        const CPLErr r = image().IRasterIO(c.rw, c.x, c.y, c.w, c.h,
                                           c.null_data ? nullptr : buf.data(), c.w, c.h,
                                           GDT_UInt16, c.count, c.bands, c.pixel, c.line, c.band,
                                           nullptr);
        EXPECT_EQ(r, CE_Failure);
        // Exactly one error for each refusal: a second message, from the driver or from GDAL,
        // would fail here.
        ASSERT_EQ(messages.failures().size(), 1u);
        EXPECT_EQ(messages.failures()[0].number, c.number);
        EXPECT_EQ(messages.last_failure(), c.message);
    }
}

// GDAL's RasterIO skips an empty buffer itself; a caller of the dataset's
// IRasterIO gets an error, also where resampling would size its context by
// the buffer.
TEST_F(DriverRasterIO, EmptyBufferFailsCleanly) {
    // Far smaller than the window needs, which is enough because the request must be refused
    // before anything is written.
    Bytes buf(64);
    int one = 1;
    GDALRasterIOExtraArg bilinear;
    // The macro fills in the version and the defaults, so it has to run before the algorithm is
    // set.
    INIT_RASTERIO_EXTRA_ARG(bilinear);
    bilinear.eResampleAlg = GRIORA_Bilinear;
    // With a buffer width of 0 the scale would be 300 / 0, and with -1 it would be negative. The
    // size check therefore has to come before any arithmetic on the ratio.
    for (const auto& [buf_w, buf_h] : {std::pair{0, 10}, {10, 0}, {-1, 10}}) {
        SCOPED_TRACE(std::to_string(buf_w) + " x " + std::to_string(buf_h));
        GdalMessages messages;
        EXPECT_EQ(image().IRasterIO(GF_Read, 0, 0, 300, 300, buf.data(), buf_w, buf_h,
                                    GDT_Float32, 1, &one, 4, 40, 0, &bilinear),
                  CE_Failure);
        ASSERT_EQ(messages.failures().size(), 1u);
        EXPECT_EQ(messages.failures()[0].number, CPLE_IllegalArg);
        EXPECT_EQ(messages.last_failure(), "vorn: invalid RasterIO arguments");
    }
}

// Same size and type: samples land where the caller's spacing says, for
// band-sequential, pixel-interleaved and single-band buffers.
TEST_F(DriverRasterIO, DirectReadPlacesTheWindowByTheCallersSpacing) {
    const struct {
        const char* layout;
        std::vector<int> bands;
        int x, y, w, h;
    } cases[] = {
        {"b y x", {1, 2, 3}, 0, 0, 1000, 1000},
        {"b y x", {3, 1}, 300, 200, 517, 411},
        {"y x b", {2, 3, 1}, 250, 10, 300, 260},
        {"y x b", {2}, 900, 900, 100, 100},
        {"b y x", {2, 2}, 767, 0, 2, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " at " + std::to_string(c.x) + "," +
                     std::to_string(c.y));
        const auto layout = vorn::test::layout_of(c.layout, 1, std::int64_t(c.bands.size()), c.h, c.w);
        const Bytes want = vorn::test::expected_window(*pattern, c.bands, c.y, c.h, c.x, c.w, layout);
        Bytes got(want.size());
        const auto& st = layout.strides;
        auto bands = c.bands;
        // The strides count samples, with index 1 for bands, 2 for lines and 3 for pixels, and the
        // factor 2 turns them into bytes of UInt16. A packed "y x b" buffer of 300 columns and 3
        // bands has pixel spacing 6, line spacing 1800 and band spacing 2.
        ASSERT_EQ(ds->RasterIO(GF_Read, c.x, c.y, c.w, c.h, got.data(), c.w, c.h, GDT_UInt16,
                               int(bands.size()), bands.data(), st[3] * 2, st[2] * 2, st[1] * 2,
                               nullptr),
                  CE_None);
        EXPECT_EQ(got, want);
    }
    // A single band may have band spacing 0.
    int two = 2;
    // Goes through IRasterIO because GDAL's RasterIO would replace the band spacing 0 with one of
    // its own before the driver saw it.
    Bytes got(20 * 10 * 2);
    EXPECT_EQ(image().IRasterIO(GF_Read, 5, 7, 20, 10, got.data(), 20, 10, GDT_UInt16, 1, &two,
                                2, 40, 0, nullptr),
              CE_None);
    const int band2[] = {2};
    EXPECT_EQ(got, vorn::test::expected_window(*pattern, band2, 7, 10, 5, 20,
                                               vorn::test::layout_of("b y x", 1, 1, 10, 20)));
}

// One request with another size or type: a window in raster pixels, the buffer it is scaled into,
// and the bands in output order. fx to fh count only when float_window is set, and then give the
// exact window in raster coordinates, not relative to x and y.
struct StagedCase {
    const char* name;
    int x, y, w, h;
    int buf_w, buf_h;
    GDALDataType type;
    std::vector<int> bands;
    GDALRIOResampleAlg resampling;
    bool float_window = false;
    double fx = 0, fy = 0, fw = 0, fh = 0;

    // Builds a fresh argument on each call. Without float_window the validity flag keeps its
    // default, so GDAL takes the integer window.
    GDALRasterIOExtraArg extra() const {
        GDALRasterIOExtraArg e;
        INIT_RASTERIO_EXTRA_ARG(e);
        e.eResampleAlg = resampling;
        if (float_window) {
            e.bFloatingPointWindowValidity = TRUE;
            e.dfXOff = fx;
            e.dfYOff = fy;
            e.dfXSize = fw;
            e.dfYSize = fh;
        }
        return e;
    }
    // The size of a packed buffer, which matches the zero spacings these tests pass to RasterIO.
    std::size_t buffer_bytes() const {
        return std::size_t(buf_w) * buf_h * bands.size() * std::size_t(GDALGetDataTypeSizeBytes(type));
    }
};

// Another size or type: the result equals GDAL's own RasterIO over the same
// pixels, resampling, conversion and floating-point window included, also
// where a resampling kernel reaches past a window that starts on a tile edge.
TEST_F(DriverRasterIO, StagedReadMatchesGdalsOwnResamplingAndConversion) {
    // The reference holds the same samples without any tiles, so GDAL resamples and converts them
    // with nothing of the driver involved.
    const auto source = mem_dataset(*pattern);
    // In "tile-aligned bilinear" 100 columns become 50, so the kernel of the first output column
    // reaches left of column 256, into a tile the window itself does not touch. "tile-aligned
    // cubic conversion" names a kernel but keeps the size, so only the type changes. "float
    // window" ends at 310.5, half a pixel beyond the integer window.
    const StagedCase cases[] = {
        {"tile-aligned bilinear", 256, 256, 100, 100, 50, 50, GDT_Float64, {1}, GRIORA_Bilinear},
        {"tile-aligned lanczos", 512, 256, 256, 256, 37, 90, GDT_Float32, {3}, GRIORA_Lanczos},
        {"tile-aligned cubic conversion", 256, 512, 256, 100, 256, 100, GDT_Float64, {2}, GRIORA_Cubic},
        {"half size", 0, 0, 1000, 1000, 500, 500, GDT_UInt16, {1, 2, 3}, GRIORA_NearestNeighbour},
        {"to Float64", 0, 0, 1000, 1000, 1000, 1000, GDT_Float64, {1, 2, 3}, GRIORA_NearestNeighbour},
        {"37 percent", 0, 0, 1000, 1000, 370, 370, GDT_UInt16, {2}, GRIORA_NearestNeighbour},
        {"inner tile", 300, 300, 10, 10, 7, 7, GDT_Float32, {3, 1}, GRIORA_Bilinear},
        {"edge clipped", 900, 900, 100, 100, 33, 33, GDT_Int32, {2, 3}, GRIORA_Cubic},
        {"up sampled", 250, 260, 20, 30, 55, 77, GDT_Byte, {1}, GRIORA_NearestNeighbour},
        {"whole average", 0, 0, 1000, 1000, 123, 77, GDT_Float64, {1, 3}, GRIORA_Average},
        {"float window", 300, 300, 10, 10, 5, 5, GDT_UInt16, {1, 2}, GRIORA_NearestNeighbour, true,
         300.5, 300.5, 10, 10},
        {"float window bilinear", 300, 300, 10, 10, 5, 5, GDT_Float64, {3}, GRIORA_Bilinear, true,
         300.5, 300.25, 9.5, 9.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GDALRasterIOExtraArg extra = c.extra();
        // The filler makes a sample the driver failed to write differ from the reference, unless
        // the right value happens to be the filler itself.
        Bytes want(c.buffer_bytes()), got(c.buffer_bytes(), std::byte{0x5A});
        auto bands = c.bands;
        // RasterIO takes the argument by non-const pointer, so each of the two calls gets its own
        // copy and cannot see a change the other made.
        GDALRasterIOExtraArg extra_copy = extra;
        ASSERT_EQ(source->RasterIO(GF_Read, c.x, c.y, c.w, c.h, want.data(), c.buf_w, c.buf_h,
                                   c.type, int(bands.size()), bands.data(), 0, 0, 0, &extra_copy),
                  CE_None);
        extra_copy = extra;
        ASSERT_EQ(ds->RasterIO(GF_Read, c.x, c.y, c.w, c.h, got.data(), c.buf_w, c.buf_h, c.type,
                               int(bands.size()), bands.data(), 0, 0, 0, &extra_copy),
                  CE_None);
        EXPECT_TRUE(got == want);
    }
}

TEST_F(DriverRasterIO, BandReadsMatchDatasetReads) {
    // Sized for the samples as Float64, so the UInt16 read fills only the first 600,000 of
    // 2,400,000 bytes. The comparison covers the whole buffers, so it also notices a write behind
    // the pixels if just one of the two reads makes it.
    Bytes from_band(600 * 500 * 8), from_dataset(600 * 500 * 8);
    int two = 2;
    ASSERT_EQ(ds->GetRasterBand(2)->RasterIO(GF_Read, 100, 200, 600, 500, from_band.data(), 600,
                                             500, GDT_UInt16, 0, 0, nullptr),
              CE_None);
    ASSERT_EQ(ds->RasterIO(GF_Read, 100, 200, 600, 500, from_dataset.data(), 600, 500, GDT_UInt16,
                           1, &two, 0, 0, 0, nullptr),
              CE_None);
    EXPECT_TRUE(from_band == from_dataset);
    // The staged road too.
    ASSERT_EQ(ds->GetRasterBand(2)->RasterIO(GF_Read, 100, 200, 600, 500, from_band.data(), 300,
                                             250, GDT_Float64, 0, 0, nullptr),
              CE_None);
    // 300 x 250 samples of 8 bytes are again 600,000 bytes, so this pair of reads replaces exactly
    // what the first pair wrote.
    ASSERT_EQ(ds->RasterIO(GF_Read, 100, 200, 600, 500, from_dataset.data(), 300, 250,
                           GDT_Float64, 1, &two, 0, 0, 0, nullptr),
              CE_None);
    EXPECT_TRUE(from_band == from_dataset);
}

// One block is one whole tile: an edge block carries the tile's samples
// beyond the raster too, and each band reads its own tile.
TEST_F(DriverRasterIO, BlockReadsFillWholeTiles) {
    // Marks samples the read did not touch. Counting the others works only while the fixture's
    // samples beyond the raster do not themselves hold 0xA5A5.
    constexpr std::uint16_t SENTINEL = 0xA5A5;
    std::vector<std::uint16_t> block(256 * 256, SENTINEL);
    // The corner tile, a tile wholly inside the raster, and one on the left edge, each from a
    // different band.
    for (const auto& [band, bx, by] : {std::tuple{1, 3, 3}, {2, 1, 0}, {3, 0, 2}}) {
        SCOPED_TRACE(std::to_string(band) + " " + std::to_string(bx) + "," + std::to_string(by));
        std::fill(block.begin(), block.end(), SENTINEL);
        ASSERT_EQ(ds->GetRasterBand(band)->ReadBlock(bx, by, block.data()), CE_None);
        // The part of the tile that lies on the raster: for block column 3 that is 1000 - 768 =
        // 232 columns, for an inner block all 256.
        const int cols = std::min(256, 1000 - bx * 256), rows = std::min(256, 1000 - by * 256);
        std::size_t beyond_written = 0;
        for (int r = 0; r < 256; ++r)
            for (int c = 0; c < 256; ++c) {
                const std::uint16_t v = block[std::size_t(r) * 256 + c];
                if (r < rows && c < cols) {
                    std::uint16_t want;
                    std::memcpy(&want, pattern->sample(band - 1, by * 256 + r, bx * 256 + c), 2);
                    ASSERT_EQ(v, want) << "row " << r << " col " << c;
                } else if (v != SENTINEL) {
                    ++beyond_written;
                }
            }
        // Every sample beyond the raster must have been written. For the corner tile that is
        // 65,536 - 232 * 232 = 11,712 samples, and for the inner tile none.
        EXPECT_EQ(beyond_written, std::size_t(256 * 256 - rows * cols));
    }
}

// GDAL hands block reads any address. Where it does not suit the sample
// width the tile goes through scratch: the block holds the same bytes as an
// aligned read, samples beyond the raster's edge included.
TEST(DriverBlocks, ReadIntoMisalignedBuffers) {
    const vorn::test::TempDir dir;
    // Each shift is half the sample's width: 1 byte for UInt16, 4 for Float64. For the complex
    // types the address then still suits one component but not the pair, so a check by component
    // alone would miss it.
    const struct {
        GDALDataType type;
        std::size_t shift;
    } cases[] = {{GDT_UInt16, 1}, {GDT_Int32, 2}, {GDT_Float64, 4}, {GDT_CFloat32, 4},
                 {GDT_CInt16, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(vorn::data_type_name(c.type));
        const Pattern p = vorn::test::make_pattern(c.type, 50, 40, 2);
        const std::string name = vorn::data_type_name(c.type);
        const std::string path = dir.file(name + ".tif");
        auto ds = vorn::test::open_vorn(path, vorn::test::write_fixture(path, p, 32, 16));
        ASSERT_NE(ds, nullptr);
        const std::size_t row_bytes = 32 * p.sample_bytes, block_bytes = 16 * row_bytes;
        for (const auto& [bx, by] : {std::pair{0, 0}, {1, 2}}) {  // inner and corner tile
            // The 16 spare bytes leave room for the shift, so a whole block still fits behind the
            // shifted start.
            Bytes aligned(block_bytes), raw(block_bytes + 16);
            std::byte* const shifted = raw.data() + c.shift;
            ASSERT_EQ(ds->GetRasterBand(2)->ReadBlock(bx, by, aligned.data()), CE_None);
            // ReadBlock calls the band's block read without looking in GDAL's block cache, so the
            // second call reaches the driver too.
            ASSERT_EQ(ds->GetRasterBand(2)->ReadBlock(bx, by, shifted), CE_None);
            EXPECT_EQ(std::memcmp(shifted, aligned.data(), block_bytes), 0);
            // For the corner block 1,2 this leaves 40 - 32 = 8 rows and 50 - 32 = 18 columns of
            // real pixels.
            const int rows = std::min(16, 40 - by * 16), cols = std::min(32, 50 - bx * 32);
            // The comparison above covers the whole block, padding included, but would pass if
            // both reads were wrong in the same way. The pattern settles the pixels that lie on
            // the raster.
            for (int r = 0; r < rows; ++r)
                ASSERT_EQ(std::memcmp(shifted + r * row_bytes, p.sample(1, by * 16 + r, bx * 32),
                                      cols * p.sample_bytes),
                          0)
                    << "block " << bx << "," << by << " row " << r;
        }
    }
}

// A tile whose frame is damaged fails every road, at any thread count, with
// one message on the calling thread that names the tile; nothing reaches
// stderr and nothing else is read past.
TEST_F(DriverRasterIO, DamagedTileFailsEveryRoadWithItsCauseOnTheCallingThread) {
    const vorn::test::TempDir here;
    const auto header = vorn::test::header_of(blob);
    // Must be the tile that open_damaged_copy damages, because the offset and byte count in the
    // expected message are taken from it.
    const std::uint32_t t = (1 * header.tiles_across + 2) * 3 + 1;
    const std::string cause = "vorn: OpenZL decode failed: ";
    // The fixed end of the message. The decoder's own text stands between cause and where and is
    // left open, apart from having no line break.
    const std::string where = " (" + here.file("damaged.tif") + ", band 2, tile row 1 column 2, offset " +
                              std::to_string(header.tile_offsets[t]) + ", " +
                              std::to_string(header.tile_byte_counts[t]) + " bytes)";
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        // Clears the copy left by the previous thread count, which copy_file would refuse to
        // overwrite. The dataset of that pass is already closed.
        std::filesystem::remove(here.file("damaged.tif"));
        auto damaged = open_damaged_copy(here, {std::string("NUM_THREADS=") + threads});
        ASSERT_NE(damaged, nullptr);
        // Large enough for the biggest request below, so all roads can share it.
        Bytes buf(1000 * 1000 * 8 * 3);
        int two = 2, one = 1;
        struct Road {
            const char* name;
            std::function<CPLErr()> read;
        };
        // Each road has to decode band 2's tile at column 2, row 1. The direct window spans
        // columns 500 to 539, so it crosses the tile border at 512 and also reads an intact tile.
        // The whole and staged reads meet the bad tile among all the others of the band.
        const Road roads[] = {
            {"direct", [&] { return damaged->RasterIO(GF_Read, 500, 300, 40, 40, buf.data(), 40, 40, GDT_UInt16, 1, &two, 0, 0, 0, nullptr); }},
            {"whole", [&] { return damaged->RasterIO(GF_Read, 0, 0, 1000, 1000, buf.data(), 1000, 1000, GDT_UInt16, 1, &two, 0, 0, 0, nullptr); }},
            {"staged", [&] { return damaged->RasterIO(GF_Read, 0, 0, 1000, 1000, buf.data(), 100, 100, GDT_Float64, 1, &two, 0, 0, 0, nullptr); }},
            {"block", [&] { return damaged->GetRasterBand(2)->ReadBlock(2, 1, buf.data()); }},
        };
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name);
            // Both captures are made anew for each road, so a message or output is counted against
            // the road that caused it.
            vorn::test::StderrCapture err;
            GdalMessages messages;
            EXPECT_EQ(road.read(), CE_Failure);
            ASSERT_EQ(messages.failures().size(), 1u);
            const std::string m = messages.last_failure();
            // Naming the tile matters most for the larger reads, where the request itself does not
            // tell which tile was bad.
            EXPECT_TRUE(m.starts_with(cause) && m.ends_with(where)) << m;
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
            EXPECT_EQ(err.text(), "");
        }
        // The other band at that position is intact.
        EXPECT_EQ(damaged->RasterIO(GF_Read, 500, 300, 40, 40, buf.data(), 40, 40, GDT_UInt16, 1,
                                    &one, 0, 0, 0, nullptr),
                  CE_None);
    }
}

// A blob that belongs to another file opens (nothing is read) and then
// fails reads with the decoder's messages, never a crash or a read past a tile.
TEST(DriverMismatch, BlobOfAnotherFileGivesReadErrors) {
    const vorn::test::TempDir dir;
    const std::string small = dir.file("small.tif"), other = dir.file("other.tif");
    const auto small_blob =
        vorn::test::write_fixture(small, vorn::test::make_pattern(GDT_UInt16, 200, 150, 2), 64, 64);
    const auto big_blob =
        vorn::test::write_fixture(other, vorn::test::make_pattern(GDT_UInt16, 700, 500, 2, 7), 64, 64);
    const auto same_shape =
        vorn::test::write_fixture(dir.file("same.tif"), vorn::test::make_pattern(GDT_UInt16, 200, 150, 2, 9), 64, 64);

    // The first blob describes a larger raster than the file holds. The second has the right shape
    // but describes tiles with other contents, so a check of the size alone would not catch it.
    for (const auto* blob : {&big_blob, &same_shape}) {
        auto ds = vorn::test::open_vorn(small, *blob);
        ASSERT_NE(ds, nullptr);
        // The size is taken from the dataset, not from the small file, so the buffer fits whatever
        // raster the blob describes.
        const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
        Bytes buf(std::size_t(w) * h * 2 * 2);
        GdalMessages messages;
        EXPECT_EQ(ds->RasterIO(GF_Read, 0, 0, w, h, buf.data(), w, h, GDT_UInt16, 2, nullptr, 0,
                               0, 0, nullptr),
                  CE_Failure);
        // At least one message, not exactly one as for a single damaged tile, because here more
        // than one tile can be wrong.
        ASSERT_FALSE(messages.failures().empty());
        EXPECT_EQ(messages.last_failure().rfind("vorn: ", 0), 0u) << messages.last_failure();
        std::vector<std::byte> block(64 * 64 * 2);
        int failed = 0;
        // Comparing the block's first row and column with the raster size keeps the partial tiles
        // at the edges: a height of 150 gives block rows 0, 1 and 2.
        for (int by = 0; by * 64 < h; ++by)
            for (int bx = 0; bx * 64 < w; ++bx)
                if (ds->GetRasterBand(1)->ReadBlock(bx, by, block.data()) != CE_None) ++failed;
        // Some block has to fail, but not each one. The test sets no rule for which tiles still
        // decode.
        EXPECT_GT(failed, 0);
    }
}

// Every sample type this GDAL names: the direct read returns the file's
// samples and the staged read converts them as GDAL does.
TEST(DriverTypes, EveryTypeReadsDirectAndConverted) {
    const vorn::test::TempDir dir;
    const GDALDataType types[] = {GDT_Byte,   GDT_Int8,    GDT_UInt16,  GDT_Int16, GDT_UInt32,
                                  GDT_Int32,  GDT_UInt64,  GDT_Int64,   GDT_Float16,
                                  GDT_Float32, GDT_Float64, GDT_CInt16, GDT_CInt32,
                                  GDT_CFloat16, GDT_CFloat32};
    for (const GDALDataType type : types) {
        SCOPED_TRACE(vorn::data_type_name(type));
        if (!vorn::compat::gdal_knows_type(type)) continue;  // refused at open, tested there
        const Pattern p = vorn::test::make_pattern(type, 70, 50, 2);
        const std::string path = dir.file(std::string(vorn::data_type_name(type)) + ".tif");
        const auto blob = vorn::test::write_fixture(path, p, 32, 16);
        auto ds = vorn::test::open_vorn(path, blob);
        ASSERT_NE(ds, nullptr);
        // The pattern's samples are packed band after band, which is also the default layout of
        // RasterIO, so the two can be compared whole.
        Bytes got(p.data.size());
        ASSERT_EQ(ds->RasterIO(GF_Read, 0, 0, 70, 50, got.data(), 70, 50, type, 2, nullptr, 0, 0,
                               0, nullptr),
                  CE_None);
        EXPECT_TRUE(got == p.data);

        // A complex type needs a complex target, or the conversion would drop the imaginary parts
        // and leave them untested.
        const GDALDataType wide = GDALDataTypeIsComplex(type) ? GDT_CFloat64 : GDT_Float64;
        const std::size_t s = std::size_t(GDALGetDataTypeSizeBytes(wide));
        Bytes want(35 * 25 * 2 * s), converted(35 * 25 * 2 * s);
        // The temporary dataset lives until the end of this statement, which is long enough
        // because the samples are copied into want. Without an extra argument both reads use
        // nearest neighbour.
        ASSERT_EQ(mem_dataset(p)->RasterIO(GF_Read, 3, 4, 60, 40, want.data(), 35, 25, wide, 2,
                                           nullptr, 0, 0, 0, nullptr),
                  CE_None);
        ASSERT_EQ(ds->RasterIO(GF_Read, 3, 4, 60, 40, converted.data(), 35, 25, wide, 2, nullptr,
                               0, 0, 0, nullptr),
                  CE_None);
        EXPECT_TRUE(converted == want);
    }
}

}  // namespace

// The staged read as it was before it went a row of tiles at a time: the
// tile-aligned window around the request (with the resampling kernel's
// context) read whole, then resampled by GDAL over an in-memory copy of it.
CPLErr whole_window_staged_read(GDALDataset& ds, const vorn::Header& h, const StagedCase& c,
                                void* data, GDALRasterIOExtraArg extra) {
    const bool resampled = c.buf_w != c.w || c.buf_h != c.h;
    // The extra source pixels a kernel may need on each side: three times the reduction, rounded
    // up, plus one. For 1400 columns into 173 that is 3 * 8.09, rounded up to 25, plus 1, so 26.
    // When enlarging, the ratio counts as 1 and the margin is 4. Nearest neighbour and same-size
    // requests need none.
    const auto margin = [&](int size, int buf) -> std::int64_t {
        if (!resampled || extra.eResampleAlg == GRIORA_NearestNeighbour) return 0;
        return std::int64_t(std::ceil(3 * std::max(1.0, double(size) / buf))) + 1;
    };
    const std::int64_t mx = margin(c.w, c.buf_w), my = margin(c.h, c.buf_h);
    // The margin is cut off at the raster's edges before the window is rounded to tiles, so the
    // start cannot become negative.
    const std::int64_t lx = std::max<std::int64_t>(0, c.x - mx), ly = std::max<std::int64_t>(0, c.y - my);
    const std::int64_t hx = std::min<std::int64_t>(h.width, c.x + c.w + mx);
    const std::int64_t hy = std::min<std::int64_t>(h.height, c.y + c.h + my);
    const int x0 = int(lx - lx % h.tile_width), y0 = int(ly - ly % h.tile_height);
    // Rounds up to a tile border and then cuts back to the raster. In the "cubic" case the right
    // end is 1437 + 26 = 1463, which rounds to 1536 and is cut to 1500.
    const int x1 = int(std::min<std::int64_t>((hx + h.tile_width - 1) / h.tile_width * h.tile_width, h.width));
    const int y1 = int(std::min<std::int64_t>((hy + h.tile_height - 1) / h.tile_height * h.tile_height, h.height));
    const int w = x1 - x0, ht = y1 - y0;
    const std::size_t s = h.bytes_per_sample, plane = std::size_t(w) * ht * s;
    Bytes staging(plane * c.bands.size());
    auto bands = c.bands;
    // Asks for the window at its own size and in the file's type, so the reference takes the
    // direct read and not the staged one it is there to check.
    if (ds.RasterIO(GF_Read, x0, y0, w, ht, staging.data(), w, ht, h.dtype, int(bands.size()),
                    bands.data(), 0, 0, 0, nullptr) != CE_None)
        return CE_Failure;
    // The bands added here point into staging. It is declared earlier and so destroyed later,
    // which keeps the samples valid for as long as mem exists.
    std::unique_ptr<GDALDataset> mem(MEMDataset::Create("", w, ht, 0, GDT_Unknown, nullptr));
    for (std::size_t i = 0; i < bands.size(); ++i)
        static_cast<MEMDataset*>(mem.get())->AddMEMBand(MEMCreateRasterBandEx(
            mem.get(), int(i) + 1, reinterpret_cast<GByte*>(staging.data() + i * plane), h.dtype,
            GSpacing(s), GSpacing(s) * w, FALSE));
    // The in-memory copy starts at x0,y0, so the exact window has to move by the same amount as
    // the integer one. extra is passed by value, so the caller's argument keeps its raster
    // coordinates.
    if (extra.bFloatingPointWindowValidity) {
        extra.dfXOff -= x0;
        extra.dfYOff -= y0;
    }
    // The null band list means bands 1 to n of the copy, which already stand in the order of the
    // request.
    return mem->RasterIO(GF_Read, c.x - x0, c.y - y0, c.w, c.h, data, c.buf_w, c.buf_h, c.type,
                         int(bands.size()), nullptr, 0, 0, 0, &extra);
}

// Reads a row of tiles at a time give exactly what staging the whole window
// gave, for every resampling, at ratios that are not whole numbers, over a
// window many rows of tiles high (rows are dropped as GDAL moves down) and
// wide enough that GDAL cuts its resampling into chunks.
TEST(DriverStagedRead, RowsOfTilesEqualTheWholeWindowStaged) {
    const vorn::test::TempDir dir;
    const std::string path = dir.file("rows.tif");
    const Pattern pattern = vorn::test::make_pattern(GDT_Byte, 1500, 1100, 2);
    // Low tiles on a tall raster: 1100 rows in tiles of 64 make 18 rows of tiles for the staged
    // read to move through.
    const auto blob = vorn::test::write_fixture(path, pattern, 128, 64);
    const vorn::Header h = vorn::test::header_of(blob);
    auto ds = vorn::test::open_vorn(path, blob, {"NUM_THREADS=2"});
    ASSERT_NE(ds, nullptr);
    // Most ratios are fractional: 1500 into 301 columns is about 4.98. "converted" keeps the size,
    // so it tests the change of type over many rows of tiles without a kernel.
    const StagedCase cases[] = {
        {"nearest", 0, 0, 1500, 1100, 301, 217, GDT_Byte, {1, 2}, GRIORA_NearestNeighbour},
        {"bilinear", 0, 0, 1500, 1100, 301, 217, GDT_Byte, {2, 1}, GRIORA_Bilinear},
        {"cubic", 37, 45, 1400, 1000, 173, 190, GDT_Float32, {1}, GRIORA_Cubic},
        {"cubic spline", 0, 0, 1500, 1100, 700, 500, GDT_Byte, {2}, GRIORA_CubicSpline},
        {"lanczos", 5, 70, 1490, 1003, 299, 101, GDT_UInt16, {1, 2}, GRIORA_Lanczos},
        {"average", 0, 0, 1500, 1100, 123, 77, GDT_Float64, {1}, GRIORA_Average},
        {"mode", 100, 3, 1333, 1001, 97, 88, GDT_Byte, {2}, GRIORA_Mode},
        {"gauss", 0, 0, 1500, 1100, 450, 333, GDT_Byte, {1, 2}, GRIORA_Gauss},
        {"converted", 10, 10, 1300, 1000, 1300, 1000, GDT_Float32, {1, 2}, GRIORA_NearestNeighbour},
        {"float window", 20, 20, 1000, 1000, 199, 199, GDT_Byte, {1}, GRIORA_Bilinear, true,
         20.25, 20.5, 999.5, 999.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GDALRasterIOExtraArg extra = c.extra();
        Bytes want(c.buffer_bytes()), got(c.buffer_bytes(), std::byte{0x5A});
        ASSERT_EQ(whole_window_staged_read(*ds, h, c, want.data(), extra), CE_None);
        auto bands = c.bands;
        GDALRasterIOExtraArg copy = extra;
        ASSERT_EQ(ds->RasterIO(GF_Read, c.x, c.y, c.w, c.h, got.data(), c.buf_w, c.buf_h, c.type,
                               int(bands.size()), bands.data(), 0, 0, 0, &copy),
                  CE_None);
        EXPECT_TRUE(got == want);
    }
}

// Tiles a read decoded stay in GDAL's block cache while they fit its budget:
// a repeated read, or a smaller one among them, at full or reduced size, is
// served from there (the file's frames are damaged in between, so a decode
// would fail). A read whose tiles do not fit leaves nothing behind.
TEST(DriverCache, RepeatedReadsComeFromTheBlockCache) {
    const vorn::test::TempDir dir;
    const Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 600, 520, 3);
    // The cache limit applies to the whole process, so the old value is kept here and put back at
    // the end for the tests that follow.
    const auto cache_max = GDALGetCacheMax64();
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "fits" : "too big for the cache");
        const std::string path = dir.file(fits ? "fits.tif" : "big.tif");
        const auto blob = vorn::test::write_fixture(path, pattern, 128, 128);
        const vorn::Header h = vorn::test::header_of(blob);
        // For the second pass the limit is 936,000 bytes, half of the raster's 1,872,000 bytes of
        // samples, so a whole read cannot fit.
        GDALSetCacheMax64(fits ? cache_max : 600 * 520 * 2 * 3 / 2);
        for (const char* threads : {"1", "2"}) {
            auto ds = vorn::test::open_vorn(path, blob, {std::string("NUM_THREADS=") + threads});
            ASSERT_NE(ds, nullptr);
            struct Read {
                int x, y, w, h, buf_w, buf_h;
            };
            const Read first = {0, 0, 600, 520, 600, 520};
            const Read again[] = {first, {10, 20, 300, 200, 300, 200}, {0, 0, 600, 520, 150, 130}};
            // Clearing the buffer first means a read that wrote nothing cannot pass on an earlier
            // result. The message object collects the errors that the second pass expects.
            const auto read = [&](const Read& r, Bytes& out) {
                out.assign(std::size_t(r.buf_w) * r.buf_h * 3 * 2, std::byte{0});
                GdalMessages quiet;
                return ds->RasterIO(GF_Read, r.x, r.y, r.w, r.h, out.data(), r.buf_w, r.buf_h,
                                    GDT_UInt16, 3, nullptr, 0, 0, 0, nullptr);
            };
            // The expected pixels are read while the file is still intact.
            std::vector<Bytes> want(std::size(again));
            for (std::size_t i = 0; i < std::size(again); ++i)
                ASSERT_EQ(read(again[i], want[i]), CE_None);
            Bytes got;
            // The last read before the damage is the whole raster, so the reads after it are
            // judged by what a complete read leaves in the cache and not by the smaller ones in
            // the loop above.
            ASSERT_EQ(read(first, got), CE_None);
            for (std::size_t t = 0; t < h.tile_count; ++t)
                vorn::test::damage_file(path, h.tile_offsets[t], 8);
            for (std::size_t i = 0; i < std::size(again); ++i) {
                SCOPED_TRACE(i);
                ASSERT_EQ(read(again[i], got), fits ? CE_None : CE_Failure);
                if (fits) {
                    EXPECT_TRUE(got == want[i]);
                }
            }
            // The dataset is closed before its file is written again. The next thread count reuses
            // blob and h, so write_fixture has to give the same tile offsets and sizes for the
            // same pattern.
            ds.reset();
            vorn::test::write_fixture(path, pattern, 128, 128);
        }
    }
    GDALSetCacheMax64(cache_max);
}

// A read that cuts tiles keeps each of them whole: a later read anywhere in
// those tiles, edge tiles included, comes from the cache with the file's pixels.
TEST(DriverCache, ReadsThatCutTilesKeepThemWhole) {
    const vorn::test::TempDir dir;
    const Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 600, 520, 2);
    const std::string path = dir.file("cut.tif");
    const auto blob = vorn::test::write_fixture(path, pattern, 128, 128);
    const vorn::Header h = vorn::test::header_of(blob);
    for (const char* threads : {"1", "2"}) {
        const auto open = [&] {
            return vorn::test::open_vorn(path, blob, {std::string("NUM_THREADS=") + threads});
        };
        const auto read = [](GDALDataset& ds, int x, int y, int w, int ht, Bytes& out) {
            out.assign(std::size_t(w) * ht * 2 * 2, std::byte{0});
            GdalMessages quiet;
            return ds.RasterIO(GF_Read, x, y, w, ht, out.data(), w, ht, GDT_UInt16, 2, nullptr,
                               0, 0, 0, nullptr);
        };
        // Tile columns 1 to 4 (the last one the raster's edge), rows 2 to 4.
        Bytes want, got;
        // Two datasets, because cached blocks belong to the dataset that read them. The reference
        // read through ref leaves nothing in the cache of ds.
        auto ref = open(), ds = open();
        ASSERT_TRUE(ref && ds);
        ASSERT_EQ(read(*ref, 128, 256, 472, 264, want), CE_None);
        // Columns 130 to 529 and rows 300 to 514 touch the same tiles as the reference window but
        // cut the outer ones. Of the last tile column only 18 columns are asked for, and of the
        // last tile row only 3 rows.
        ASSERT_EQ(read(*ds, 130, 300, 400, 215, got), CE_None);
        for (std::size_t t = 0; t < h.tile_count; ++t) vorn::test::damage_file(path, h.tile_offsets[t], 8);
        // The window now covers those tiles completely. With all frames damaged it can succeed
        // only if the cut read stored whole tiles and not just the part it returned.
        ASSERT_EQ(read(*ds, 128, 256, 472, 264, got), CE_None);
        EXPECT_TRUE(got == want);
        // Both datasets are closed before the file is restored for the next thread count, which
        // uses the same blob.
        ds.reset();
        ref.reset();
        vorn::test::write_fixture(path, pattern, 128, 128);
    }
}
