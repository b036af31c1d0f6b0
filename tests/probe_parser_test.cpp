// The probe parser's bounds checks, on hand-made classic TIFF bytes.
#include "geo/probe_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Four fields in the order and widths of a classic TIFF directory entry, 2 + 2 + 4 + 4 = 12 bytes.
// A payload of at most four bytes sits in `value` itself; a longer one sits elsewhere and `value`
// is its offset from the start of the file.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // inline bytes or an offset
};

// "II", 42, the IFD right after the header, then the entries and `tail`.
std::vector<std::byte> make_tiff(const std::vector<Entry>& entries,
                                 const std::vector<std::uint8_t>& tail = {}) {
    std::vector<std::byte> b;
    // Appends the raw bytes of its argument in host order, which matches the "II" mark on a
    // little-endian host. The argument's type sets the width written, so the constants below are
    // spelled with explicit types: a plain 42 would take four bytes and shift all that follows.
    auto put = [&](auto v) {
        const auto at = b.size();
        b.resize(at + sizeof v);
        std::memcpy(b.data() + at, &v, sizeof v);
    };
    put(std::uint16_t{0x4949});
    put(std::uint16_t{42});
    put(std::uint32_t{8});
    put(static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        put(e.tag);
        put(e.type);
        put(e.count);
        put(e.value);
    }
    put(std::uint32_t{0});  // no next IFD
    for (auto v : tail) b.push_back(std::byte{v});
    return b;
}

// Where `tail` starts in make_tiff's output.
std::uint32_t tail_offset(std::size_t entries) {
    // Header, entry count, 12 bytes per entry, next-IFD offset: 38 for two entries, 62 for four.
    // It has to follow make_tiff's layout, and the argument has to equal the number of entries
    // passed there.
    return static_cast<std::uint32_t>(8 + 2 + 12 * entries + 4);
}

std::string bytes_text(const std::vector<std::byte>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Little-endian, the value is the bytes 01 00 02 00. Two SHORTs fill the four inline bytes
// exactly, so this entry needs no tail and gives the cases below a valid key directory; what they
// trip over is then the other part of the file.
const Entry KEYS_INLINE{34735, 3, 2, 0x00020001};  // two SHORTs: 1, 2

// Folds success into the text "ok", so a malformed file that gets accepted shows up as a plain
// string mismatch in the table below.
std::string error_of(const std::vector<std::byte>& tiff) {
    auto r = vorn::geo::parse_probe(tiff);
    return r ? "ok" : r.error();
}

}  // namespace

TEST(ProbeParser, RejectsEachMalformedLayout) {
    auto not_tiff = make_tiff({KEYS_INLINE});
    auto big_endian = not_tiff;
    big_endian[0] = big_endian[1] = std::byte{'M'};
    auto bigtiff = not_tiff;
    bigtiff[2] = std::byte{43};
    auto ifd_past_end = not_tiff;
    // Byte 4 is the low byte of the IFD offset. The file has 8 + 2 + 12 + 4 = 26 bytes, so the
    // offset becomes 25 and one byte is left where the two-byte entry count should be. The size
    // fits in a single byte, so the upper offset bytes can stay zero.
    ifd_past_end[4] = std::byte(ifd_past_end.size() - 1);
    auto ifd_huge = not_tiff;  // 0xFFFFFFFF + 2 must not wrap
    std::memset(ifd_huge.data() + 4, 0xFF, 4);
    auto count_past_end = make_tiff({KEYS_INLINE});
    count_past_end[8] = std::byte{3};  // claims three entries, holds one
    // Leaves 34 bytes, room for two whole entries. The second one is the zeroed next-IFD field
    // plus eight zero bytes added by resize, so the walk runs out of bytes at the third.
    count_past_end.resize(8 + 2 + 12 * 2);

    const std::uint32_t past = tail_offset(2) + 100;
    // The payload cases sit close to the limits. Nine bytes at offset 38 end at 47 in a file of
    // 46. In 32-bit arithmetic 0xFFFFFFF0 + 4 * 8 would wrap to 16, and 0x20000001 * 8 would wrap
    // to 8, both of which would look like ranges inside the file.
    const struct {
        const char* name;
        std::vector<std::byte> tiff;
        const char* message;
    } cases[] = {
        {"seven bytes", std::vector<std::byte>(7, std::byte{0x49}),
         "probe is not classic little-endian TIFF"},
        {"big-endian", big_endian, "probe is not classic little-endian TIFF"},
        {"BigTIFF", bigtiff, "probe is not classic little-endian TIFF"},
        {"IFD at the last byte", ifd_past_end, "probe IFD out of range"},
        {"IFD offset 0xFFFFFFFF", ifd_huge, "probe IFD out of range"},
        {"entry count past the end", count_past_end, "probe entry out of range"},
        {"ascii offset past the end", make_tiff({KEYS_INLINE, {34737, 2, 8, past}}),
         "probe tag payload out of range"},
        {"payload ends one byte late",
         make_tiff({KEYS_INLINE, {34737, 2, 9, tail_offset(2)}}, std::vector<std::uint8_t>(8, 'a')),
         "probe tag payload out of range"},
        {"offset near 4 GiB must not wrap",
         make_tiff({KEYS_INLINE, {34736, 12, 4, 0xFFFFFFF0u}}), "probe tag payload out of range"},
        {"count times 8 beyond 32 bits", make_tiff({KEYS_INLINE, {34736, 12, 0x20000001u, 8}}),
         "probe tag payload out of range"},
        {"no key directory", make_tiff({{34737, 2, 4, 0x00636261}}),
         "probe carried no GeoKeyDirectory"},
        {"key directory of an unknown type", make_tiff({{34735, 4, 2, 0}}),
         "probe carried no GeoKeyDirectory"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.tiff), c.message) << c.name;
}

TEST(ProbeParser, ReadsInlineAndOffsetPayloads) {
    // Two doubles after the IFD, an ASCII payload of four bytes inside its entry.
    std::vector<std::uint8_t> tail(16);
    const double d[2] = {6378137.0, 298.257223563};
    std::memcpy(tail.data(), d, sizeof d);
    // The doubles start at tail_offset(4) = 62 and end at 78, the exact size of the file, so a
    // payload that touches the end must still be accepted.
    auto tiff = make_tiff({{256, 4, 1, 1},  // ImageWidth: skipped
                           KEYS_INLINE,
                           {34736, 12, 2, tail_offset(4)},
                           {34737, 2, 4, 0x00636261}},  // "abc\0"
                          tail);
    auto r = vorn::geo::parse_probe(tiff);
    ASSERT_TRUE(r) << r.error();
    // The SHORTs come back as undecoded bytes in file order.
    EXPECT_EQ(r->key_directory,
              (std::vector<std::byte>{std::byte{1}, std::byte{0}, std::byte{2}, std::byte{0}}));
    // Fatal on a wrong size, since the memcmp below reads 16 bytes.
    ASSERT_EQ(r->double_params.size(), 16u);
    EXPECT_EQ(std::memcmp(r->double_params.data(), d, 16), 0);
    // The explicit length keeps the terminating NUL in the comparison: the parser returns `count`
    // bytes and does not trim them.
    EXPECT_EQ(bytes_text(r->ascii_params), std::string("abc\0", 4));
}

TEST(ProbeParser, LastRepeatedTagWinsAndUnknownTypesGiveEmptyPayloads) {
    // Inline text reads from the low byte up: 0x0078 is "x" and NUL, 0x00797a is "z", "y" and NUL.
    // The result must be the second text alone, neither the first nor the two joined. The FLOAT
    // entry must not fail the parse either.
    auto r = vorn::geo::parse_probe(make_tiff({{34737, 2, 2, 0x0078},
                                               KEYS_INLINE,
                                               {34737, 2, 3, 0x00797a},
                                               {34736, 11, 1, 0}}));  // FLOAT: not a key type
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bytes_text(r->ascii_params), std::string("zy\0", 3));
    EXPECT_TRUE(r->double_params.empty());
}
