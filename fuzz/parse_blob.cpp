// parse_blob on arbitrary bytes: a Header or a ParseError, and a parsed
// Header always keeps its invariants.
#include <vorn/vorn.hpp>

#include <cstdlib>

// Turns a broken parser promise into an abort the fuzzer reports: a rejected blob must have a
// specific error text, an accepted one must pass each check on its fields and tables.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = vorn::parse_blob({reinterpret_cast<const std::byte*>(data), size});
    if (!parsed) {
        if (vorn::describe(parsed.error()) == "unknown parse error") std::abort();
        return 0;
    }
    const vorn::Header& h = *parsed;
    if (h.width == 0 || h.height == 0 || h.tile_width == 0 || h.tile_height == 0 ||
        h.band_count == 0 || h.dtype == GDT_Unknown)
        std::abort();
    if (h.tile_byte_counts.size() != h.tile_count || h.tile_offsets.size() != h.tile_count)
        std::abort();
    // No spare or missing bytes are accepted: 3 tiles mean exactly 26 + 12 = 38.
    if (size != 26 + 4 * std::size_t{h.tile_count}) std::abort();
    // Tiles lie back to back: offset 100 with 40 bytes puts the next at 140.
    for (std::uint32_t t = 0; t + 1 < h.tile_count; ++t)
        if (h.tile_byte_counts[t] == 0 ||
            h.tile_offsets[t + 1] != h.tile_offsets[t] + h.tile_byte_counts[t])
            std::abort();
    return 0;
}
