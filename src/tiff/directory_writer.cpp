/*
 * Packs directory entries into bytes and plans where each value goes in the file. The entry
 * builders copy their values into a TiffEntry, or only note type and count for values written
 * later. lay_out_head then sorts the entries, places values of more than 8 bytes behind the IFD,
 * and encodes the head. The caller later asks value_at where to write a reserved entry's bytes.
 */
#include "tiff/directory_writer.hpp"

#include "platform/le.hpp"
#include "tiff/directory.hpp"

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {

template <class T>
TiffEntry entry_of(std::uint16_t tag, std::uint16_t type, std::span<const T> values) {
    TiffEntry e{tag, type, values.size(), std::vector<std::byte>(values.size_bytes()), false};
    if (!values.empty()) std::memcpy(e.values.data(), values.data(), values.size_bytes());
    return e;
}

// Rounds up to a multiple of 8: 52 becomes 56, and 56 stays.
constexpr std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

}  // namespace

TiffEntry short_entry(std::uint16_t tag, std::span<const std::uint16_t> values) {
    return entry_of(tag, tiff::type::SHORT, values);
}

TiffEntry long_entry(std::uint16_t tag, std::span<const std::uint32_t> values) {
    return entry_of(tag, tiff::type::LONG, values);
}

TiffEntry double_entry(std::uint16_t tag, std::span<const double> values) {
    return entry_of(tag, tiff::type::DOUBLE, values);
}

TiffEntry ascii_entry(std::uint16_t tag, std::string_view text) {
    TiffEntry e = entry_of(tag, tiff::type::ASCII, std::span(text.data(), text.size()));
    e.values.push_back(std::byte{0});
    ++e.count;
    return e;
}

TiffEntry reserved_entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count) {
    return TiffEntry{tag, type, count, {}, true};
}

// 0 means the tag was not reserved; no value can lie there, since the header does.
std::uint64_t TiffHead::value_at(std::uint16_t tag) const {
    for (const auto& [t, at] : reserved_at)
        if (t == tag) return at;
    return 0;
}

TiffHead lay_out_head(std::vector<TiffEntry> entries) {
    std::ranges::stable_sort(entries, {}, &TiffEntry::tag);
    const std::uint64_t ifd = tiff::HEADER_BYTES;
    // The two extra 8s are the entry count and the next-IFD offset; one entry ends at 16 + 8 + 20
    // + 8 = 52.
    const std::uint64_t ifd_end = ifd + 8 + entries.size() * tiff::ENTRY_BYTES + 8;

    // Values known now go first, the reserved ones after them.
    std::uint64_t cursor = align8(ifd_end);
    // 0 marks a value that stays within its entry.
    std::vector<std::uint64_t> at(entries.size(), 0);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const TiffEntry& e = entries[i];
            const std::uint64_t size = e.count * tiff::type_size(e.type);
            if (e.reserved != (pass == 1) || size <= 8) continue;
            at[i] = cursor;
            cursor = align8(cursor + size);
        }
    }

    TiffHead head;
    // The bytes stop after the last known value, while end also covers the reserved ones, so the
    // caller must fill that gap.
    std::uint64_t known_end = align8(ifd_end);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].reserved && at[i] != 0)
            known_end = std::max(known_end, at[i] + entries[i].values.size());
    head.bytes.assign(known_end, std::byte{0});
    head.end = cursor;

    std::byte* p = head.bytes.data();
    tiff::encode_head(p, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TiffEntry& e = entries[i];
        const std::uint64_t slot = ifd + 8 + i * tiff::ENTRY_BYTES;
        tiff::Entry entry{e.tag, e.type, e.count, {}};
        if (at[i] != 0) {
            le::store(entry.value.data(), at[i]);
            if (!e.reserved && !e.values.empty())
                std::memcpy(p + at[i], e.values.data(), e.values.size());
        } else if (!e.reserved && !e.values.empty()) {
            std::memcpy(entry.value.data(), e.values.data(), e.values.size());
        }
        // A reserved value of at most 8 bytes lives in the entry itself, after tag (2), type (2)
        // and count (8), hence slot + 12.
        if (e.reserved) head.reserved_at.emplace_back(e.tag, at[i] != 0 ? at[i] : slot + 12);
        tiff::encode_entry(entry, p + slot);
    }
    // The next-IFD offset stays 0: one directory.
    return head;
}

}  // namespace vorn
