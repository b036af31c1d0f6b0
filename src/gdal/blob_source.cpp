#include "gdal/blob_source.hpp"

#include "platform/file_handle.hpp"
#include "platform/gdal_errors.hpp"
#include "platform/le.hpp"
#include "spec/blob_text.hpp"
#include "platform/pool.hpp"
#include "read/process.hpp"
#include "tiff/directory.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace vorn {

namespace {

// The type and size are checked before the buffer is allocated, so a directory or a huge file
// costs no memory. A read shorter than the size found yields nothing, so callers do not see a
// truncated blob.
std::optional<std::vector<std::byte>> read_small_file(const char* path) {
    VSIStatBufL st;
    if (VSIStatL(path, &st) != 0 || !VSI_ISREG(st.st_mode) || st.st_size > MAX_BLOB_FILE_BYTES)
        return std::nullopt;
    const FileHandle f(path, "rb");
    if (!f) return std::nullopt;
    std::vector<std::byte> bytes(static_cast<std::size_t>(st.st_size));
    if (!f.read_exact(0, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

// A null source means the blob came as option text, so the message has no file to name. The reason
// is a string_view, which need not end in a null byte; its length is therefore passed along with
// it.
std::optional<Header> parse_or_raise(const std::vector<std::byte>& bytes, const char* source) {
    auto parsed = parse_blob(bytes);
    if (parsed) return std::move(*parsed);
    const std::string_view why = describe(parsed.error());
    if (source == nullptr)
        CPLError(CE_Failure, CPLE_AppDefined, "VORN blob invalid: %.*s",
                 static_cast<int>(why.size()), why.data());
    else
        CPLError(CE_Failure, CPLE_AppDefined, "VORN blob invalid: %.*s (in %s)",
                 static_cast<int>(why.size()), why.data(), source);
    return std::nullopt;
}

// The bytes GDAL read from the start of the file.
std::span<const std::byte> first_bytes(const GDALOpenInfo& info) {
    if (info.pabyHeader == nullptr || info.nHeaderBytes <= 0) return {};
    return {reinterpret_cast<const std::byte*>(info.pabyHeader),
            static_cast<std::size_t>(info.nHeaderBytes)};
}

// The image tags a blob must agree with, where the first bytes hold them.
struct VisibleGeometry {
    std::optional<std::uint64_t> width, height, tile_width, tile_height, bands;
};

// A field stays empty when its tag is not within the first bytes, and an empty field is later
// taken as no objection. Without a readable BigTIFF header all five stay empty.
VisibleGeometry visible_geometry(const GDALOpenInfo& info) {
    VisibleGeometry g;
    const auto head = first_bytes(info);
    const auto header = tiff::read_big_header(head);
    if (!header) return g;
    for (const tiff::Entry& e : tiff::big_entries_within(head, header->first_directory)) {
        // These tags hold a single number, so an entry with more values is passed over and leaves
        // its field empty.
        if (e.count != 1) continue;
        const std::byte* value = e.value.data();
        // The type decides how many bytes are read: a width of 512 gives the same 512 as a 2-byte
        // SHORT or a 4-byte LONG. Other types give 0, which is recorded as seen and so disagrees
        // with a blob whose value is above 0.
        const std::uint64_t v = e.type == tiff::type::SHORT  ? le::load<std::uint16_t>(value)
                                : e.type == tiff::type::LONG ? le::load<std::uint32_t>(value)
                                : e.type == tiff::type::LONG8 ? le::load<std::uint64_t>(value)
                                                              : 0;
        switch (e.tag) {
            case tiff::tag::IMAGE_WIDTH: g.width = v; break;
            case tiff::tag::IMAGE_LENGTH: g.height = v; break;
            case tiff::tag::TILE_WIDTH: g.tile_width = v; break;
            case tiff::tag::TILE_LENGTH: g.tile_height = v; break;
            case tiff::tag::SAMPLES_PER_PIXEL: g.bands = v; break;
            default: break;
        }
    }
    return g;
}

// A sidecar matches when its tiles end where the file ends and its geometry
// is the one the file's directory shows.
bool matches(const Header& h, const GDALOpenInfo& info) {
    VSIStatBufL st;
    // The test for no tiles comes before back() is called below, which needs a non-empty list.
    if (h.tile_count == 0 || !looks_conforming(info) || VSIStatL(info.pszFilename, &st) != 0) return false;
    // With the last tile at offset 1000 and 200 bytes long, the file must be exactly 1200 bytes.
    // This catches a sidecar left from a file of another length, even one with the same geometry.
    const std::uint64_t end = h.tile_offsets.back() + h.tile_byte_counts.back();
    if (static_cast<std::uint64_t>(st.st_size) != end) return false;
    const VisibleGeometry g = visible_geometry(info);
    // Only a value that was seen and differs counts against the sidecar.
    auto same = [](const std::optional<std::uint64_t>& seen, std::uint64_t v) {
        return !seen || *seen == v;
    };
    return same(g.width, h.width) && same(g.height, h.height) &&
           same(g.tile_width, h.tile_width) && same(g.tile_height, h.tile_height) &&
           same(g.bands, h.band_count);
}

// The bytes before the first tile (the header, the directory and its values,
// which conforming files keep there) come in one request when the file lies
// behind a network: GDAL's network cache then serves the indexer's and the
// georeferencing reader's many small reads from it, rather than each reaching
// a part not yet fetched with a request of its own.
constexpr std::uint64_t MAX_HEAD_FETCH = std::uint64_t{64} << 20;

void fetch_head(const GDALOpenInfo& info) {
    if (!is_remote(info.pszFilename)) return;
    const auto head = first_bytes(info);
    const auto header = tiff::read_big_header(head);
    if (!header) return;
    const auto entries = tiff::big_entries_within(head, header->first_directory);
    if (entries.empty()) return;
    std::uint64_t end = header->first_directory + 8 + entries.size() * 20 + 8;
    for (const tiff::Entry& e : entries) {
        const auto size = e.byte_size();
        if (size && *size > tiff::inline_bytes(tiff::Layout::big) && e.offset() < MAX_HEAD_FETCH &&
            *size < MAX_HEAD_FETCH)
            end = std::max(end, e.offset() + *size);
    }
    if (end <= head.size() || end > MAX_HEAD_FETCH) return;
    const FileHandle f(info.pszFilename, "rb");
    std::vector<std::byte> bytes(static_cast<std::size_t>(end));
    if (f) (void)f.read_exact(0, bytes.data(), bytes.size());
}

}  // namespace

// The first compression entry found decides. If none lies within the first bytes, the answer is
// no, even if the file has one further on.
bool looks_conforming(const GDALOpenInfo& info) {
    const auto head = first_bytes(info);
    const auto header = tiff::read_big_header(head);
    if (!header || !header->little_endian_big() || header->reserved != 0 ||
        header->first_directory < tiff::HEADER_BYTES)
        return false;
    for (const tiff::Entry& e : tiff::big_entries_within(head, header->first_directory))
        if (e.tag == tiff::tag::COMPRESSION)
            return e.type == tiff::type::SHORT && e.count == 1 &&
                   le::load<std::uint16_t>(e.value.data()) == tiff::COMPRESSION_OPENZL;
    return false;
}

std::optional<Header> header_from_option(const char* value) {
    // Characters outside base64's are skipped, as CPLBase64DecodeInPlace does.
    auto text = read_blob_text(value, OtherCharacters::skip);
    if (!text) {
        switch (text.error()) {
            case BlobTextFault::unreadable_file:
                CPLError(CE_Failure, CPLE_OpenFailed,
                         "VORN: cannot read the spec blob file %s named by VORN_HEADER", value);
                break;
            case BlobTextFault::file_not_blob:
                CPLError(CE_Failure, CPLE_AppDefined,
                         "Failed to base64-decode VORN_HEADER (file %s holds neither a spec "
                         "blob nor its base64 text)",
                         value);
                break;
            case BlobTextFault::not_base64:
                CPLError(CE_Failure, CPLE_AppDefined, "Failed to base64-decode VORN_HEADER");
                break;
        }
        return std::nullopt;
    }
    return parse_or_raise(text->bytes, text->source == BlobSource::base64_text ? nullptr : value);
}

std::optional<Header> header_for_file(GDALOpenInfo& info) {
    const std::string sidecar = std::string(info.pszFilename) + ".vornspec";
    // Behind a network, GDAL's list of the file's siblings, where it has
    // one, says whether the .vornspec is there without a request (empty
    // under GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR: then it is not looked for).
    const CSLConstList siblings = VSIIsLocal(info.pszFilename) ? nullptr : info.GetSiblingFiles();
    const bool listed_absent =
        siblings != nullptr && CSLFindString(siblings, CPLGetFilename(sidecar.c_str())) < 0;
    // Behind a network the .vornspec and the file's head are fetched in the
    // same round: the .vornspec on a fetching thread while this one fetches
    // the head.
    std::optional<std::vector<std::byte>> bytes;
    if (!listed_absent && !VSIIsLocal(info.pszFilename)) {
        ThreadPool::Batch batch(fetch_pool());
        batch.submit([&bytes, &sidecar] {
            const GdalErrorGuard<KeepNothing> quiet;
            bytes = read_small_file(sidecar.c_str());
        });
        fetch_head(info);
        batch.wait();
    } else {
        fetch_head(info);
        if (!listed_absent) bytes = read_small_file(sidecar.c_str());
    }
    if (bytes) {
        if (auto parsed = parse_blob(*bytes); parsed && matches(*parsed, info))
            return std::move(*parsed);
        CPLDebug("VORN", "%s does not match %s; indexing the file", sidecar.c_str(),
                 info.pszFilename);
    }
    auto blob = build_blob_from_file(info.pszFilename);
    if (!blob) {
        CPLError(CE_Failure, CPLE_AppDefined,
                 "VORN: cannot index %s (%s); pass its spec blob with the open option "
                 "VORN_HEADER=<base64 text, or a file holding the blob>, as written by `vorn "
                 "pack` or `vorn index`",
                 info.pszFilename, blob.error().c_str());
        return std::nullopt;
    }
    return parse_or_raise(*blob, info.pszFilename);
}

}  // namespace vorn
