// vorn info: the header of a conforming file or of a spec blob (a .vornspec
// file, or base64 text in a file or on the command line).
#include "cli_support.hpp"
#include "codec_print.hpp"
#include "commands.hpp"
#include "georef_print.hpp"
#include "platform/file_handle.hpp"
#include "spec/blob_text.hpp"
#include "spec/pixel_types.hpp"

#include <vorn/vorn.hpp>

#include <cpl_error.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace vorn::cli {

namespace {

constexpr const char* USAGE =
    "Usage: vorn info [--help] <filename>|<blob>\n"
    "\n"
    "Describes a conforming file (indexing it), a spec blob file such as\n"
    "<file>.vornspec, or a blob given in base64 (as text or in a file):\n"
    "image and tile geometry, tile count, pixel type, first tile offset and\n"
    "compression ratio; for a file also its coordinate reference system,\n"
    "geotransform and raster type when it has them, and how many tiles use\n"
    "each OpenZL graph and whether their frames carry checksums.\n"
    "\n"
    "Options:\n"
    "  -h, --help  this help\n";

// The cases are TIFF SampleFormat codes. A code without a case, 4 among them, prints as unknown.
const char* format_name(std::uint8_t f) {
    switch (f) {
        case 1: return "unsigned integer";
        case 2: return "signed integer";
        case 3: return "IEEE floating point";
        case 5: return "complex integer";
        case 6: return "complex floating point";
        default: return "unknown";
    }
}

// From the table: GDAL releases before 3.7 and 3.11 cannot name the newest types.
std::string type_label(const Header& h) {
    const PixelType* t = find_pixel_type(h.bits_per_sample, h.sample_format);
    return t != nullptr ? t->name : GDALGetDataTypeName(h.dtype);
}

// Looks at the byte-order mark alone, in either byte order, which is enough to choose a route.
// Whether the file conforms is left to build_blob_from_file. The size test covers empty and
// one-byte files.
bool starts_as_tiff(const std::vector<std::byte>& head) {
    return head.size() >= 2 && ((head[0] == std::byte{'I'} && head[1] == std::byte{'I'}) ||
                                (head[0] == std::byte{'M'} && head[1] == std::byte{'M'}));
}

std::vector<std::byte> first_bytes(const char* path, std::size_t n) {
    VSIStatBufL stat;
    if (VSIStatL(path, &stat) != 0 || !VSI_ISREG(stat.st_mode)) return {};  // a FIFO would wait
    const FileHandle f(path, "rb");
    if (!f) return {};
    std::vector<std::byte> out(n);
    out.resize(f.read_at(0, out.data(), n));
    return out;
}

// The blob an argument stands for, and where it came from.
std::expected<std::pair<std::vector<std::byte>, std::string>, std::string> blob_of(const char* arg) {
    VSIStatBufL stat;
    // A server's refusal, a read's retries: the indexer's message says them.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const bool exists = VSIStatL(arg, &stat) == 0;
    const bool file = exists && VSI_ISREG(stat.st_mode);
    const std::vector<std::byte> head = file ? first_bytes(arg, 4) : std::vector<std::byte>{};
    CPLPopErrorHandler();
    const bool unread = file && head.size() < std::min<std::uint64_t>(4, stat.st_size);
    const bool tiff = file && !unread && starts_as_tiff(head);
    // A TIFF is indexed; so are a directory, a FIFO or a device (never
    // opened), a file behind a network that cannot be reached, or one whose
    // first bytes cannot be read: the indexer says which, and why (the HTTP
    // status, curl's message), rather than reading the name as base64.
    if (tiff || (exists && !file) || (!exists && is_remote(arg)) || unread) {
        auto blob = build_blob_from_file(arg);
        if (!blob) return std::unexpected(blob.error());
        std::string from = std::string("conforming file ") + arg;
        if (tiff) from += " (" + std::to_string(stat.st_size) + " bytes)";
        return std::pair{std::move(*blob), std::move(from)};
    }
    // Other characters than base64's make a text a name, not a blob.
    auto text = read_blob_text(arg, OtherCharacters::refuse);
    if (!text) {
        switch (text.error()) {
            case BlobTextFault::unreadable_file: return std::unexpected(std::string("could not read ") + arg);
            case BlobTextFault::file_not_blob:
                return std::unexpected(std::string(arg) + " is neither a TIFF file nor a spec blob");
            case BlobTextFault::not_base64: break;
        }
        return std::unexpected(std::string("no such file, and not base64: ") + arg);
    }
    switch (text->source) {
        case BlobSource::blob_file:
            return std::pair{std::move(text->bytes), std::string("spec blob file ") + arg};
        case BlobSource::base64_file:
            return std::pair{std::move(text->bytes), std::string("base64 spec blob in ") + arg};
        case BlobSource::base64_text: break;
    }
    if (auto h = parse_blob(text->bytes); !h)
        return std::unexpected(std::string("no such file, and not a base64 spec blob (") +
                               std::string(describe(h.error())) + "): " + arg);
    return std::pair{std::move(text->bytes), std::string("base64 spec blob")};
}

void print(const Header& h, const std::string& source, std::size_t blob_bytes) {
    // The 64-bit start value sets the type of the sum; a plain 0 would add up in int.
    const std::uint64_t compressed =
        std::accumulate(h.tile_byte_counts.begin(), h.tile_byte_counts.end(), std::uint64_t{0});
    // Widening the first factor makes the whole product 64-bit: 100000 x 100000 one-byte pixels
    // are 10000000000 bytes, beyond 32 bits. The count covers the image's own pixels, not whole
    // tiles at its edges.
    const std::uint64_t raw = std::uint64_t{h.width} * h.height * h.band_count * h.bytes_per_sample;
    std::printf("Source: %s\n", source.c_str());
    std::printf("Spec blob: %zu bytes\n", blob_bytes);
    std::printf("Size is %u, %u\n", h.width, h.height);
    std::printf("Bands: %u\n", unsigned(h.band_count));
    std::printf("Pixel type: %s (%u bits, sample format %u: %s)\n", type_label(h).c_str(),
                unsigned(h.bits_per_sample), unsigned(h.sample_format),
                format_name(h.sample_format));
    std::printf("Tile size: %u x %u\n", unsigned(h.tile_width), unsigned(h.tile_height));
    std::printf("Tiles: %u across, %u down, %u in all (with every band)\n", h.tiles_across,
                h.tiles_down, h.tile_count);
    std::printf("First tile offset: %llu\n", static_cast<unsigned long long>(h.first_tile_offset));
    std::printf("Compressed tiles: %llu bytes\n", static_cast<unsigned long long>(compressed));
    std::printf("Raw samples: %llu bytes\n", static_cast<unsigned long long>(raw));
    // Above 1 means smaller than raw: 1000000 raw bytes in 400000 print 2.500. The zero case
    // avoids a division by zero.
    std::printf("Compression ratio: %.3f\n", compressed != 0 ? double(raw) / double(compressed) : 0.0);
}

}  // namespace

int run_info(int argc, char** argv) {
    const char* arg = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (is_help(argv[i])) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')  // base64 never holds '-'
            return usage_error(USAGE, std::string("unknown option ") + argv[i]);
        if (arg != nullptr) return usage_error(USAGE, "expected one file or blob");
        arg = argv[i];
    }
    if (arg == nullptr) return usage_error(USAGE, "expected one file or blob");

    // The pair holds the blob's bytes and the wording for the Source line.
    auto blob = blob_of(arg);
    if (!blob) return report("info", blob.error());
    const auto header = parse_blob(blob->first);
    if (!header) return report("info", std::string("invalid spec blob: ") + std::string(describe(header.error())));
    print(*header, blob->second, blob->first.size());
    // blob_of does not say which form it met, so the argument is tested again. Georeferencing and
    // tile frames can be read from the file but not from a blob. Both printers report their own
    // failures as text, so the exit code stays 0 once the header has printed.
    if (starts_as_tiff(first_bytes(arg, 4))) {
        print_georeference(arg);
        print_tile_codecs(arg, *header);
    }
    return 0;
}

}  // namespace vorn::cli
