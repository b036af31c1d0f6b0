/*
 * Turns a TileFailure into message text, a GDAL error number and a Cause. describe() joins a
 * reason chosen by the failure's kind with the tile's place, and tile_message() puts the prefix in
 * front. read_error() and raise_failure() both take that text, so a returned error and a raised
 * one read the same. fill_detail() has to run before the text is built, since the reason quotes
 * the detail.
 */
#include "read/tile_failure.hpp"

#include <cstdio>
#include <string>

namespace vorn {

namespace {

std::string reason(const TileFailure& f) {
    using Kind = TileFailure::Kind;
    // snprintf cuts a longer text to this size and still terminates it, so an overlong detail
    // loses its tail.
    char text[384];
    switch (f.kind) {
        case Kind::no_context: return "could not allocate OpenZL decompression context";
        case Kind::no_compressed_scratch: return "out of memory growing compressed scratch";
        case Kind::no_tile_scratch: return "out of memory growing tile scratch";
        case Kind::short_read:
            // An empty detail drops its colon too: 100 of 250 bytes at 4096 gives "short read at
            // 4096: 100 of 250 bytes".
            std::snprintf(text, sizeof text, "short read at %llu: %llu of %llu bytes%s%s",
                          static_cast<unsigned long long>(f.job.offset),
                          static_cast<unsigned long long>(f.bytes),
                          static_cast<unsigned long long>(f.job.compressed_bytes),
                          f.detail[0] != '\0' ? ": " : "", f.detail);
            return text;
        case Kind::corrupt_frame: return std::string("OpenZL decode failed: ") + f.detail;
        case Kind::fetch_failed:
            std::snprintf(text, sizeof text, "could not fetch %llu bytes at %llu: %s",
                          static_cast<unsigned long long>(f.job.compressed_bytes),
                          static_cast<unsigned long long>(f.job.offset), f.detail);
            return text;
        case Kind::unexpected_output:
            // Here bytes is the size of the decoded output; for a short read it is the count that
            // arrived.
            std::snprintf(text, sizeof text,
                          "unexpected tile output (type %u, width %u, size %llu; expected "
                          "numeric width %u, size %llu)",
                          f.type, f.width, static_cast<unsigned long long>(f.bytes),
                          static_cast<unsigned>(f.spec.bytes_per_sample),
                          static_cast<unsigned long long>(f.spec.tile_bytes));
            return text;
    }
    // Every case returns, so only a kind outside the list gets here.
    return "unknown failure";
}

}  // namespace

std::string describe(const TileFailure& f) {
    std::string line = reason(f);
    line += " (";
    // Batch reads number their items from 1; 0 names no item and is left out.
    if (f.item != 0) line += "item " + std::to_string(f.item) + ", ";
    if (f.job.reader != nullptr && !f.job.reader->path().empty())
        line += f.job.reader->path() + ", ";
    // A full line ends like " (item 2, a.tif, band 1, tile row 0 column 3, offset 4096, 250
    // bytes)", where the last number is the compressed size.
    line += "band " + std::to_string(f.job.band) + ", tile row " + std::to_string(f.job.tile_row) +
            " column " + std::to_string(f.job.tile_col) + ", offset " +
            std::to_string(f.job.offset) + ", " + std::to_string(f.job.compressed_bytes) +
            " bytes)";
    return line;
}

CPLErrorNum error_number(const TileFailure& f) {
    using Kind = TileFailure::Kind;
    switch (f.kind) {
        case Kind::no_context:
        case Kind::no_compressed_scratch:
        case Kind::no_tile_scratch: return CPLE_OutOfMemory;
        case Kind::short_read: return CPLE_FileIO;
        case Kind::fetch_failed:
            // Without an HTTP status the failed fetch counts as file I/O.
            return f.http_status != 0 ? CPLE_HttpResponse : CPLE_FileIO;
        default: return CPLE_AppDefined;
    }
}

std::string tile_message(const TileFailure& f) { return TILE_MESSAGE_PREFIX + describe(f); }

Error read_error(const TileFailure& f) {
    using Kind = TileFailure::Kind;
    // Stays in force for the two kinds that only break below.
    Cause cause = Cause::corrupt_tile;
    switch (f.kind) {
        case Kind::no_context:
        case Kind::no_compressed_scratch:
        case Kind::no_tile_scratch: cause = Cause::out_of_memory; break;
        case Kind::short_read:
        case Kind::fetch_failed: cause = Cause::unreadable; break;
        case Kind::corrupt_frame:
        case Kind::unexpected_output: break;
    }
    return Error{cause, tile_message(f)};
}

void raise_failure(const TileFailure& failure) noexcept {
    try {
        // Building the text allocates and may throw, which would end the process in a noexcept
        // function. The "%s" keeps a percent sign in a path from being read as a format.
        CPLError(CE_Failure, error_number(failure), "%s", tile_message(failure).c_str());
    } catch (...) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%sout of memory describing a failed tile",
                 TILE_MESSAGE_PREFIX);
    }
}

void fill_detail(TileFailure& failure, const KeepLastFailure& kept) noexcept {
    // With nothing kept, the detail already there stays; a longer text is cut to fit.
    if (kept.text[0] != '\0') std::snprintf(failure.detail, sizeof failure.detail, "%s", kept.text);
}

}  // namespace vorn
