/*
 * Builds small BigTIFF files in memory, entry by entry, so that tests can produce both well-formed
 * and deliberately broken ones. Entries are gathered by tag in a list, and bytes() then turns the
 * list into a header, one directory and the values that do not fit in it. Optional overrides
 * replace single stored numbers without moving anything else. Tile offsets and counts are only
 * written as numbers; no tile data is produced.
 */
#include "support/crafted_tiff.hpp"

#include "platform/le.hpp"
#include "tiff/format.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::test {

// The pointer goes into entries, so adding or removing an entry may invalidate it.
CraftedEntry* CraftedTiff::find(std::uint16_t tag) {
    const auto it = std::ranges::find(entries, tag, &CraftedEntry::tag);
    return it == entries.end() ? nullptr : &*it;
}

CraftedTiff& CraftedTiff::set(std::uint16_t tag, std::uint16_t type,
                              const std::vector<std::uint64_t>& values) {
    // A type without a known size gets one byte per value, so entries of unknown types can be
    // built too.
    const std::uint64_t size = tiff::type_size(type) != 0 ? tiff::type_size(type) : 1;
    CraftedEntry e{tag, type, values.size(), std::vector<std::byte>(values.size() * size), {}};
    // Keeps the low bytes of each value, which relies on a little-endian host: 0x12345 stored as a
    // 2-byte type becomes 0x2345.
    for (std::size_t i = 0; i < values.size(); ++i)
        std::memcpy(e.values.data() + i * size, &values[i], static_cast<std::size_t>(size));
    // A replaced entry keeps its place and a new one goes to the end; bytes() writes them in that
    // order.
    if (CraftedEntry* old = find(tag))
        *old = std::move(e);
    else
        entries.push_back(std::move(e));
    return *this;
}

CraftedTiff& CraftedTiff::remove(std::uint16_t tag) {
    std::erase_if(entries, [tag](const CraftedEntry& e) { return e.tag == tag; });
    return *this;
}

std::vector<std::byte> CraftedTiff::bytes() const {
    const std::uint64_t ifd = 16;
    // 16 header bytes, an 8-byte entry count, 20 bytes per entry and 8 for the next directory.
    // With 11 entries that is 252, where the first outside value would start.
    std::vector<std::byte> out(ifd + 8 + entries.size() * 20 + 8);
    std::byte* p = out.data();
    p[0] = order[0];
    p[1] = order[1];
    le::store(p + 2, version);
    le::store(p + 4, offset_size);
    le::store(p + 8, first_ifd.value_or(ifd));
    // An override changes only the stated number; the slots written still follow entries.
    le::store(p + ifd, entry_count.value_or(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CraftedEntry& e = entries[i];
        const std::size_t slot = ifd + 8 + i * 20;
        le::store(out.data() + slot, e.tag);
        le::store(out.data() + slot + 2, e.type);
        le::store(out.data() + slot + 4, e.count);
        // Up to 8 bytes sit in the slot itself: three 2-byte values do, five do not. An overridden
        // offset forces the outside form even for short values.
        if (e.values.size() <= 8 && !e.value_offset) {
            std::memcpy(out.data() + slot + 12, e.values.data(), e.values.size());
            continue;
        }
        const std::uint64_t at = out.size();
        le::store(out.data() + slot + 12, e.value_offset.value_or(at));
        // With an overridden offset the values are left out, so the entry points wherever the test
        // chose. The insert may move the buffer, which is why out.data() is fetched anew for each
        // store.
        if (!e.value_offset) out.insert(out.end(), e.values.begin(), e.values.end());
    }
    le::store(out.data() + ifd + 8 + entries.size() * 20, next_ifd);
    return out;
}

void lay_tiles(CraftedTiff& t, std::uint64_t per_band, std::uint16_t bands,
               std::uint64_t first_offset, std::uint64_t tile_bytes, bool band_major) {
    std::vector<std::uint64_t> offsets(per_band * bands), counts(per_band * bands, tile_bytes);
    for (std::uint64_t b = 0; b < bands; ++b)
        for (std::uint64_t s = 0; s < per_band; ++s) {
            // The arrays are always indexed band by band; only the place in the file changes. With
            // 4 tiles per band and 3 bands, tile 2 of band 1 is entry 6 and lies at place 6 when
            // band_major, else at 2 * 3 + 1 = 7.
            const std::uint64_t order = band_major ? b * per_band + s : s * bands + b;
            offsets[b * per_band + s] = first_offset + order * tile_bytes;
        }
    t.set(tiff::tag::TILE_OFFSETS, tiff::type::LONG8, offsets);
    t.set(tiff::tag::TILE_BYTE_COUNTS, tiff::type::LONG8, counts);
}

CraftedTiff conforming_tiff(std::uint32_t width, std::uint32_t height, std::uint32_t tile_width,
                            std::uint32_t tile_height, std::uint16_t bands, std::uint16_t bits,
                            std::uint16_t format, std::uint64_t first_offset,
                            std::uint64_t tile_bytes) {
    using namespace tiff;
    CraftedTiff t;
    t.set(tag::IMAGE_WIDTH, type::LONG, {width});
    t.set(tag::IMAGE_LENGTH, type::LONG, {height});
    t.set(tag::BITS_PER_SAMPLE, type::SHORT, std::vector<std::uint64_t>(bands, bits));
    t.set(tag::COMPRESSION, type::SHORT, {COMPRESSION_OPENZL});
    t.set(tag::SAMPLES_PER_PIXEL, type::SHORT, {bands});
    t.set(tag::PLANAR_CONFIGURATION, type::SHORT, {PLANAR_SEPARATE});
    t.set(tag::TILE_WIDTH, type::LONG, {tile_width});
    t.set(tag::TILE_LENGTH, type::LONG, {tile_height});
    t.set(tag::SAMPLE_FORMAT, type::SHORT, std::vector<std::uint64_t>(bands, format));
    // Rounds up, so partly filled edge tiles count: 1000 pixels in tiles of 256 give 4. Widening
    // to 64 bits first keeps widths near 2^32 from wrapping in the sum.
    const std::uint64_t per_band = ((std::uint64_t{width} + tile_width - 1) / tile_width) *
                                   ((std::uint64_t{height} + tile_height - 1) / tile_height);
    lay_tiles(t, per_band, bands, first_offset, tile_bytes);
    return t;
}

}  // namespace vorn::test
