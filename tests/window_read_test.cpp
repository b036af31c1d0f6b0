// Window reads of files from the writer compared with what was written:
// every pixel type, windows, band lists, layouts, thread counts; and every
// failure with the message the caller sees.
#include "compat/gdal_compat.hpp"
#include "platform/pool.hpp"
#include "read/reads.hpp"
#include "support/blob_builder.hpp"
#include "support/read_check.hpp"
#include "support/stderr_capture.hpp"

#include <vorn.h>
#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vorn::test::Bytes;
using vorn::test::Pattern;

TEST(WindowRead, EveryPixelTypeReadsBackWhatWasWritten) {
    const GDALDataType types[] = {GDT_Byte,    GDT_Int8,    GDT_UInt16,  GDT_Int16,
                                  GDT_UInt32,  GDT_Int32,   GDT_UInt64,  GDT_Int64,
                                  GDT_Float16, GDT_Float32, GDT_Float64, GDT_CInt16,
                                  GDT_CInt32,  GDT_CFloat16, GDT_CFloat32};
    vorn::test::TempDir dir;
    // The reversed order would expose a reader that returns bands in file order.
    const int bands[] = {2, 1};
    for (const auto type : types) {
        SCOPED_TRACE(GDALGetDataTypeName(type));
        const Pattern p = vorn::test::make_pattern(type, 37, 29, 2);
        const std::string path = dir.file("types.tif");
        // Each type overwrites the same file, so the header has to come from the blob just
        // written; one from the previous type would describe other samples and tiles.
        const auto header = vorn::test::header_of(vorn::test::write_fixture(path, p, 16, 8));
        for (const char* pattern : {"b y x", "y x b"}) {
            const auto layout = vorn::test::layout_of(pattern, 1, 2, 20, 30);
            // Sample width varies from 1 byte for GDT_Byte to 8 for GDT_Float64 and GDT_CFloat32,
            // so the buffer is sized anew for each type.
            Bytes dst(vorn::test::total_samples(layout) * p.sample_bytes);
            // Rows 3 to 22 and columns 5 to 34 begin and end inside 16 x 8 tiles, so partial tiles
            // are copied on all four sides.
            const auto r = vorn::read_window(path.c_str(), header, bands, 3, 20, 5, 30, layout,
                                             dst.data(), 1);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(dst, vorn::test::expected_window(p, bands, 3, 20, 5, 30, layout));
        }
    }
}

// Each axis is given as start and then extent, y before x, in the same order as the arguments of
// read_window.
struct Window {
    const char* name;
    int y, h, x, w;
};

// 100 x 70 pixels of 32 x 16 tiles: a partial last tile column and row.
struct ThreeBandFile {
    // Members are initialised in the order declared and each uses earlier ones: the path needs the
    // directory, the blob needs path and pattern, the header needs the blob. Changing the order
    // would read members that are not yet built.
    vorn::test::TempDir dir;
    std::string path = dir.file("three.tif");
    Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 100, 70, 3);
    Bytes blob = vorn::test::write_fixture(path, pattern, 32, 16);
    vorn::Header header = vorn::test::header_of(blob);
};

TEST(WindowRead, WindowsBandListsLayoutsAndThreadsAgreeWithTheSource) {
    ThreeBandFile f;
    // The file has 4 x 5 tile positions. The aligned window covers exactly 2 x 2 tiles, the single
    // pixel lies at row 1, column 1 of its tile, and the edge window spans rows 60 to 69 and
    // columns 90 to 99, crossing into the partial row that starts at 64 and the partial column
    // that starts at 96.
    const Window windows[] = {
        {"aligned, whole tiles", 16, 32, 32, 64},
        {"one tile", 32, 16, 64, 32},
        {"unaligned", 5, 40, 7, 51},
        {"single pixel", 33, 1, 65, 1},
        {"edge tiles", 60, 10, 90, 10},
        {"last column", 0, 70, 99, 1},
        {"whole image", 0, 70, 0, 100},
    };
    // The list {2, 2, 1} makes one decoded tile serve two places in the output, and {3, 1} skips a
    // band as well as reversing the order.
    const std::vector<std::vector<int>> band_lists{{1, 2, 3}, {3, 1}, {2, 2, 1}, {2}};
    for (const auto& win : windows)
        for (const auto& bands : band_lists)
            for (const char* pattern : {"b y x", "y x b", "(b y) x", "x (y b)"}) {
                SCOPED_TRACE(std::string(win.name) + ", " + pattern + ", " +
                             std::to_string(bands.size()) + " bands");
                const auto layout = vorn::test::layout_of(pattern, 1, std::ssize(bands), win.h, win.w);
                const Bytes expected =
                    vorn::test::expected_window(f.pattern, bands, win.y, win.h, win.x, win.w, layout);
                for (const int threads : {1, 3}) {
                    // Guard bytes after the window must stay as they were.
                    Bytes dst(expected.size() + 8, std::byte{0xA5});
                    const auto r = vorn::read_window(f.path.c_str(), f.header, bands, win.y, win.h,
                                                     win.x, win.w, layout, dst.data(), threads);
                    // This has to stop the test on failure, since the comparison after it would
                    // otherwise look at a buffer that was never filled.
                    ASSERT_TRUE(r) << r.error();
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()));
                    for (std::size_t i = expected.size(); i < dst.size(); ++i)
                        ASSERT_EQ(dst[i], std::byte{0xA5});
                }
            }
}

// OpenZL writes numeric samples only to addresses aligned to their width:
// depending on the frame's codecs it refuses ("incorrectly aligned", as for a
// constant tile), aborts in an assertion, or copes. Whole tiles that would be
// decoded in place at an odd address therefore go through scratch.
TEST(WindowRead, MisalignedDestinationReadsTheSameBytes) {
    // Band 1 constant, band 2 a wave.
    Pattern wave{GDT_UInt16, 64, 32, 2, 2, Bytes(64 * 32 * 2 * 2)};
    // Samples are stored band after band, so the first 64 * 32 = 2048 of the 4096 belong to band
    // 1. The wave stays between 20000 and 40000 and so fits in 16 bits.
    for (std::size_t i = 0; i < wave.data.size() / 2; ++i) {
        const auto v = i < 64 * 32 ? std::uint16_t{5}
                                   : static_cast<std::uint16_t>(30000 + 10000 * std::sin(i * 0.01));
        std::memcpy(wave.data.data() + 2 * i, &v, 2);
    }
    vorn::test::TempDir dir;
    const std::string path = dir.file("wave.tif");
    const auto header = vorn::test::header_of(vorn::test::write_fixture(path, wave, 32, 16));
    const int bands[] = {2, 1};
    // The window at row 16, column 32 is exactly one 32 x 16 tile, and in this layout each band's
    // rows lie next to each other. That makes both tiles candidates for decoding straight into the
    // destination, which is the path this test is about.
    const auto layout = vorn::test::layout_of("b y x", 1, 2, 16, 32);
    const Bytes expected = vorn::test::expected_window(wave, bands, 16, 16, 32, 32, layout);
    for (const int threads : {1, 2}) {
        // The extra byte leaves room to start at data() + 1. The allocation itself is aligned, so
        // that address is odd and cannot suit 2-byte samples.
        Bytes dst(expected.size() + 1);
        const auto r = vorn::read_window(path.c_str(), header, bands, 16, 16, 32, 32, layout,
                                         dst.data() + 1, threads);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin() + 1));
    }
}

// The cause beside each message, for faces that map it (the C entry points
// give every one of them VORN_ERR_READ).
TEST(WindowRead, EachFailureCarriesItsCause) {
    using vorn::Cause;
    ThreeBandFile f;
    vorn::Header narrow = f.header;
    // Only this copy of the header changes; the file on disk stays 100 pixels wide. Since the
    // stack helper passes the same path twice, a mismatch can come only from comparing the
    // headers.
    narrow.width = 99;
    const auto layout = vorn::test::layout_of("b y x", 1, 1, 1, 2);
    const auto two = vorn::test::layout_of("n b y x", 2, 1, 1, 2);
    Bytes dst(64);
    const std::string missing = f.dir.file("missing.tif");
    // The width is fixed at 2, so x = 99 asks for columns 99 and 100 of an image whose last column
    // is 99.
    const auto window = [&](const char* path, std::vector<int> bands, int x) {
        return vorn::try_read_window(path, f.header, bands, 0, 1, x, 2, layout, dst.data(), 1);
    };
    // The selection counts images from 1. With two images {1, 3} is out of range, while {2, 1} is
    // valid and reversed.
    const auto stack = [&](const vorn::Header& second, std::vector<int> selection) {
        const char* paths[] = {f.path.c_str(), f.path.c_str()};
        const vorn::Header* headers[] = {&f.header, &second};
        const int bands[] = {1};
        return vorn::try_read_stack(paths, headers, selection, bands, 0, 1, 0, 2, two, dst.data(), 1);
    };
    // The reads run while this array is being initialised, and the loop below only inspects the
    // stored results.
    const struct {
        const char* name;
        std::expected<void, vorn::Error> read;
        Cause cause;
    } cases[] = {
        {"null path", window(nullptr, {1}, 0), Cause::invalid_argument},
        {"no bands", window(f.path.c_str(), {}, 0), Cause::invalid_argument},
        {"band out of range", window(f.path.c_str(), {4}, 0), Cause::out_of_range},
        {"window out of bounds", window(f.path.c_str(), {1}, 99), Cause::out_of_range},
        {"missing file", window(missing.c_str(), {1}, 0), Cause::cannot_open},
        {"a directory", window(f.dir.path().c_str(), {1}, 0), Cause::cannot_open},
        {"images that differ", stack(narrow, {1, 2}), Cause::mismatch},
        {"image out of range", stack(f.header, {1, 3}), Cause::out_of_range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.read);
        EXPECT_EQ(c.read.error().cause, c.cause) << c.read.error().message;
    }
    // Index 4 is the missing file row, so a row added above it means changing this number too.
    EXPECT_EQ(cases[4].read.error().message,
              "could not open: " + missing + ": No such file or directory");
    // The same helper succeeds with matching headers and a valid selection, which shows that the
    // stack failures above come from the changed input and not from the helper.
    EXPECT_TRUE(stack(f.header, {2, 1}));
}

TEST(WindowRead, ReadWindowChecksInOrder) {
    ThreeBandFile f;
    const auto layout = vorn::test::layout_of("b y x", 1, 1, 1, 2);
    Bytes dst(64);
    const auto message = [&](const char* path, std::vector<int> bands, int y, int h, int x, int w) {
        auto r = vorn::read_window(path, f.header, bands, y, h, x, w, layout, dst.data(), 1);
        return r ? std::string("ok") : r.error();
    };
    const char* p = f.path.c_str();
    // Path and band list are both wrong here, and the path is reported, so it is checked first.
    EXPECT_EQ(message(nullptr, {}, 0, 1, 0, 1), "path is null");
    EXPECT_EQ(message(p, {}, 0, 1, 0, 1), "no bands selected");
    // Bands are checked in list order: 5 is reported although the 0 after it is invalid too.
    EXPECT_EQ(message(p, {1, 5, 0}, 0, 1, 0, 1), "band 5 out of range [1, 3]");
    EXPECT_EQ(message(p, {0}, 0, 1, 0, 1), "band 0 out of range [1, 3]");
    EXPECT_EQ(message(p, {-1}, 0, 1, 0, 1), "band -1 out of range [1, 3]");
    // The end is exclusive and may equal the image size: 99 + 2 = 101 passes the width of 100, and
    // in the row case below 69 + 2 = 71 passes the height of 70.
    EXPECT_EQ(message(p, {1}, 0, 1, 99, 2), "requested window out of bounds");
    EXPECT_EQ(message(p, {1}, 0, 1, -1, 1), "requested window out of bounds");
    EXPECT_EQ(message(p, {1}, 69, 2, 0, 1), "requested window out of bounds");
    EXPECT_EQ(message(p, {1}, 0, 0, 0, 1), "requested window out of bounds");
    // Start plus extent does not fit in an int here. A sum taken in that type would overflow, and
    // a wrapped negative end could look as if it were inside the image.
    EXPECT_EQ(message(p, {1}, 2147483647, 1, 2147483647, 1), "requested window out of bounds");
    EXPECT_EQ(message("/nonexistent/x.tif", {1}, 0, 1, 0, 1),
              "could not open: /nonexistent/x.tif: No such file or directory");
    // Column 99 with width 1 ends exactly at 100, so the limit itself is accepted.
    EXPECT_EQ(message(p, {1}, 0, 1, 99, 1), "ok");
}

TEST(WindowReadCApi, DefaultsArgumentChecksAndBufferSize) {
    ThreeBandFile f;
    const auto spec = vorn::test::spec_of(f.blob);
    const char* p = f.path.c_str();
    // Three bands of 2-byte samples over 10 x 20 pixels: 1200 bytes, the exact minimum for the
    // first read.
    const std::size_t need = 3 * 2 * 10 * 20;
    Bytes dst(need);

    // A null band list with count 0 selects all bands in file order, and a null pattern means "b y
    // x"; the comparison below relies on both defaults.
    ASSERT_EQ(vorn_read(p, spec.get(), nullptr, 0, 5, 10, 7, 20, nullptr, 1, dst.data(), need),
              VORN_OK);
    // Success leaves a null message, not an empty string, which is why the run helper below tests
    // the pointer before using it.
    EXPECT_EQ(vorn_last_error(), nullptr);
    const int all[] = {1, 2, 3};
    EXPECT_EQ(dst, vorn::test::expected_window(f.pattern, all, 5, 10, 7, 20,
                                               vorn::test::layout_of("b y x", 1, 3, 10, 20)));

    // One band: "y x b" and "b y x" are the same bytes.
    const int two[] = {2};
    Bytes a(2 * 10 * 20), b(2 * 10 * 20);
    // With a band extent of 1, moving the b axis does not change the position of any sample. The
    // two calls also use different thread counts, so that must not matter either.
    ASSERT_EQ(vorn_read(p, spec.get(), two, 1, 5, 10, 7, 20, "y x b", 2, a.data(), a.size()), VORN_OK);
    ASSERT_EQ(vorn_read(p, spec.get(), two, 1, 5, 10, 7, 20, "b y x", 1, b.data(), b.size()), VORN_OK);
    EXPECT_EQ(a, b);

    struct Case {
        int result;
        std::string message;
    };
    // Takes the message straight after the call, because the error state belongs to the last call
    // made.
    const auto run = [&](auto... args) {
        const int rc = vorn_read(args...);
        const char* m = vorn_last_error();
        return Case{rc, m ? m : ""};
    };
    const auto expect = [](const Case& c, int result, const std::string& message) {
        EXPECT_EQ(c.result, result) << message;
        EXPECT_EQ(c.message, message);
    };
    void* d = dst.data();
    const int five[] = {5};
    // The results are compared as plain numbers: 1 for arguments refused up front, 2 for failures
    // of the read itself and 0 for success.
    expect(run(nullptr, spec.get(), nullptr, 0, 0, 1, 0, 1, nullptr, 1, d, need), 1,
           "vorn_read: null argument");
    expect(run(p, nullptr, nullptr, 0, 0, 1, 0, 1, nullptr, 1, d, need), 1,
           "vorn_read: null argument");
    expect(run(p, spec.get(), nullptr, 0, 0, 1, 0, 1, nullptr, 1, nullptr, need), 1,
           "vorn_read: null argument");
    expect(run(p, spec.get(), nullptr, 2, 0, 1, 0, 1, nullptr, 1, d, need), 1,
           "bands and n_bands must agree (both empty or both set)");
    expect(run(p, spec.get(), five, 0, 0, 1, 0, 1, nullptr, 1, d, need), 1,
           "bands and n_bands must agree (both empty or both set)");
    // A zero height is caught here as an invalid extent with code 1, whereas read_window, which is
    // handed a finished layout, reports the same height as a window out of bounds.
    expect(run(p, spec.get(), nullptr, 0, 0, 0, 0, 1, nullptr, 1, d, need), 1,
           "extents n, b, y, x must be positive");
    expect(run(p, spec.get(), nullptr, 0, 0, 1, 0, 1, "b y", 1, d, need), 1,
           "pattern must contain b, y, x");
    // One byte less than needed, 1199 instead of 1200, is already refused.
    expect(run(p, spec.get(), nullptr, 0, 5, 10, 7, 20, nullptr, 1, d, need - 1), 1,
           "dst buffer too small for the requested read");
    // This window needs 3 * 1000000 * 1000 * 2 = 6000000000 bytes and also lies far outside the
    // image. The buffer error shows that the size is checked before the bounds, and the product
    // must not be cut to 32 bits.
    expect(run(p, spec.get(), nullptr, 0, 0, 1000000, 0, 1000, nullptr, 1, d, need), 1,
           "dst buffer too small for the requested read");
    expect(run(p, spec.get(), five, 1, 0, 1, 0, 1, nullptr, 1, d, need), 2,
           "band 5 out of range [1, 3]");
    expect(run(p, spec.get(), nullptr, 0, 0, 1, 99, 2, nullptr, 1, d, need), 2,
           "requested window out of bounds");
    // The arguments, the band list and the window are all valid here, so the read gets as far as
    // opening the file.
    expect(run("/nonexistent/x.tif", spec.get(), nullptr, 0, 0, 1, 0, 1, nullptr, 1, d, need), 2,
           "could not open: /nonexistent/x.tif: No such file or directory");
    // The last column reads.
    expect(run(p, spec.get(), nullptr, 0, 0, 1, 99, 1, nullptr, 1, d, need), 0, "");
}

TEST(WindowReadCApi, SizeProductOverflowIsRefused) {
    // 16-byte samples over a window of (2^31 - 1) squared: above 2^64 bytes.
    vorn::test::BlobFields fields;
    // A one-pixel image is enough, because the size is worked out from the requested extents and
    // the sample width. The window is out of bounds as well, yet the overflow is what gets
    // reported.
    fields.width = fields.height = 1;
    fields.tile_width = fields.tile_height = 1;
    fields.band_count = 1;
    fields.bits_per_sample = 128;
    fields.sample_format = 6;
    fields.counts.assign(1, 1);
    const auto spec = vorn::test::spec_of(vorn::test::make_blob(fields));
    char dst[16];
    // The product is 2^66 - 2^36 + 16 bytes. No file named "x" is needed, since the request is
    // refused before anything is opened.
    EXPECT_EQ(vorn_read("x", spec.get(), nullptr, 0, 0, 0x7FFFFFFF, 0, 0x7FFFFFFF, nullptr, 1, dst,
                        sizeof dst),
              VORN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorn_last_error(), "requested read size overflows size_t");
}

struct Broken {
    const char* name;
    // A plain function pointer, so the lambdas in the table may not capture; what they need comes
    // in as the path and the header.
    void (*damage)(const std::string& path, const vorn::Header& h);
    const char* reason;  // what follows "vorn: "
    // The table also uses -2, which stands for the last tile and is turned into tile_count - 1
    // where the location text is built.
    int tile;            // the one failing tile, or -1 when several fail
};

// Every thread count gives the same one line on the calling thread: the
// cause of the failing tile with its file, band, tile, offset and size; the
// workers print nothing.
TEST(WindowReadCApi, DamagedFilesFailWithTheTilesCauseAtAnyThreadCount) {
    const Broken cases[] = {
        {"corrupt tile",
         [](const std::string& path, const vorn::Header& h) {
             vorn::test::damage_file(path, h.tile_offsets[4], h.tile_byte_counts[4]);
         },
         "OpenZL decode failed: ", 4},
        {"truncated file",
         [](const std::string& path, const vorn::Header& h) {
             // The cut falls halfway through the last tile, so its start is still in the file but
             // its full byte count is not.
             vorn::test::truncate_file(path, h.tile_offsets.back() + h.tile_byte_counts.back() / 2);
         },
         "short read at ", -2},
        {"replaced after indexing",
         [](const std::string& path, const vorn::Header&) {
             // The new file has 16 x 16 tiles while the spec still describes 32 x 16 ones. The old
             // offsets then point at unrelated bytes, so the table fixes neither a reason nor a
             // tile for this case.
             const auto other = vorn::test::make_pattern(GDT_UInt16, 100, 70, 3, 9);
             vorn::test::write_fixture(path, other, 16, 16);
         },
         "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its file for good, so each starts with a new one. The blob and header
        // are taken before the damage and keep describing the intact file, as an index made
        // earlier would.
        ThreeBandFile f;
        c.damage(f.path, f.header);
        const auto spec = vorn::test::spec_of(f.blob);
        // The whole image is requested so that the damaged tile is certain to be among those read.
        Bytes dst(3 * 2 * 70 * 100);
        // Left empty when several tiles fail; ends_with is true for an empty string, so the
        // location check then passes for any message.
        std::string where;
        if (c.tile != -1) {
            const auto& h = f.header;
            const std::size_t t = c.tile >= 0 ? std::size_t(c.tile) : h.tile_count - 1;
            // Tiles are numbered with the bands of one position next to each other. Tile 4 of a
            // 3-band file is at position 1 and is band 4 % 3 + 1 = 2; with 4 tiles across that is
            // row 0, column 1. The last tile, 59, is at position 19: band 3, row 4, column 3.
            const std::size_t position = t / h.band_count;
            where = " (" + f.path + ", band " + std::to_string(t % h.band_count + 1) +
                    ", tile row " + std::to_string(position / h.tiles_across) + " column " +
                    std::to_string(position % h.tiles_across) + ", offset " +
                    std::to_string(h.tile_offsets[t]) + ", " +
                    std::to_string(h.tile_byte_counts[t]) + " bytes)";
        }
        std::string first;
        // The single-thread run has to come first, since its message is the one later runs are
        // compared with.
        for (const int threads : {1, 8}) {
            SCOPED_TRACE(threads);
            // A new capture for each run, so that text printed at one thread count is not charged
            // to another.
            vorn::test::StderrCapture err;
            ASSERT_EQ(vorn_read(f.path.c_str(), spec.get(), nullptr, 0, 0, 70, 0, 100, nullptr,
                                threads, dst.data(), dst.size()),
                      VORN_ERR_READ);
            const std::string m = vorn_last_error();
            EXPECT_TRUE(m.starts_with(std::string("vorn: ") + c.reason)) << m;
            EXPECT_TRUE(m.ends_with(where)) << m;
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
            EXPECT_EQ(err.text(), "");
            if (c.tile != -1 && threads == 1) first = m;
            // Comparing full messages is possible only with a single failing tile; with several,
            // the one reported may depend on which worker gets there first.
            if (c.tile != -1 && threads != 1) {
                EXPECT_EQ(m, first);
            }
        }
    }
}

// Whatever pool the process had, the read grows it to 1024 workers, no more.
TEST(WindowRead, AThreadCountAbove1024AsksForAPoolOf1024) {
    ThreeBandFile f;
    const int bands[] = {1};
    const auto layout = vorn::test::layout_of("b y x", 1, 1, 70, 100);
    Bytes dst(2 * 70 * 100);
    ASSERT_TRUE(vorn::read_window(f.path.c_str(), f.header, bands, 0, 70, 0, 100, layout,
                                  dst.data(), 5000));
    // Asking for 2 workers does not shrink the pool, so the count seen is the one the read left
    // behind. The pool is shared by the process, and tests that run later in it find these workers
    // too.
    EXPECT_EQ(vorn::shared_pool(2).worker_count(), 1024u);
}

// A spec whose last byte count is far larger than the file: the read fails
// with the short-read message (or, where 4 GiB cannot be had, the scratch
// message) and the earlier tiles read as usual.
TEST(WindowReadCApi, ByteCountBeyondTheFileIsAShortRead) {
    ThreeBandFile f;
    // A copy is changed, so the header in f keeps the true values and the file on disk stays
    // intact.
    Bytes blob = f.blob;
    const std::uint32_t huge = 0xFFFFFF00u;
    // The last four bytes of the blob hold the byte count of the last tile. The copy goes through
    // memcpy because that position need not be aligned for a 32-bit write.
    std::memcpy(blob.data() + blob.size() - 4, &huge, 4);
    const auto spec = vorn::test::spec_of(blob);
    Bytes dst(2 * 70 * 100);
    // The last of the 60 tiles has index 59, and 59 % 3 = 2 makes it band 3; reading another band
    // would never touch the altered count.
    const int band[] = {3};
    ASSERT_EQ(vorn_read(f.path.c_str(), spec.get(), band, 1, 0, 70, 0, 100, nullptr, 1, dst.data(),
                        dst.size()),
              VORN_ERR_READ);
    const std::string m = vorn_last_error();
    EXPECT_TRUE(m.starts_with("vorn: short read at " +
                              std::to_string(f.header.tile_offsets.back()) + ": ") ||
                m.starts_with("vorn: out of memory growing compressed scratch"))
        << m;
    // The first 16 x 32 pixels need only tile 2, the band 3 tile at position 0, whose byte count
    // is unchanged. One bad entry in the index therefore does not spoil reads that avoid it.
    ASSERT_EQ(vorn_read(f.path.c_str(), spec.get(), band, 1, 0, 16, 0, 32, nullptr, 1, dst.data(),
                        dst.size()),
              VORN_OK);
}

}  // namespace
