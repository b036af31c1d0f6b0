// index_file and build_blob_from_file: the spec blob of a conforming file,
// read from its header, its one directory and the tag values it needs; never
// tile data.
#include "spec/indexer.hpp"

#include "platform/file_handle.hpp"
#include "platform/gdal_errors.hpp"
#include "platform/network.hpp"
#include "platform/regular_file.hpp"
#include "spec/blob_encode.hpp"
#include "spec/ifd_reader.hpp"
#include "spec/message.hpp"

#include <vorn/vorn.hpp>

#include <cpl_vsi.h>

#include <memory>
#include <new>

namespace vorn {

namespace {

using ull = unsigned long long;

// Most refusals are rules of the profile the file breaks.
std::unexpected<Error> unexpected(std::string message, Cause cause = Cause::not_conforming) {
    return std::unexpected(Error{cause, std::move(message)});
}
std::unexpected<Error> unexpected(const Error& error) { return std::unexpected(error); }

constexpr std::uint64_t MAX_ENTRIES = 4096;
constexpr std::uint64_t LIMIT_32 = std::uint64_t{1} << 32;
constexpr std::size_t MAX_MESSAGE = 255;  // as format_message's

// Decimal digits of a count that may pass 2^64.
std::string decimal(unsigned __int128 v) {
    // Digits come off the low end and go in at the front: 407 builds "7", "07", "407". The loop
    // body runs before its test, so 0 gives "0" and not an empty string.
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

Error directory_refusal(const tiff::DirectoryError& error) {
    const ull count = error.count;
    switch (error.fault) {
        case tiff::DirectoryFault::count_unreadable:
            return {Cause::unreadable, "could not read the IFD entry count"};
        case tiff::DirectoryFault::count_implausible:
            return {Cause::not_conforming, format_message("implausible IFD entry count %llu", count)};
        case tiff::DirectoryFault::out_of_memory:
            return {Cause::out_of_memory, format_message("allocation failed for %llu IFD entries", count)};
        case tiff::DirectoryFault::entries_unreadable: break;
    }
    return {Cause::unreadable, "could not read the IFD entries"};
}

// Values stay 64 bits wide, as read from the tags, until read_geometry has proved that they fit
// the blob's narrower fields. After it succeeds none is zero, width and height are below 2^32, and
// the tile sides and bands are at most 65535.
struct Geometry {
    std::uint64_t width, height, tile_width, tile_height, bands;
};

// Reads the five scalars of the image's shape, in the order their failures rank.
std::expected<Geometry, Error> read_geometry(const TagReader& tags) {
    Geometry g{};
    const std::pair<std::uint16_t, std::uint64_t*> reads[] = {
        {tiff::tag::IMAGE_WIDTH, &g.width},       {tiff::tag::IMAGE_LENGTH, &g.height},
        {tiff::tag::TILE_WIDTH, &g.tile_width},   {tiff::tag::TILE_LENGTH, &g.tile_height},
        {tiff::tag::SAMPLES_PER_PIXEL, &g.bands},
    };
    for (const auto& [tag, field] : reads) {
        auto v = tags.scalar(tag, tag == tiff::tag::SAMPLES_PER_PIXEL ? 1 : 0);
        if (!v) return unexpected(v.error());
        *field = *v;
    }
    if (g.width == 0 || g.height == 0) return unexpected("missing or zero image dimensions");
    if (g.tile_width == 0 || g.tile_height == 0)
        return unexpected("file is not tiled (no TileWidth/TileLength)");
    if (g.bands == 0 || g.bands > 65535)
        return unexpected(format_message("invalid samples per pixel %llu", ull(g.bands)));
    if (g.tile_width >= 65536 || g.tile_height >= 65536)
        return unexpected("tile dimension exceeds uint16");
    if (g.width >= LIMIT_32 || g.height >= LIMIT_32)
        return unexpected("image dimension exceeds uint32");
    return g;
}

// A scalar tag that must hold one value.
std::expected<void, Error> require(const TagReader& tags, std::uint16_t tag,
                                   std::uint64_t absent, std::uint64_t wanted,
                                   const char* message) {
    auto v = tags.scalar(tag, absent);
    if (!v) return unexpected(v.error());
    if (*v != wanted) return unexpected(format_message(message, ull(*v)));
    return {};
}

// The one value shared by every band of a per-band tag.
std::expected<std::uint64_t, Error> per_band(const TagReader& tags, std::uint16_t tag,
                                             std::uint64_t bands, const char* count_message,
                                             const char* mixed_message) {
    auto values = tags.array(tag);
    if (!values) return unexpected(values.error());
    if (values->size() != bands) return unexpected(count_message);
    for (std::uint64_t v : *values)
        if (v != values->front()) return unexpected(mixed_message);
    return values->front();
}

struct SampleDescription {
    std::uint8_t bits_per_sample, sample_format;
};

std::expected<SampleDescription, Error> read_sample_description(const TagReader& tags,
                                                                std::uint64_t bands) {
    auto bits = per_band(tags, tiff::tag::BITS_PER_SAMPLE, bands,
                         "BitsPerSample count does not match band count",
                         "mixed BitsPerSample is not supported");
    if (!bits) return unexpected(bits.error());
    std::uint64_t format = 1;
    if (tags.find(tiff::tag::SAMPLE_FORMAT) != nullptr) {
        auto f = per_band(tags, tiff::tag::SAMPLE_FORMAT, bands,
                          "SampleFormat count does not match band count",
                          "mixed SampleFormat is not supported");
        if (!f) return unexpected(f.error());
        format = *f;
    }
    if (*bits >= 129 || format >= 7 ||
        infer_gdal_type(static_cast<std::uint8_t>(*bits), static_cast<std::uint8_t>(format)) ==
            GDT_Unknown)
        return unexpected(format_message("unsupported (sample_format=%llu, bits_per_sample=%llu) pair",
                                         ull(format), ull(*bits)));
    return SampleDescription{static_cast<std::uint8_t>(*bits), static_cast<std::uint8_t>(format)};
}

// One offset is enough because the tiles are proved contiguous: the offset of tile t is
// first_offset plus the counts of the tiles before it.
struct TileTable {
    std::uint64_t first_offset = 0;
    std::vector<std::uint32_t> counts;  // blob tile order
};

// TIFF lists band-separate tiles band by band (entry b * per_band + s); the
// blob lists them position by position (t = s * bands + b), which must also
// be their order in the file, each tile right after the one before.
std::expected<TileTable, Error> reorder_tiles(const std::vector<std::uint64_t>& offsets,
                                              const std::vector<std::uint64_t>& counts,
                                              std::uint64_t per_band, std::uint64_t bands) {
    TileTable table;
    table.counts.resize(offsets.size());
    std::uint64_t t = 0;
    unsigned __int128 expected = 0;  // the end of the previous tile, exactly
    for (std::uint64_t s = 0; s < per_band; ++s)
        for (std::uint64_t b = 0; b < bands; ++b, ++t) {
            const std::uint64_t i = b * per_band + s;
            const std::uint64_t count = counts[i], offset = offsets[i];
            if (count == 0) return unexpected(format_message("tile %llu has a zero byte count", ull(t)));
            if (count >= LIMIT_32)
                return unexpected(format_message("tile %llu byte count %llu exceeds uint32", ull(t),
                                                 ull(count)));
            if (t == 0)
                table.first_offset = offset;
            else if (offset != expected)
                return unexpected(format_message(
                    "tile %llu is not contiguous (expected %s, got %llu); the file is "
                    "band-interleaved or has framing between tiles",
                    ull(t), decimal(expected).c_str(), ull(offset)));
            expected = static_cast<unsigned __int128>(offset) + count;
            table.counts[t] = static_cast<std::uint32_t>(count);
        }
    return table;
}

// The file's size, for the message of a read that failed: 0 when unknown.
std::uint64_t file_size(const FileHandle& f) {
    if (VSIFSeekL(f.get(), 0, SEEK_END) != 0) return 0;
    return VSIFTellL(f.get());
}

// The refusal's text, then the file it concerns and, for a failed read, how
// many bytes the file holds; at most 255 characters.
std::string naming_the_file(const Error& error, const char* path, const FileHandle& f) {
    std::string message = error.message + " (in " + path;
    if (error.cause == Cause::unreadable)
        message += ", which holds " + std::to_string(file_size(f)) + " bytes";
    message += ")";
    if (message.size() > MAX_MESSAGE) message.resize(MAX_MESSAGE);
    return message;
}

std::expected<std::vector<std::byte>, Error> index_open_file(const FileHandle& f) {
    const auto head = tiff::read_big_header(f);
    if (!head) return unexpected("could not read the 16-byte BigTIFF header", Cause::unreadable);
    const auto b0 = static_cast<unsigned>(head->byte_order[0]);
    const auto b1 = static_cast<unsigned>(head->byte_order[1]);
    if (b0 != 0x49 || b1 != 0x49)
        return unexpected(format_message(
            "vorn requires little-endian TIFF (II); file starts with 0x%02X 0x%02X", b0, b1));
    if (head->version == tiff::VERSION_CLASSIC)
        return unexpected("vorn requires BigTIFF; file is classic TIFF (rewrite with BIGTIFF=YES)");
    if (head->version != tiff::VERSION_BIG)
        return unexpected(
            format_message("not a TIFF file (bad version word %u)", unsigned(head->version)));
    if (head->offset_size != tiff::OFFSET_SIZE)
        return unexpected(format_message("unexpected BigTIFF offset size %u (expected 8)",
                                         unsigned(head->offset_size)));

    const std::uint64_t ifd = head->first_directory;
    auto directory = tiff::read_big_directory(f, ifd, MAX_ENTRIES);
    if (!directory) return unexpected(directory_refusal(directory.error()));
    const std::vector<tiff::Entry>& entries = *directory;
    const auto next_ifd = tiff::read_next_directory(f, ifd, entries.size());
    if (!next_ifd) return unexpected("could not read the next-IFD offset", Cause::unreadable);
    if (*next_ifd != 0)
        return unexpected("vorn requires a single IFD; the file chains another one");

    const TagReader tags(f, entries);
    for (const tiff::Entry& e : entries)
        if (e.tag == tiff::tag::SUB_IFDS) return unexpected("vorn rejects SubIFDs (overviews or masks)");

    auto g = read_geometry(tags);
    if (!g) return unexpected(g.error());
    if (auto ok = require(tags, tiff::tag::COMPRESSION, 0, tiff::COMPRESSION_OPENZL,
                          "vorn requires Compression 60000 (OpenZL); file has %llu");
        !ok)
        return unexpected(ok.error());
    if (auto ok = require(tags, tiff::tag::PLANAR_CONFIGURATION, 1, tiff::PLANAR_SEPARATE,
                          "vorn requires PlanarConfiguration 2 (Separate); file has %llu");
        !ok)
        return unexpected(ok.error());
    if (auto ok = require(tags, tiff::tag::PREDICTOR, 1, 1, "vorn requires Predictor 1; file has %llu");
        !ok)
        return unexpected(ok.error());
    auto sample = read_sample_description(tags, g->bands);
    if (!sample) return unexpected(sample.error());

    const std::uint64_t per_band = ((g->width + g->tile_width - 1) / g->tile_width) *
                                   ((g->height + g->tile_height - 1) / g->tile_height);
    // per_band < 2^64 since both factors are below 2^32; times bands it may not be.
    const unsigned __int128 total = static_cast<unsigned __int128>(per_band) * g->bands;
    if (total >= LIMIT_32)
        return unexpected(format_message("tile count overflows uint32: %s", decimal(total).c_str()));
    auto offsets = tags.array(tiff::tag::TILE_OFFSETS);
    if (!offsets) return unexpected(offsets.error());
    auto counts = tags.array(tiff::tag::TILE_BYTE_COUNTS);
    if (!counts) return unexpected(counts.error());
    if (offsets->size() != total || counts->size() != total)
        return unexpected("TileOffsets/TileByteCounts length does not match the tile grid");
    auto table = reorder_tiles(*offsets, *counts, per_band, g->bands);
    if (!table) return unexpected(table.error());
    if (table->first_offset >= LIMIT_32)
        return unexpected(format_message(
            "first tile offset %llu exceeds uint32 (IFD must precede the tiles)",
            ull(table->first_offset)));

    std::vector<std::byte> blob;
    try {
        blob.resize(blob_size(table->counts.size()));
    } catch (const std::bad_alloc&) {
        return unexpected("allocation failed for the output blob", Cause::out_of_memory);
    }
    const BlobFields fields{static_cast<std::uint32_t>(g->width),
                            static_cast<std::uint32_t>(g->height),
                            static_cast<std::uint16_t>(g->tile_width),
                            static_cast<std::uint16_t>(g->tile_height),
                            static_cast<std::uint16_t>(g->bands),
                            sample->bits_per_sample,
                            sample->sample_format,
                            static_cast<std::uint32_t>(table->first_offset)};
    encode_blob(fields, table->counts, blob.data());
    return blob;
}

}  // namespace

std::expected<std::vector<std::byte>, Error> index_file(const char* path) {
    if (path == nullptr) return unexpected("path is null", Cause::invalid_argument);
    // A FIFO or a device is not opened at all: the open would wait, or the
    // reads never end.
    if (not_regular_file(path))
        return unexpected(could_not_open(path).substr(0, MAX_MESSAGE), Cause::cannot_open);
    // Behind a network the open says why it failed (the HTTP status, a TLS
    // failure and the CA certificates tried, curl's message).
    std::string cause;
    const FileHandle f = net::open_file(path, &cause);
    if (!f) return unexpected(could_not_open(path, cause).substr(0, MAX_MESSAGE), Cause::cannot_open);
    // Behind a network GDAL warns of each retry of a read through the
    // thread's handler and tells why a read failed only in its debug lines:
    // both kept here, so that nothing prints and a header that could not be
    // read says why (the HTTP status, curl's message).
    std::expected<std::vector<std::byte>, Error> blob;
    if (is_remote(path)) {
        net::KeepRequestCause request;
        {
            const net::DebugLinesOnThisThread debug_lines;
            const GdalErrorGuard guard(request);
            blob = index_open_file(f);
        }
        char why[200];
        net::describe_cause(request, why, sizeof why);
        if (!blob && blob.error().cause == Cause::unreadable && why[0] != '\0')
            blob.error().message.append(": ").append(why);
    } else {
        blob = index_open_file(f);
    }
    if (!blob) return std::unexpected(Error{blob.error().cause, naming_the_file(blob.error(), path, f)});
    return blob;
}

std::expected<std::vector<std::byte>, std::string> build_blob_from_file(const char* path) {
    return message_only(index_file(path));
}

}  // namespace vorn
