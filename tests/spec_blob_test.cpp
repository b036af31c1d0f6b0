/*
 * Checks how spec blobs are parsed into headers, along with the error texts and the sample type
 * table. Each blob starts from a valid default set of fields, of which a test edits some before
 * they are packed into bytes and parsed. Broken blobs must give one exact error, and some carry
 * two faults to pin down which check comes first. Good blobs are compared with geometry and
 * offsets worked out by hand.
 */
#include "support/blob_builder.hpp"

#include "compat/gdal_compat.hpp"

#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <functional>

using vorn::ParseError;
using vorn::test::BlobFields;
using vorn::test::make_blob;

namespace {

struct RejectCase {
    const char* name;
    // A callable rather than the bytes, so each blob is built only when the loop reaches its case.
    std::function<std::vector<std::byte>()> blob;
    ParseError expected;
};

// Every call starts from fresh defaults, so no edit leaks into another case. The counts do not
// follow an edited width, tile size or band count; an edit that needs another number of them must
// change them itself.
std::vector<std::byte> edited(std::function<void(BlobFields&)> edit) {
    BlobFields f;
    edit(f);
    return make_blob(f);
}

}  // namespace

// The default blob has 26 header bytes and 48 counts of 4 bytes, 218 in all. Cut to 25 it lacks
// part of the header; cut to 26 the header is whole but the counts are gone, hence two different
// errors.
TEST(ParseBlob, RejectsEachMalformedBlobWithItsEarliestReason) {
    const RejectCase cases[] = {
        {"25 bytes", [] { auto b = make_blob({}); b.resize(25); return b; }, ParseError::too_short},
        {"26 bytes, valid fields", [] { auto b = make_blob({}); b.resize(26); return b; },
         ParseError::size_mismatch},
        {"magic and version wrong",
         [] { return edited([](auto& f) { f.magic = 0; f.version = 9; }); }, ParseError::bad_magic},
        {"version 2", [] { return edited([](auto& f) { f.version = 2; }); },
         ParseError::bad_version},
        {"24 bits and zero width",
         [] { return edited([](auto& f) { f.bits_per_sample = 24; f.width = 0; }); },
         ParseError::bad_bits_per_sample},
        {"sample format 4", [] { return edited([](auto& f) { f.sample_format = 4; }); },
         ParseError::bad_sample_format},
        {"128-bit unsigned",
         [] { return edited([](auto& f) { f.bits_per_sample = 128; f.sample_format = 1; }); },
         ParseError::bad_sample_format},
        {"8-bit float",
         [] { return edited([](auto& f) { f.bits_per_sample = 8; f.sample_format = 3; }); },
         ParseError::bad_sample_format},
        {"width 2^31", [] { return edited([](auto& f) { f.width = 0x80000000u; }); },
         ParseError::bad_dimensions},
        {"zero bands", [] { return edited([](auto& f) { f.band_count = 0; }); },
         ParseError::bad_dimensions},
        {"zero tile height", [] { return edited([](auto& f) { f.tile_height = 0; }); },
         ParseError::bad_dimensions},
        {"tile count 2^64",
         [] {
             // 2^30 x 2^30 one-pixel tiles in 16 bands make 2^60 * 2^4 = 2^64, which wraps to 0 in
             // 64 bits. Without counts the blob has just the size that a wrapped count of 0 would
             // call for, so the size check could not stand in for the overflow check.
             return edited([](auto& f) {
                 f.width = f.height = 1u << 30;
                 f.tile_width = f.tile_height = 1;
                 f.band_count = 16;
                 f.counts.clear();
             });
         },
         ParseError::tile_count_overflow},
        {"one trailing byte", [] { auto b = make_blob({}); b.push_back(std::byte{0}); return b; },
         ParseError::size_mismatch},
        {"zero count at tile 5, later zeros too",
         [] { return edited([](auto& f) { f.counts[5] = 0; f.counts[7] = 0; }); },
         ParseError::zero_byte_count},
    };
    for (const auto& c : cases) {
        const auto blob = c.blob();
        const auto parsed = vorn::parse_blob(blob);
        // Has to be fatal, since error() may only be read when there is no value.
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error(), c.expected) << c.name;
    }
}

TEST(ParseBlob, ExpandsGeometryAndOffsets) {
    BlobFields f;
    f.counts.assign(48, 7);
    f.counts[0] = 10;
    f.counts[1] = 20;
    f.counts[2] = 30;
    const auto h = vorn::parse_blob(make_blob(f));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->tiles_across, 4u);
    EXPECT_EQ(h->tiles_down, 4u);
    EXPECT_EQ(h->tile_count, 48u);
    EXPECT_EQ(h->bytes_per_sample, 2u);
    EXPECT_EQ(h->tile_bytes, 256u * 256u * 2u);
    EXPECT_EQ(h->dtype, GDT_UInt16);
    // Offsets are the running sum of the counts from first_tile_offset: 16, 16 + 10 = 26, 26 + 20
    // = 46, 46 + 30 = 76.
    EXPECT_EQ(h->tile_offsets[0], 16u);
    EXPECT_EQ(h->tile_offsets[1], 26u);
    EXPECT_EQ(h->tile_offsets[2], 46u);
    EXPECT_EQ(h->tile_offsets[3], 76u);
    EXPECT_EQ(h->tile_byte_counts.size(), 48u);
}

TEST(ParseBlob, AcceptsTheWidestCorners) {
    BlobFields complex128;
    complex128.bits_per_sample = 128;
    complex128.sample_format = 6;
    const auto c = vorn::parse_blob(make_blob(complex128));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->dtype, GDT_CFloat64);
    EXPECT_EQ(c->bytes_per_sample, 16u);

    BlobFields wide;  // 2^31 - 1 columns of 1-pixel tiles, one row, one band
    wide.width = 0x7FFFFFFFu;
    wide.height = 1;
    wide.tile_width = 1;
    wide.tile_height = 1;
    wide.band_count = 1;
    wide.counts.clear();
    // A matching blob would need nearly 8 GiB of counts, so they are left out and the size error
    // serves as proof that the width was accepted.
    const auto w = vorn::parse_blob(make_blob(wide));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), ParseError::size_mismatch);  // passed the dimension check
}

TEST(Describe, NamesEveryReasonAndUnknownValues) {
    EXPECT_EQ(vorn::describe(ParseError::too_short), "blob shorter than header");
    EXPECT_EQ(vorn::describe(ParseError::tile_bytes_overflow), "tile byte size overflows size_t");
    EXPECT_EQ(vorn::describe(ParseError::offset_overflow), "reconstructed offsets overflow");
    // 11 and -1 lie outside the named reasons on either side, so the lookup must cope with both
    // ends.
    EXPECT_EQ(vorn::describe(static_cast<ParseError>(11)), "unknown parse error");
    EXPECT_EQ(vorn::describe(static_cast<ParseError>(-1)), "unknown parse error");
}

TEST(InferGdalType, MapsTheTableAndNothingElse) {
    struct Row { int bits, format; GDALDataType type; };
    const Row rows[] = {
        {8, 1, GDT_Byte}, {16, 1, GDT_UInt16}, {32, 1, GDT_UInt32}, {64, 1, GDT_UInt64},
        {8, 2, GDT_Int8}, {16, 2, GDT_Int16}, {32, 2, GDT_Int32}, {64, 2, GDT_Int64},
        {16, 3, GDT_Float16}, {32, 3, GDT_Float32}, {64, 3, GDT_Float64},
        {32, 5, GDT_CInt16}, {64, 5, GDT_CInt32},
        {32, 6, GDT_CFloat16}, {64, 6, GDT_CFloat32}, {128, 6, GDT_CFloat64},
        {128, 1, GDT_Unknown}, {8, 3, GDT_Unknown}, {8, 5, GDT_Unknown}, {24, 1, GDT_Unknown},
        {16, 0, GDT_Unknown}, {16, 4, GDT_Unknown}, {16, 7, GDT_Unknown}, {16, 255, GDT_Unknown},
    };
    for (const auto& r : rows)
        EXPECT_EQ(vorn::infer_gdal_type(r.bits, r.format), r.type) << r.bits << "/" << r.format;
}

