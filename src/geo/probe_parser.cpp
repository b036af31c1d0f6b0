/*
 * Picks listed tags out of a TIFF's bytes and sorts the geokey ones into three payload fields.
 * parse_probe asks read_probe_tags for the three key tags, then moves each one's bytes into the
 * field that field_for chooses. A failure in either step returns a message and no partial result.
 */
#include "geo/probe_parser.hpp"

#include "tiff/directory.hpp"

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

// Any tag but the first two lands in ascii_params, so pass only tags from GEO_KEY_TAGS.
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
    auto directory = tiff::read_classic_directory(tiff);
    if (!directory)
        return std::unexpected(directory.error() == tiff::SpanFault::not_classic
                                   ? "probe is not classic little-endian TIFF"
                                   : "probe IFD out of range");
    std::vector<ProbeTag> tags;
    for (const tiff::Entry& e : directory->entries) {
        if (std::ranges::find(wanted, e.tag) == wanted.end()) continue;
        const auto values = tiff::classic_values(tiff, e);
        if (!values) return std::unexpected("probe tag payload out of range");
        tags.push_back(ProbeTag{e.tag, e.type, e.count, {values->begin(), values->end()}});
    }
    // Tested after the loop, so a wanted entry with a bad payload is reported ahead of the
    // truncation.
    if (directory->truncated) return std::unexpected("probe entry out of range");
    return tags;
}

std::expected<GeoKeys, std::string> parse_probe(std::span<const std::byte> tiff) {
    auto tags = read_probe_tags(tiff, GEO_KEY_TAGS);
    if (!tags) return std::unexpected(tags.error());
    GeoKeys keys;
    for (auto& t : *tags)  // a repeated tag: the last one wins
        *field_for(keys, t.tag) = key_type(t.type) ? std::move(t.bytes) : std::vector<std::byte>{};
    // Also reached when the directory tag has a type that key_type rejects, as its payload was
    // emptied; the other two payloads may stay empty.
    if (keys.key_directory.empty()) return std::unexpected("probe carried no GeoKeyDirectory");
    return keys;
}

}  // namespace vorn::geo
