/*
 * Turns a strip source into a finished tiled BigTIFF and returns the blob describing it.
 * plan_geometry checks the sizes first, and write_conforming_file relies on that geometry without
 * checking it again. The head goes out with the tile tables blank, because the compressed sizes
 * are known only after write_tiles has run; write_table then seeks back and fills them in. Sizes
 * and offsets are held in blob order, with the bands of one spatial tile side by side, and are
 * reordered just for the TIFF tables. A file that was opened but not completed is deleted on the
 * way out.
 */
#include "write/conforming_file.hpp"

#include "platform/file_handle.hpp"
#include "spec/blob_encode.hpp"
#include "tiff/format.hpp"
#include "write/tile_codec.hpp"
#include "write/tile_pipeline.hpp"

#include <cpl_conv.h>
#include <cpl_multiproc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vorn {

namespace {

using std::unexpected;

// Removes the file unless the write got through.
class PartialFileRemover {
public:
    // Keeps the pointer, not a copy of the text, so the string must outlive this object. A null
    // path is the disarmed state that keep() sets.
    explicit PartialFileRemover(const char* path) : path(path) {}
    ~PartialFileRemover() {
        if (path != nullptr) VSIUnlink(path);
    }
    void keep() { path = nullptr; }

private:
    const char* path;
};

bool has_tag(const std::vector<TiffEntry>& entries, std::uint16_t tag) {
    return std::ranges::any_of(entries, [&](const TiffEntry& e) { return e.tag == tag; });
}

// Builds the tags that follow from the geometry. Their order here does not matter, since
// lay_out_head sorts the merged list.
std::vector<TiffEntry> image_entries(const RasterGeometry& g,
                                     const std::vector<TiffEntry>& descriptive) {
    // These arrays are temporaries that live to the end of the push_back statement using them.
    // That is long enough, because a TiffEntry owns its bytes in a vector.
    const auto u32 = [](std::uint32_t v) { return std::array{v}; };
    const auto u16 = [](std::uint16_t v) { return std::array{v}; };
    // BitsPerSample and SampleFormat take one value per band: three 16-bit bands give 16, 16, 16.
    const std::vector<std::uint16_t> bits(g.band_count, g.sample.bits_per_sample);
    const std::vector<std::uint16_t> formats(g.band_count, g.sample.sample_format);
    std::vector<TiffEntry> e;
    e.push_back(long_entry(tiff::tag::IMAGE_WIDTH, u32(g.width)));
    e.push_back(long_entry(tiff::tag::IMAGE_LENGTH, u32(g.height)));
    e.push_back(short_entry(tiff::tag::BITS_PER_SAMPLE, bits));
    e.push_back(short_entry(tiff::tag::COMPRESSION, u16(tiff::COMPRESSION_OPENZL)));
    // A Photometric in descriptive wins: both lists end up in one directory, where the tag would
    // otherwise appear twice.
    if (!has_tag(descriptive, tiff::tag::PHOTOMETRIC))
        e.push_back(short_entry(tiff::tag::PHOTOMETRIC, u16(1)));  // min-is-black
    e.push_back(short_entry(tiff::tag::SAMPLES_PER_PIXEL, u16(g.band_count)));
    e.push_back(short_entry(tiff::tag::PLANAR_CONFIGURATION, u16(tiff::PLANAR_SEPARATE)));
    e.push_back(long_entry(tiff::tag::TILE_WIDTH, u32(g.tile_width)));
    e.push_back(long_entry(tiff::tag::TILE_LENGTH, u32(g.tile_height)));
    // The reserved types must match the element types write_table is later called with: LONG8 with
    // uint64, LONG with uint32. For 12 tiles that reserves 96 and 48 bytes.
    e.push_back(reserved_entry(tiff::tag::TILE_OFFSETS, tiff::type::LONG8, g.tile_count()));
    e.push_back(reserved_entry(tiff::tag::TILE_BYTE_COUNTS, tiff::type::LONG, g.tile_count()));
    e.push_back(short_entry(tiff::tag::SAMPLE_FORMAT, formats));
    // One grey channel: TIFF readers expect the other bands declared extra
    // (of unspecified meaning).
    if (g.band_count > 1 && !has_tag(descriptive, tiff::tag::PHOTOMETRIC))
        e.push_back(short_entry(tiff::tag::EXTRA_SAMPLES,
                                std::vector<std::uint16_t>(g.band_count - 1u, 0)));
    return e;
}

// Zeros from the current position up to end, where the tiles begin.
bool pad_to(VSILFILE* f, std::uint64_t end) {
    // Written in blocks of at most 65536 bytes: a gap of 70000 takes one full block and one of
    // 4464. If the position is already at end, nothing is written.
    static constexpr std::array<std::byte, 65536> zeros{};
    for (std::uint64_t at = VSIFTellL(f); at < end;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), end - at));
        if (VSIFWriteL(zeros.data(), 1, n, f) != n) return false;
        at += n;
    }
    return true;
}

// TIFF lists the tiles band by band: entry b * tiles_per_band + s is band b
// at spatial tile s, whose blob index is s * band_count + b.
template <class T, class Value>
bool write_table(VSILFILE* f, std::uint64_t at, const RasterGeometry& g, Value value) {
    const std::uint64_t per_band = std::uint64_t{g.tiles_across} * g.tiles_down;
    std::vector<T> chunk;
    // Caps the requested buffer at 65536 entries, so a huge tile table is written in pieces rather
    // than held in memory a second time.
    chunk.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(per_band, 1 << 16)));
    if (VSIFSeekL(f, at, SEEK_SET) != 0) return false;
    for (std::uint32_t b = 0; b < g.band_count; ++b)
        for (std::uint64_t s = 0; s < per_band; ++s) {
            // With 2 bands and 3 spatial tiles the entries ask for blob indices 0, 2, 4 and then
            // 1, 3, 5.
            chunk.push_back(static_cast<T>(value(s * g.band_count + b)));
            const bool last = b + 1 == g.band_count && s + 1 == per_band;
            // Writes follow one another after the single seek, so a chunk may end anywhere, even
            // across bands. The test for the last entry flushes a chunk that is not full.
            if (chunk.size() == chunk.capacity() || last) {
                const std::size_t bytes = chunk.size() * sizeof(T);
                if (VSIFWriteL(chunk.data(), 1, bytes, f) != bytes) return false;
                chunk.clear();
            }
        }
    return true;
}

}  // namespace

std::expected<RasterGeometry, std::string> plan_geometry(std::uint64_t width, std::uint64_t height,
                                                         std::uint64_t band_count,
                                                         GDALDataType dtype,
                                                         const WriteOptions& options) {
    // The largest side a signed 32-bit int can hold, as GDAL's raster sizes are ints. The range
    // checks come before the narrowing casts further down, which therefore lose nothing.
    constexpr std::uint64_t MAX_SIDE = 0x7FFFFFFF;
    if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE)
        return unexpected("image size " + std::to_string(width) + " x " + std::to_string(height) +
                          " is outside 1 to 2147483647 pixels a side");
    if (band_count == 0 || band_count > 65535)
        return unexpected("band count " + std::to_string(band_count) + " is outside 1 to 65535");
    // Both sizes are divisors in the tile counts below.
    if (options.tile_width == 0 || options.tile_height == 0)
        return unexpected(std::string("tile width and height must be at least 1"));
    const auto sample = sample_type_of(dtype);
    if (!sample) return unexpected("pixel type " + type_name(dtype) + " cannot be stored");
    // A type can be known and still be refused here for its sample width.
    if (!numeric_width_supported(sample->bytes()))
        return unexpected("pixel type " + type_name(dtype) + " cannot be stored: its samples are " +
                          std::to_string(sample->bytes()) +
                          " bytes wide and OpenZL's numeric type carries 1, 2, 4 or 8");
    RasterGeometry g;
    g.width = static_cast<std::uint32_t>(width);
    g.height = static_cast<std::uint32_t>(height);
    g.band_count = static_cast<std::uint16_t>(band_count);
    g.tile_width = options.tile_width;
    g.tile_height = options.tile_height;
    g.sample = *sample;
    // Rounds up so that a partly covered tile counts: width 1000 with tiles of 256 gives 1255 /
    // 256 = 4. width is 64-bit, so the sum does not wrap near the 32-bit limit.
    g.tiles_across = static_cast<std::uint32_t>((width + g.tile_width - 1) / g.tile_width);
    g.tiles_down = static_cast<std::uint32_t>((height + g.tile_height - 1) / g.tile_height);
    if (g.tile_count() > 0xFFFFFFFFu)
        return unexpected("tile count " + std::to_string(g.tile_count()) +
                          " overflows uint32: use larger tiles");
    return g;
}

// Bad arguments are refused before the file is opened, which leaves an existing file at path
// untouched. Once opened with "wb" its old content is gone, and a return before keep() deletes the
// file.
std::expected<std::vector<std::byte>, Error> write_conforming_file(
    const char* path, const RasterGeometry& g, StripSource& source, const WriteOptions& options,
    std::vector<TiffEntry> descriptive) {
    if (path == nullptr) return fail(Cause::invalid_argument, "path is null");
    if (options.threads < 0)
        return fail(Cause::invalid_argument,
                    "thread count " + std::to_string(options.threads) + " is negative");

    // Must run before the move below, because it looks through descriptive for tags that replace
    // its defaults.
    std::vector<TiffEntry> entries = image_entries(g, descriptive);
    std::ranges::move(descriptive, std::back_inserter(entries));
    const TiffHead head = lay_out_head(std::move(entries));
    // The blob stores the start of the first tile in 32 bits. Larger tiles mean fewer table
    // entries and so a smaller head.
    if (head.end > 0xFFFFFFFFu)
        return fail(Cause::invalid_argument,
                    "the directory needs " + std::to_string(head.end) +
                        " bytes but the first tile must start below 4 GiB: use larger tiles");

    PartialFileRemover remover(path);  // before the file, so the file closes first
    FileHandle file(path, "wb");
    if (!file) {
        // Nothing was created, so the remover must not delete whatever may already be at path.
        remover.keep();
        return fail(Cause::cannot_write,
                    std::string("could not create ") + path + ": " + std::strerror(errno));
    }
    // Padding covers the space reserved for the tables and leaves the position at head.end, where
    // the offsets computed below assume the first tile starts.
    if (!file.write(head.bytes.data(), head.bytes.size()) || !pad_to(file.get(), head.end))
        return fail(Cause::cannot_write,
                    std::string("could not write ") + path + ": " + std::strerror(errno));

    PipelineOptions run;
    // 0 threads means one per CPU, and at least one if the CPU count comes back lower.
    run.threads = options.threads > 0 ? static_cast<unsigned>(options.threads)
                                      : static_cast<unsigned>(std::max(1, CPLGetNumCPUs()));
    run.progress = options.progress;
    run.progress_arg = options.progress_arg;
    run.codec.profile = options.profile;
    run.codec.checksums = options.checksums ? FrameChecksums::compressed : FrameChecksums::none;
    auto counts = write_tiles(g, source, file.get(), run);
    if (!counts) {
        // A failed write names the file; other failures (the source, the
        // codec, a cancel) say what they are themselves.
        if (counts.error().cause != Cause::cannot_write) return unexpected(std::move(counts.error()));
        return fail(Cause::cannot_write,
                    std::string("could not write ") + path + ", " + counts.error().message);
    }

    // Tiles lie back to back in blob order, so each offset is the sum of the sizes before it: with
    // head.end 4096 and sizes 100, 250 and 80 the offsets are 4096, 4196 and 4446.
    std::vector<std::uint64_t> offsets(counts->size());
    std::uint64_t running = head.end;
    for (std::size_t t = 0; t < offsets.size(); ++t) {
        offsets[t] = running;
        running += (*counts)[t];
    }
    const bool tables_written =
        write_table<std::uint64_t>(file.get(), head.value_at(tiff::tag::TILE_OFFSETS), g,
                                   [&](std::uint64_t t) { return offsets[t]; }) &&
        write_table<std::uint32_t>(file.get(), head.value_at(tiff::tag::TILE_BYTE_COUNTS), g,
                                   [&](std::uint64_t t) { return (*counts)[t]; });
    // Closing is part of the write, since buffered data may fail to reach the disk only then. The
    // remover stays armed until it has succeeded.
    if (!tables_written || !file.close())
        return fail(Cause::cannot_write,
                    std::string("could not write ") + path + ": " + std::strerror(errno));
    remover.keep();

    // The sizes go into the blob in blob order, unlike in the TIFF tables. The cast of head.end
    // loses nothing, as larger values were refused above.
    std::vector<std::byte> blob(blob_size(counts->size()));
    const BlobFields fields{g.width,      g.height,
                            g.tile_width, g.tile_height,
                            g.band_count, g.sample.bits_per_sample,
                            g.sample.sample_format, static_cast<std::uint32_t>(head.end)};
    encode_blob(fields, *counts, blob.data());
    return blob;
}

}  // namespace vorn
