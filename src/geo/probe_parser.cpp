#include "geo/probe_parser.hpp"

#include "spec/le.hpp"
#include "spec/tiff_format.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn::geo {

namespace {

constexpr std::uint16_t GEO_KEY_TAGS[] = {tiff::tag::GEO_KEY_DIRECTORY,
                                          tiff::tag::GEO_DOUBLE_PARAMS,
                                          tiff::tag::GEO_ASCII_PARAMS};

// The types GDAL writes the key tags in; any other yields an empty payload.
bool key_type(std::uint16_t type) {
    return type == tiff::type::ASCII || type == tiff::type::SHORT || type == tiff::type::DOUBLE;
}

std::vector<std::byte>* field_for(GeoKeys& keys, std::uint16_t tag) {
    switch (tag) {
        case tiff::tag::GEO_KEY_DIRECTORY: return &keys.key_directory;
        case tiff::tag::GEO_DOUBLE_PARAMS: return &keys.double_params;
        default: return &keys.ascii_params;
    }
}

}  // namespace

std::expected<std::vector<ProbeTag>, std::string> read_probe_tags(
    std::span<const std::byte> tiff, std::span<const std::uint16_t> wanted) {
    // All positions are computed in 64 bits: 32-bit offsets and counts from
    // the file cannot wrap around the length checks.
    const std::uint64_t length = tiff.size();
    const std::byte* p = tiff.data();
    if (length < 8 || le::load<std::uint16_t>(p) != tiff::BYTE_ORDER_II ||
        le::load<std::uint16_t>(p + 2) != tiff::VERSION_CLASSIC)
        return std::unexpected("probe is not classic little-endian TIFF");

    const std::uint64_t ifd = le::load<std::uint32_t>(p + 4);
    if (ifd + 2 > length) return std::unexpected("probe IFD out of range");
    const std::uint16_t count = le::load<std::uint16_t>(p + ifd);

    std::vector<ProbeTag> tags;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t e = ifd + 2 + 12 * i;
        if (e + 12 > length) return std::unexpected("probe entry out of range");
        ProbeTag t;
        t.tag = le::load<std::uint16_t>(p + e);
        if (std::ranges::find(wanted, t.tag) == wanted.end()) continue;
        t.type = le::load<std::uint16_t>(p + e + 2);
        t.count = le::load<std::uint32_t>(p + e + 4);
        const std::uint64_t size = t.count * tiff::type_size(t.type);
        const std::uint64_t at = size <= 4 ? e + 8 : le::load<std::uint32_t>(p + e + 8);
        if (at + size > length) return std::unexpected("probe tag payload out of range");
        t.bytes.assign(p + at, p + at + size);
        tags.push_back(std::move(t));
    }
    return tags;
}

std::expected<GeoKeys, std::string> parse_probe(std::span<const std::byte> tiff) {
    auto tags = read_probe_tags(tiff, GEO_KEY_TAGS);
    if (!tags) return std::unexpected(tags.error());
    GeoKeys keys;
    for (auto& t : *tags)  // a repeated tag: the last one wins
        *field_for(keys, t.tag) = key_type(t.type) ? std::move(t.bytes) : std::vector<std::byte>{};
    if (keys.key_directory.empty()) return std::unexpected("probe carried no GeoKeyDirectory");
    return keys;
}

}  // namespace vorn::geo
