#include "geo/probe_parser.hpp"

#include "spec/le.hpp"

#include <cstdint>

namespace vorn::geo {

namespace {

constexpr std::uint16_t TAG_GEO_KEY_DIRECTORY = 34735;
constexpr std::uint16_t TAG_GEO_DOUBLE_PARAMS = 34736;
constexpr std::uint16_t TAG_GEO_ASCII_PARAMS = 34737;

constexpr std::uint64_t element_size(std::uint16_t type) {
    switch (type) {
        case 2: return 1;   // ASCII
        case 3: return 2;   // SHORT
        case 12: return 8;  // DOUBLE
        default: return 0;  // anything else yields an empty payload
    }
}

std::vector<std::byte>* field_for(GeoKeys& keys, std::uint16_t tag) {
    switch (tag) {
        case TAG_GEO_KEY_DIRECTORY: return &keys.key_directory;
        case TAG_GEO_DOUBLE_PARAMS: return &keys.double_params;
        case TAG_GEO_ASCII_PARAMS: return &keys.ascii_params;
        default: return nullptr;
    }
}

}  // namespace

std::expected<GeoKeys, std::string> parse_probe(std::span<const std::byte> tiff) {
    // All positions are computed in 64 bits: 32-bit offsets and counts from
    // the file cannot wrap around the length checks.
    const std::uint64_t length = tiff.size();
    const std::byte* p = tiff.data();
    if (length < 8 || le::load<std::uint16_t>(p) != 0x4949 || le::load<std::uint16_t>(p + 2) != 42)
        return std::unexpected("probe is not classic little-endian TIFF");

    const std::uint64_t ifd = le::load<std::uint32_t>(p + 4);
    if (ifd + 2 > length) return std::unexpected("probe IFD out of range");
    const std::uint16_t count = le::load<std::uint16_t>(p + ifd);

    GeoKeys keys;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t e = ifd + 2 + 12 * i;
        if (e + 12 > length) return std::unexpected("probe entry out of range");
        auto* field = field_for(keys, le::load<std::uint16_t>(p + e));
        if (field == nullptr) continue;

        const std::uint64_t size =
            std::uint64_t{le::load<std::uint32_t>(p + e + 4)} *
            element_size(le::load<std::uint16_t>(p + e + 2));
        const std::uint64_t at = size <= 4 ? e + 8 : le::load<std::uint32_t>(p + e + 8);
        if (at + size > length) return std::unexpected("probe tag payload out of range");
        field->assign(p + at, p + at + size);  // a repeated tag: the last one wins
    }
    if (keys.key_directory.empty()) return std::unexpected("probe carried no GeoKeyDirectory");
    return keys;
}

}  // namespace vorn::geo
