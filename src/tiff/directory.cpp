/*
 * Translates TIFF headers and directories between raw bytes and structs, with classic and BigTIFF
 * entries sharing one Entry form. The directory readers, whether they work on a file or on bytes
 * in memory, pass their raw entries through decode_entries. File reads fail unless the whole
 * directory can be read, while the in-memory readers keep the entries that fit. An entry's value
 * field stays undecoded, since it holds either the values themselves or their offset, depending on
 * their total size.
 */
#include "tiff/directory.hpp"

#include "platform/le.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vorn::tiff {

std::uint64_t Entry::offset() const { return le::load<std::uint64_t>(value.data()); }

// Null for an unknown type, whose unit is 0, and for a size past 64 bits: 2^61 values of 8 bytes
// make 2^64.
std::optional<std::uint64_t> Entry::byte_size() const {
    const std::uint64_t unit = type_size(type);
    std::uint64_t size = 0;
    if (unit == 0 || __builtin_mul_overflow(count, unit, &size)) return std::nullopt;
    return size;
}

std::vector<Entry> decode_entries(std::span<const std::byte> raw, Layout layout) {
    const std::uint64_t step = entry_bytes(layout);
    // The division drops a partial entry at the end: 50 bytes of 20-byte entries give 2.
    std::vector<Entry> out(raw.size() / step);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::byte* e = raw.data() + i * step;
        out[i].tag = le::load<std::uint16_t>(e);
        out[i].type = le::load<std::uint16_t>(e + 2);
        if (layout == Layout::big) {
            out[i].count = le::load<std::uint64_t>(e + 4);
            std::memcpy(out[i].value.data(), e + 12, 8);
        } else {
            out[i].count = le::load<std::uint32_t>(e + 4);
            // Fills just the first half of the value field. offset() loads all eight bytes, so the
            // other four must stay zero for a classic offset to read correctly.
            std::memcpy(out[i].value.data(), e + 8, 4);
        }
    }
    return out;
}

// The slot must have 20 bytes: tag 2, type 2, count 8, value 8. This is the BigTIFF form only.
void encode_entry(const Entry& entry, std::byte* slot) {
    le::store(slot, entry.tag);
    le::store(slot + 2, entry.type);
    le::store(slot + 4, entry.count);
    std::memcpy(slot + 12, entry.value.data(), 8);
}

// Writes 24 bytes, the 16-byte header and the entry count. The first-directory offset points right
// behind the header, so the entries must follow at p + 24.
void encode_head(std::byte* p, std::uint64_t entry_count) {
    le::store(p, BYTE_ORDER_II);
    le::store(p + 2, VERSION_BIG);
    le::store(p + 4, OFFSET_SIZE);
    le::store(p + 6, std::uint16_t{0});
    le::store(p + 8, HEADER_BYTES);
    le::store(p + HEADER_BYTES, entry_count);
}

bool BigHeader::little_endian_big() const {
    return byte_order[0] == std::byte{0x49} && byte_order[1] == std::byte{0x49} &&
           version == VERSION_BIG && offset_size == OFFSET_SIZE;
}

std::optional<BigHeader> read_big_header(std::span<const std::byte> bytes) {
    // Only the length is judged here; callers must check the byte order and version before they
    // trust the other fields.
    if (bytes.size() < HEADER_BYTES) return std::nullopt;
    const std::byte* head = bytes.data();
    BigHeader h;
    h.byte_order[0] = head[0];
    h.byte_order[1] = head[1];
    h.version = le::load<std::uint16_t>(head + 2);
    h.offset_size = le::load<std::uint16_t>(head + 4);
    h.reserved = le::load<std::uint16_t>(head + 6);
    h.first_directory = le::load<std::uint64_t>(head + 8);
    return h;
}

std::optional<BigHeader> read_big_header(const FileHandle& file) {
    std::byte head[HEADER_BYTES];
    if (!file.read_exact(0, head, sizeof head)) return std::nullopt;
    return read_big_header(head);
}

std::vector<Entry> big_entries_within(std::span<const std::byte> bytes, std::uint64_t offset) {
    // The size test comes first because size - 8 would wrap for a shorter span. Comparing offset
    // with that difference avoids offset + 8, which could wrap for an offset near 2^64.
    if (bytes.size() < 8 || offset > bytes.size() - 8) return {};
    const std::uint64_t count = le::load<std::uint64_t>(bytes.data() + offset);
    // In 100 bytes with the directory at 16, 76 bytes remain after the count and hold 3 entries,
    // so a claimed count of 50 yields 3.
    const std::uint64_t fit = (bytes.size() - offset - 8) / ENTRY_BYTES;
    return decode_entries(bytes.subspan(offset + 8, std::min(count, fit) * ENTRY_BYTES),
                          Layout::big);
}

std::expected<std::vector<Entry>, DirectoryError> read_big_directory(const FileHandle& file,
                                                                     std::uint64_t offset,
                                                                     std::uint64_t max_entries) {
    std::uint64_t count = 0;
    if (!file.read_exact(offset, &count, 8))
        return std::unexpected(DirectoryError{DirectoryFault::count_unreadable});
    // Must come before the multiplication below, which a huge count could overflow. The count
    // travels in the error so that the caller can print it.
    if (count < 1 || count > max_entries)
        return std::unexpected(DirectoryError{DirectoryFault::count_implausible, count});
    std::vector<std::byte> raw;
    try {
        raw.resize(count * ENTRY_BYTES);  // max_entries keeps this small
    } catch (const std::bad_alloc&) {
        return std::unexpected(DirectoryError{DirectoryFault::out_of_memory, count});
    }
    if (!file.read_exact(offset + 8, raw.data(), raw.size()))
        return std::unexpected(DirectoryError{DirectoryFault::entries_unreadable, count});
    return decode_entries(raw, Layout::big);
}

std::optional<std::uint64_t> read_next_directory(const FileHandle& file, std::uint64_t offset,
                                                 std::uint64_t count) {
    std::uint64_t next = 0;
    // The count must be the full one stored in the directory, or the read lands inside the
    // entries. A directory at 16 with 10 entries has this field at 16 + 8 + 200 = 224.
    if (!file.read_exact(offset + 8 + count * ENTRY_BYTES, &next, 8)) return std::nullopt;
    return next;
}

std::expected<ClassicDirectory, SpanFault> read_classic_directory(std::span<const std::byte> tiff) {
    // All positions are computed in 64 bits: 32-bit offsets and counts from
    // the bytes cannot wrap around the length checks.
    const std::uint64_t length = tiff.size();
    const std::byte* p = tiff.data();
    // The length test stands first so that the loads after it do not run past a short span.
    if (length < CLASSIC_HEADER_BYTES || le::load<std::uint16_t>(p) != BYTE_ORDER_II ||
        le::load<std::uint16_t>(p + 2) != VERSION_CLASSIC)
        return std::unexpected(SpanFault::not_classic);
    const std::uint64_t ifd = le::load<std::uint32_t>(p + 4);
    if (ifd + 2 > length) return std::unexpected(SpanFault::directory_out_of_range);
    const std::uint64_t count = le::load<std::uint16_t>(p + ifd);
    const std::uint64_t fit = (length - ifd - 2) / CLASSIC_ENTRY_BYTES;
    ClassicDirectory out;
    // A directory cut off by the end of the bytes is flagged, not refused. With 100 bytes and the
    // directory at 8, 90 / 12 = 7 entries fit, so a count of 10 returns 7 and sets the flag.
    out.truncated = count > fit;
    out.entries = decode_entries(tiff.subspan(ifd + 2, std::min(count, fit) * CLASSIC_ENTRY_BYTES),
                                 Layout::classic);
    return out;
}

std::optional<std::span<const std::byte>> classic_values(std::span<const std::byte> tiff,
                                                         const Entry& entry) {
    // A 32-bit count times at most 8 bytes cannot pass 2^64.
    const std::uint64_t size = entry.count * type_size(entry.type);
    // Values of up to 4 bytes sit in the entry itself, so this span points into entry, which must
    // outlive it; larger ones point into tiff. Two 16-bit values are inline, three are not. An
    // unknown type has size 0 and gives an empty span, not null.
    if (size <= inline_bytes(Layout::classic)) return std::span(entry.value.data(), size);
    const std::uint64_t at = entry.offset();
    if (at + size > tiff.size()) return std::nullopt;
    return tiff.subspan(at, size);
}

}  // namespace vorn::tiff
