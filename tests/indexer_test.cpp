// The indexer: every rule of the profile against crafted directories, and
// the writer's files indexed into the very blobs the writer returned.
#include "support/crafted_tiff.hpp"
#include "support/fixtures.hpp"

#include "compat/gdal_compat.hpp"
#include "tiff/format.hpp"

#include <vorn/vorn.hpp>

#include <cpl_vsi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

namespace {

using vorn::test::CraftedTiff;
using vorn::test::conforming_tiff;
namespace tag = vorn::tiff::tag;
namespace type = vorn::tiff::type;

// The refusal messages quote the path they were given, so the expected texts are built from this
// same constant.
constexpr const char* INDEXED = "/vsimem/vorn_indexer_test.tif";

// Writes the bytes to GDAL's in-memory file system, indexes that file and deletes it before
// returning. The result holds its own vector or message, so it outlives the file and the one path
// can serve every case in turn.
std::expected<std::vector<std::byte>, std::string> index_bytes(const std::vector<std::byte>& bytes) {
    const char* path = INDEXED;
    VSILFILE* f = VSIFOpenL(path, "wb");
    EXPECT_NE(f, nullptr);
    VSIFWriteL(bytes.data(), 1, bytes.size(), f);
    VSIFCloseL(f);
    auto blob = vorn::build_blob_from_file(path);
    VSIUnlink(path);
    return blob;
}

// Copies by the view's length rather than up to a terminator, so text with zero bytes inside
// arrives whole.
std::vector<std::byte> text_bytes(std::string_view s) {
    std::vector<std::byte> out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

// 1000 x 1000 pixels in 256 x 256 tiles, 3 bands of UInt16: 48 tiles of
// 100 bytes from offset 1 MiB, which the file does not even contain.
CraftedTiff base() { return conforming_tiff(1000, 1000, 256, 256, 3); }

// Every refusal names the file after the rule; one that a read ends also
// says how many bytes the file holds.
constexpr bool READ_FAILS = true;

// One file and the refusal it must get. The file is a function, so it is built only when its turn
// comes. The message leaves out the trailing part with the path, which the loop adds, and
// read_fails decides whether the file's size belongs in that part.
struct Rejection {
    const char* what;
    std::function<std::vector<std::byte>()> file;
    std::string message;
    bool read_fails = false;
};

// Wraps one change to the conforming file into a builder. Each call starts from a fresh base(), so
// no case sees another's change. The change is held by value because the builder runs after this
// function has returned.
std::function<std::vector<std::byte>()> edit(std::function<void(CraftedTiff&)> change) {
    return [change] {
        CraftedTiff t = base();
        change(t);
        return t.bytes();
    };
}

TEST(Indexer, RejectsEveryFileOutsideTheProfileWithTheFirstRuleItBreaks) {
    // 1 TiB, far beyond the size of the crafted files, so a read from here comes back short. The
    // lambdas that capture it by reference run inside this test, while it is still alive.
    const std::uint64_t past_end = 1ull << 40;
    const Rejection cases[] = {
        {"10 bytes", [] { return std::vector<std::byte>(10); },
         "could not read the 16-byte BigTIFF header", READ_FAILS},
        {"big-endian", edit([](CraftedTiff& t) { t.order[0] = t.order[1] = std::byte{0x4D}; }),
         "vorn requires little-endian TIFF (II); file starts with 0x4D 0x4D"},
        {"png", [] {
             using namespace std::string_view_literals;
             // The sv suffix keeps the length of the literal. Built from a plain char pointer, the
             // view would stop at the first zero byte after the signature.
             return text_bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0"sv);
         },
         "vorn requires little-endian TIFF (II); file starts with 0x89 0x50"},
        {"classic", edit([](CraftedTiff& t) { t.version = 42; }),
         "vorn requires BigTIFF; file is classic TIFF (rewrite with BIGTIFF=YES)"},
        {"version 44", edit([](CraftedTiff& t) { t.version = 44; }),
         "not a TIFF file (bad version word 44)"},
        {"offset size 4", edit([](CraftedTiff& t) { t.offset_size = 4; }),
         "unexpected BigTIFF offset size 4 (expected 8)"},
        {"IFD past the end", edit([&](CraftedTiff& t) { t.first_ifd = past_end; }),
         "could not read the IFD entry count", READ_FAILS},
        {"no entries", edit([](CraftedTiff& t) { t.entry_count = 0; }),
         "implausible IFD entry count 0"},
        {"4097 entries", edit([](CraftedTiff& t) { t.entry_count = 4097; }),
         "implausible IFD entry count 4097"},
        {"huge entry count", edit([](CraftedTiff& t) { t.entry_count = ~0ull; }),
         "implausible IFD entry count 18446744073709551615"},
        {"entries past the end", edit([](CraftedTiff& t) { t.entry_count = 4096; }),
         "could not read the IFD entries", READ_FAILS},
        {"cut after the entries",
         [] {
             auto bytes = base().bytes();
             // Keeps the 16-byte header, the 8-byte entry count, all the 20-byte entries and 4 of
             // the 8 bytes of the next-IFD offset. Every earlier read succeeds and only the last
             // one falls short.
             bytes.resize(16 + 8 + base().entries.size() * 20 + 4);
             return bytes;
         },
         "could not read the next-IFD offset", READ_FAILS},
        {"second IFD before SubIFDs",
         edit([](CraftedTiff& t) {
             // Breaks two rules at once. The expected message is the one about the chained IFD,
             // which pins that check ahead of the one for SubIFDs; the next case has the SubIFDs
             // alone.
             t.next_ifd = 16;
             t.set(tag::SUB_IFDS, type::LONG8, {16});
         }),
         "vorn requires a single IFD; the file chains another one"},
        {"SubIFDs", edit([](CraftedTiff& t) { t.set(tag::SUB_IFDS, type::LONG8, {16}); }),
         "vorn rejects SubIFDs (overviews or masks)"},
        {"width of type 0", edit([](CraftedTiff& t) { t.find(tag::IMAGE_WIDTH)->type = 0; }),
         "tag 256 has an unreadable type or count"},
        {"width of type IFD", edit([](CraftedTiff& t) { t.find(tag::IMAGE_WIDTH)->type = 13; }),
         "tag 256 has an unreadable type or count"},
        {"width of count 0", edit([](CraftedTiff& t) { t.find(tag::IMAGE_WIDTH)->count = 0; }),
         "tag 256 has an unreadable type or count"},
        {"width stored past the end",
         edit([&](CraftedTiff& t) {
             // Three LONG values take 12 bytes, more than the 8 an entry can hold inline, so the
             // entry refers to them by offset. With a single LONG the value would sit in the entry
             // itself and value_offset would not matter.
             t.set(tag::IMAGE_WIDTH, type::LONG, {1000, 0, 0});
             t.find(tag::IMAGE_WIDTH)->value_offset = past_end;
         }),
         "could not read tag 256", READ_FAILS},
        {"tile length unreadable before samples per pixel",
         edit([](CraftedTiff& t) {
             // Both entries are unreadable, and the message must name tag 323 (TileLength), not
             // SamplesPerPixel. This fixes the order in which the indexer reports them.
             t.find(tag::TILE_LENGTH)->type = 14;
             t.find(tag::SAMPLES_PER_PIXEL)->type = 0;
         }),
         "tag 323 has an unreadable type or count"},
        {"no width", edit([](CraftedTiff& t) { t.remove(tag::IMAGE_WIDTH); }),
         "missing or zero image dimensions"},
        {"zero length", edit([](CraftedTiff& t) { t.set(tag::IMAGE_LENGTH, type::LONG, {0}); }),
         "missing or zero image dimensions"},
        {"stripped", edit([](CraftedTiff& t) { t.remove(tag::TILE_WIDTH).remove(tag::TILE_LENGTH); }),
         "file is not tiled (no TileWidth/TileLength)"},
        {"zero bands", edit([](CraftedTiff& t) { t.set(tag::SAMPLES_PER_PIXEL, type::SHORT, {0}); }),
         "invalid samples per pixel 0"},
        {"65536 bands",
         edit([](CraftedTiff& t) { t.set(tag::SAMPLES_PER_PIXEL, type::LONG, {65536}); }),
         "invalid samples per pixel 65536"},
        {"tile width 65536", edit([](CraftedTiff& t) { t.set(tag::TILE_WIDTH, type::LONG, {65536}); }),
         "tile dimension exceeds uint16"},
        {"width 2^32", edit([](CraftedTiff& t) { t.set(tag::IMAGE_WIDTH, type::LONG8, {1ull << 32}); }),
         "image dimension exceeds uint32"},
        {"no compression", edit([](CraftedTiff& t) { t.remove(tag::COMPRESSION); }),
         "vorn requires Compression 60000 (OpenZL); file has 0"},
        {"deflate", edit([](CraftedTiff& t) { t.set(tag::COMPRESSION, type::SHORT, {8}); }),
         "vorn requires Compression 60000 (OpenZL); file has 8"},
        {"compression of type 0", edit([](CraftedTiff& t) { t.find(tag::COMPRESSION)->type = 0; }),
         "tag 259 has an unreadable type or count"},
        {"no planar configuration", edit([](CraftedTiff& t) { t.remove(tag::PLANAR_CONFIGURATION); }),
         "vorn requires PlanarConfiguration 2 (Separate); file has 1"},
        {"predictor 2", edit([](CraftedTiff& t) { t.set(tag::PREDICTOR, type::SHORT, {2}); }),
         "vorn requires Predictor 1; file has 2"},
        {"no BitsPerSample", edit([](CraftedTiff& t) { t.remove(tag::BITS_PER_SAMPLE); }),
         "required tag 258 is missing"},
        {"BitsPerSample of type 15",
         edit([](CraftedTiff& t) { t.find(tag::BITS_PER_SAMPLE)->type = 15; }),
         "tag 258 has an unreadable type"},
        {"BitsPerSample whose size overflows",
         edit([](CraftedTiff& t) {
             // 2^62 values of 8 bytes are 2^65 bytes, which wraps to 0 in 64 bits. The overflow
             // has to be noticed before the product is used as a size, or the array would look
             // empty.
             t.find(tag::BITS_PER_SAMPLE)->type = type::LONG8;
             t.find(tag::BITS_PER_SAMPLE)->count = 1ull << 62;
         }),
         "tag 258 size overflows"},
        {"BitsPerSample claiming 2 TiB",
         edit([](CraftedTiff& t) { t.find(tag::BITS_PER_SAMPLE)->count = 1ull << 40; }),
         "could not read the tag 258 array", READ_FAILS},
        {"BitsPerSample past the end",
         edit([&](CraftedTiff& t) {
             // Three LONG8 values take 24 bytes and so lie outside the entry, which makes
             // value_offset count. The values themselves are valid; only where they are said to
             // lie is wrong.
             t.set(tag::BITS_PER_SAMPLE, type::LONG8, {16, 16, 16});
             t.find(tag::BITS_PER_SAMPLE)->value_offset = past_end;
         }),
         "could not read the tag 258 array", READ_FAILS},
        {"two BitsPerSample for three bands",
         edit([](CraftedTiff& t) { t.set(tag::BITS_PER_SAMPLE, type::SHORT, {16, 16}); }),
         "BitsPerSample count does not match band count"},
        {"mixed BitsPerSample",
         edit([](CraftedTiff& t) { t.set(tag::BITS_PER_SAMPLE, type::SHORT, {8, 8, 16}); }),
         "mixed BitsPerSample is not supported"},
        {"four SampleFormat for three bands",
         edit([](CraftedTiff& t) { t.set(tag::SAMPLE_FORMAT, type::SHORT, {1, 1, 1, 1}); }),
         "SampleFormat count does not match band count"},
        {"mixed SampleFormat",
         edit([](CraftedTiff& t) { t.set(tag::SAMPLE_FORMAT, type::SHORT, {1, 2, 1}); }),
         "mixed SampleFormat is not supported"},
        {"24-bit samples",
         edit([](CraftedTiff& t) { t.set(tag::BITS_PER_SAMPLE, type::SHORT, {24, 24, 24}); }),
         "unsupported (sample_format=1, bits_per_sample=24) pair"},
        {"bits 264 (8 once narrowed)",
         edit([](CraftedTiff& t) { t.set(tag::BITS_PER_SAMPLE, type::SHORT, {264, 264, 264}); }),
         "unsupported (sample_format=1, bits_per_sample=264) pair"},
        {"format 257 (1 once narrowed)",
         edit([](CraftedTiff& t) { t.set(tag::SAMPLE_FORMAT, type::SHORT, {257, 257, 257}); }),
         "unsupported (sample_format=257, bits_per_sample=16) pair"},
        {"8-bit floats",
         edit([](CraftedTiff& t) {
             // Each value is accepted in some other pairing, 8 bits with integers and format 3
             // with 16 bits, so it is the pair that must be checked.
             t.set(tag::BITS_PER_SAMPLE, type::SHORT, {8, 8, 8});
             t.set(tag::SAMPLE_FORMAT, type::SHORT, {3, 3, 3});
         }),
         "unsupported (sample_format=3, bits_per_sample=8) pair"},
        {"grid of (2^32-1)^2 tiles",
         [] {
             // Starts from a one-tile file and changes only the dimensions, so the tile arrays
             // keep their single entry. The expected message therefore also shows that the grid's
             // size is checked before the arrays' lengths. The product, 2^64 - 2^33 + 1, still
             // just fits in 64 bits.
             CraftedTiff t = conforming_tiff(1, 1, 1, 1, 1);
             t.set(tag::IMAGE_WIDTH, type::LONG, {0xFFFFFFFFu});
             t.set(tag::IMAGE_LENGTH, type::LONG, {0xFFFFFFFFu});
             return t.bytes();
         },
         "tile count overflows uint32: 18446744065119617025"},
        {"grid beyond 2^64 tiles",
         [] {
             // With 65535 bands the same grid goes past 2^64. A 64-bit product would wrap, so the
             // exact number in the message needs wider arithmetic.
             CraftedTiff t = conforming_tiff(1, 1, 1, 1, 65535);
             t.set(tag::IMAGE_WIDTH, type::LONG, {0xFFFFFFFFu});
             t.set(tag::IMAGE_LENGTH, type::LONG, {0xFFFFFFFFu});
             return t.bytes();
         },
         "tile count overflows uint32: 1208907372307614101733375"},
        {"no TileOffsets", edit([](CraftedTiff& t) { t.remove(tag::TILE_OFFSETS); }),
         "required tag 324 is missing"},
        {"no TileByteCounts", edit([](CraftedTiff& t) { t.remove(tag::TILE_BYTE_COUNTS); }),
         "required tag 325 is missing"},
        {"TileByteCounts claiming 2^40 entries",
         edit([](CraftedTiff& t) { t.find(tag::TILE_BYTE_COUNTS)->count = 1ull << 40; }),
         "could not read the tag 325 array", READ_FAILS},
        {"TileOffsets of count 0",
         edit([](CraftedTiff& t) {
             // The tag is present but empty. That counts as a wrong length, not as a missing tag,
             // and not as an unreadable count as it does for the width.
             t.find(tag::TILE_OFFSETS)->count = 0;
             t.find(tag::TILE_OFFSETS)->values.clear();
         }),
         "TileOffsets/TileByteCounts length does not match the tile grid"},
        {"47 TileOffsets for 48 tiles",
         edit([](CraftedTiff& t) {
             // The stored bytes shrink along with the count, 8 per LONG8 offset, so the entry
             // stays consistent and the length rule is what refuses it.
             t.find(tag::TILE_OFFSETS)->count = 47;
             t.find(tag::TILE_OFFSETS)->values.resize(47 * 8);
         }),
         "TileOffsets/TileByteCounts length does not match the tile grid"},
        {"band after band", edit([](CraftedTiff& t) { lay_tiles(t, 16, 3, 1 << 20, 100, true); }),
         "tile 1 is not contiguous (expected 1048676, got 1050176); the file is "
         "band-interleaved or has framing between tiles"},
        {"framing between tiles",
         edit([](CraftedTiff& t) {
             // Every tile 4 bytes further on than the one before ends.
             std::vector<std::uint64_t> offsets(48), counts(48, 100);
             // The tag arrays list all 16 tiles of band 0, then band 1, then band 2, hence b * 16
             // + s. In the file the bands of one tile lie together, hence s * 3 + b. Tile 1 in
             // file order is band 1 of grid tile 0: it starts at 4096 + 104 = 4200, where 4096 +
             // 100 = 4196 is expected.
             for (std::uint64_t b = 0; b < 3; ++b)
                 for (std::uint64_t s = 0; s < 16; ++s) offsets[b * 16 + s] = 4096 + (s * 3 + b) * 104;
             t.set(tag::TILE_OFFSETS, type::LONG8, offsets);
         }),
         "tile 1 is not contiguous (expected 4196, got 4200); the file is band-interleaved or "
         "has framing between tiles"},
        {"zero count for band 1 of tile 0",
         edit([](CraftedTiff& t) {
             // Entry 16 of the 8-byte counts is band 1 of the first grid tile, which is tile 1 in
             // file order and so the number in the message.
             std::memset(t.find(tag::TILE_BYTE_COUNTS)->values.data() + 16 * 8, 0, 8);
         }),
         "tile 1 has a zero byte count"},
        {"count of 2^32",
         edit([](CraftedTiff& t) { lay_tiles(t, 16, 3, 1 << 20, 1ull << 32); }),
         "tile 0 byte count 4294967296 exceeds uint32"},
        {"first tile at 4 GiB",
         edit([](CraftedTiff& t) { lay_tiles(t, 16, 3, 1ull << 32, 100); }),
         "first tile offset 4294967296 exceeds uint32 (IFD must precede the tiles)"},
    };
    // A file that is wrongly accepted ends the test, since there is no error to compare, while a
    // wrong message is recorded and the loop goes on.
    for (const Rejection& c : cases) {
        const auto bytes = c.file();
        const auto blob = index_bytes(bytes);
        ASSERT_FALSE(blob.has_value()) << c.what;
        // The size is that of the bytes really written, not one that a count or offset in the file
        // claims.
        const std::string held =
            c.read_fails ? ", which holds " + std::to_string(bytes.size()) + " bytes" : "";
        EXPECT_EQ(blob.error(), c.message + " (in " + INDEXED + held + ")") << c.what;
    }
}

// Indexes the file and parses the blob back, so the tests can look at named fields. ASSERT macros
// cannot be used in a function that returns a value, so a failure is recorded and an empty Header
// is returned for the caller's own checks to fail on.
vorn::Header index_header(const CraftedTiff& t) {
    const auto blob = index_bytes(t.bytes());
    EXPECT_TRUE(blob.has_value()) << blob.error();
    auto h = vorn::parse_blob(blob.value_or(std::vector<std::byte>{}));
    EXPECT_TRUE(h.has_value());
    return h.value_or(vorn::Header{});
}

TEST(Indexer, AcceptsWhatTheProfileAllowsAndReadsNoTileData) {
    // The crafted files end with their directory: their tiles lie 1 MiB on.
    const vorn::Header plain = index_header(base());
    // 1000 / 256 rounds up to 4, so the grid is 4 x 4 tiles, times 3 bands.
    EXPECT_EQ(plain.tile_count, 48u);
    EXPECT_EQ(plain.first_tile_offset, 1u << 20);
    EXPECT_EQ(plain.dtype, GDT_UInt16);
    EXPECT_EQ(plain.tile_byte_counts, std::vector<std::uint32_t>(48, 100));

    CraftedTiff t = base();
    // A file without SampleFormat is taken as format 1, the TIFF default of unsigned integers.
    // Predictor is then written out as 1, the one value the profile accepts.
    t.remove(tag::SAMPLE_FORMAT).remove(tag::PREDICTOR);
    t.set(tag::PREDICTOR, type::SHORT, {1});
    EXPECT_EQ(index_header(t).sample_format, 1);

    t = conforming_tiff(30, 20, 16, 16, 2, 16, 3);
    EXPECT_EQ(index_header(t).dtype, GDT_Float16);

    // Any readable type carries a value: a LONG8 width, a BYTE band count.
    t = base();
    t.set(tag::IMAGE_WIDTH, type::LONG8, {1000});
    t.set(tag::SAMPLES_PER_PIXEL, type::BYTE, {3});
    EXPECT_EQ(index_header(t).width, 1000u);

    // The first entry of a tag wins; unknown tags fill the IFD to its limit.
    t = base();
    // Adds a second Compression entry with the value 8, little-endian, behind the valid one. If
    // the last entry won, the file would be refused as not being OpenZL.
    t.entries.push_back({tag::COMPRESSION, type::SHORT, 1, {std::byte{8}, std::byte{0}}, {}});
    while (t.entries.size() < 4096) t.set(static_cast<std::uint16_t>(40000 + t.entries.size()), 2, {0});
    // 4096 entries is the largest directory accepted; the test above has 4097 refused.
    EXPECT_EQ(index_header(t).band_count, 3u);

    // Per-band counts can be any widths; each must only be below 2^32.
    t = base();
    std::vector<std::uint64_t> counts(48), offsets(48);
    // Walks the tiles in file order, bands innermost, so that each one starts exactly where the
    // one before it ends. The results are stored at the band-by-band positions the tags use.
    for (std::uint64_t s = 0, at = 4096; s < 16; ++s)
        for (std::uint64_t b = 0; b < 3; ++b) {
            // The counts run from 1 to 108 and are all different, so a mix-up of band and tile
            // order would show in the header.
            counts[b * 16 + s] = 1 + s * 7 + b;
            offsets[b * 16 + s] = at;
            at += counts[b * 16 + s];
        }
    // The arrays are stored as LONG and SHORT here, not as the LONG8 offsets of the base file, so
    // the indexer must widen narrower entries correctly.
    t.set(tag::TILE_OFFSETS, type::LONG, offsets);
    t.set(tag::TILE_BYTE_COUNTS, type::SHORT, counts);
    const vorn::Header h = index_header(t);
    // The header lists the counts in file order, at s * 3 + b. Index 1 is s = 0, b = 1, with 1 + 0
    // + 1 = 2 bytes; index 3 is s = 1, b = 0, with 1 + 7 + 0 = 8.
    EXPECT_EQ(h.tile_byte_counts[1], 2u);   // band 1 of tile 0
    EXPECT_EQ(h.tile_byte_counts[3], 8u);   // band 0 of tile 1
    EXPECT_EQ(h.first_tile_offset, 4096u);
}

// The indexer only requires dimensions to fit in uint32, while parse_blob is stricter. A width of
// 2^31, one more than a signed 32-bit int can hold, is indexed without an error and refused when
// the blob is parsed.
TEST(Indexer, PassesWidthsTheBlobCannotCarry) {
    CraftedTiff t = conforming_tiff(0x80000000u, 1, 65535, 1, 1);
    const auto blob = index_bytes(t.bytes());
    ASSERT_TRUE(blob.has_value()) << blob.error();
    const auto h = vorn::parse_blob(*blob);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), vorn::ParseError::bad_dimensions);
}

TEST(Indexer, GivesTheWritersOwnBlobForItsFiles) {
    vorn::test::TempDir dir;
    struct Case {
        GDALDataType type;
        std::uint32_t width, height;
        std::uint16_t bands, tile_width, tile_height;
    };
    // No width or height here is a multiple of its tile's, so every file has partly filled tiles
    // at its right and bottom edges. The cases also cover a single pixel in a large tile, a
    // complex type and more bands than pixels in a row.
    const Case cases[] = {{GDT_Byte, 70, 37, 3, 32, 16},
                          {GDT_Float64, 1, 1, 1, 512, 512},
                          {GDT_CInt16, 33, 65, 2, 16, 64},
                          {GDT_Int8, 9, 5, 70, 4, 3}};
    for (const Case& c : cases) {
        const auto p = vorn::test::make_pattern(c.type, c.width, c.height, c.bands);
        const std::string path = dir.file("w.tif");
        // The blob returned by the writer is the reference for all the comparisons below: the same
        // file indexed from disk, a second write, and that second file indexed from memory.
        const auto written = vorn::test::write_fixture(path, p, c.tile_width, c.tile_height, 2);
        const auto indexed = vorn::build_blob_from_file(path.c_str());
        ASSERT_TRUE(indexed.has_value()) << indexed.error();
        EXPECT_EQ(*indexed, written);

        const std::string mem = "/vsimem/vorn_indexer_written.tif";
        // The last argument is 1 here and 2 above; the blob must not depend on it, nor on where
        // the file lies.
        EXPECT_EQ(vorn::test::write_fixture(mem, p, c.tile_width, c.tile_height, 1), written);
        EXPECT_EQ(vorn::build_blob_from_file(mem.c_str()).value_or(std::vector<std::byte>{}), written);
        // In-memory files last as long as the process, so this one is removed by hand.
        VSIUnlink(mem.c_str());
    }
}

TEST(Indexer, CEntryHandsOutTheBlobOrTheMessage) {
    vorn::test::TempDir dir;
    const std::string path = dir.file("c.tif");
    vorn::test::write_fixture(path, vorn::test::make_pattern(GDT_UInt16, 100, 60, 2), 32, 32);

    void* blob = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(vorn_index_file(path.c_str(), &blob, &size), VORN_OK);
    // 100 x 60 pixels in 32 x 32 tiles make a 4 x 2 grid, with 2 bands 16 tiles. At 4 bytes for
    // each tile's count after 26 fixed bytes, the blob takes 90 bytes.
    EXPECT_EQ(size, 26u + 4u * (4 * 2 * 2));
    EXPECT_EQ(std::memcmp(blob, vorn::build_blob_from_file(path.c_str())->data(), size), 0);
    // The C caller owns the blob and gives it back through vorn_free. The pointer is stale from
    // here on and is set to null before the next check of its value.
    vorn_free(blob);

    EXPECT_EQ(vorn_index_file(path.c_str(), &blob, nullptr), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorn_last_error(), "vorn_index_file: null argument");

    blob = nullptr;
    const std::string missing = dir.file("missing.tif");
    EXPECT_EQ(vorn_index_file(missing.c_str(), &blob, &size), VORN_ERR_INDEX);
    EXPECT_EQ(std::string(vorn_last_error()),
              "could not open: " + missing + ": No such file or directory");
    EXPECT_EQ(blob, nullptr);

    // Messages are cut at 255 characters, long paths included.
    const std::string long_path = "/no/such/" + std::string(400, 'x');
    EXPECT_EQ(vorn_index_file(long_path.c_str(), &blob, &size), VORN_ERR_INDEX);
    // The full text would be 16 + 9 + 400 = 425 characters before any system error text, so the
    // cut falls inside the path and only the first 255 characters remain.
    EXPECT_EQ(std::string(vorn_last_error()), ("could not open: " + long_path).substr(0, 255));

    // The C++ function also answers a null path with an error, and this message carries no path at
    // its end.
    const auto null_path = vorn::build_blob_from_file(nullptr);
    ASSERT_FALSE(null_path.has_value());
    EXPECT_EQ(null_path.error(), "path is null");
}

}  // namespace
