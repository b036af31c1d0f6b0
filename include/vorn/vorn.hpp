// vorn: the C++ interface, what users are promised. Parsing and inspecting
// spec blobs, indexing a file, compiling layouts, reading windows and stacks,
// writing and packing conforming files, GeoTIFF keys and reading a file's
// georeferencing and GIS metadata. parse_blob reports a ParseError, every
// other fallible function a message (std::expected); none throws for bad
// input, only when memory or threads cannot be had. Needs GDAL's C header
// alone. The read engine's parts are in <vorn/engine.hpp>, the GDAL driver's
// dataset class in <vorn/driver.hpp>.
#pragma once

#include <vorn.h>

#include <gdal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// ---------------------------------------------------------------- spec blob

enum class ParseError : int {
    too_short = 0,
    bad_magic = 1,
    bad_version = 2,
    bad_bits_per_sample = 3,
    bad_sample_format = 4,
    bad_dimensions = 5,
    size_mismatch = 6,
    tile_count_overflow = 7,
    tile_bytes_overflow = 8,
    zero_byte_count = 9,
    offset_overflow = 10,
};

// The parsed spec of one file. Tables are in blob tile order:
// t = (tile_row * tiles_across + tile_col) * band_count + band.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t tile_width = 0;
    std::uint16_t tile_height = 0;
    std::uint16_t band_count = 0;
    std::uint8_t bits_per_sample = 0;
    std::uint8_t sample_format = 0;
    std::uint64_t first_tile_offset = 0;
    std::uint32_t tiles_across = 0;
    std::uint32_t tiles_down = 0;
    std::uint32_t tile_count = 0;
    std::size_t bytes_per_sample = 0;
    std::size_t tile_bytes = 0;
    GDALDataType dtype = GDT_Unknown;
    std::vector<std::uint32_t> tile_byte_counts;
    std::vector<std::uint64_t> tile_offsets;
};

VORN_EXPORT std::expected<Header, ParseError> parse_blob(std::span<const std::byte> blob);
VORN_EXPORT std::string_view describe(ParseError e);
VORN_EXPORT GDALDataType infer_gdal_type(std::uint8_t bits_per_sample,
                                         std::uint8_t sample_format);

// ------------------------------------------------------------------ indexer

VORN_EXPORT std::expected<std::vector<std::byte>, std::string> build_blob_from_file(
    const char* path);

// ------------------------------------------------------------------- layout

// Strides are counted in samples and indexed n, b, y, x.
struct LayoutPlan {
    std::vector<std::int64_t> shape;
    std::array<std::int64_t, 4> strides{};
    bool natural_order = false;
};

VORN_EXPORT std::expected<LayoutPlan, std::string> compile_layout(std::string_view pattern,
                                                                  std::int64_t n,
                                                                  std::int64_t b,
                                                                  std::int64_t y,
                                                                  std::int64_t x);

// ------------------------------------------------------------------ OpenZL

// The OpenZL format version this library writes and reads: 24.
VORN_EXPORT int openzl_format_version();

// -------------------------------------------------------------------- reads

VORN_EXPORT std::expected<void, std::string> read_window(const char* path, const Header& header,
                                                         std::span<const int> bands, int y,
                                                         int h, int x, int w,
                                                         const LayoutPlan& layout,
                                                         std::byte* dst, int threads);

VORN_EXPORT std::expected<void, std::string> read_stack(std::span<const char* const> paths,
                                                        std::span<const Header* const> headers,
                                                        std::span<const int> n_index,
                                                        std::span<const int> bands, int y,
                                                        int h, int x, int w,
                                                        const LayoutPlan& layout,
                                                        std::byte* dst, int threads);

// One item of a batch: a window of one stack (every image, in order).
struct WindowItem {
    std::span<const char* const> paths;
    std::span<const Header* const> headers;
    std::span<const int> bands;  // from 1, in destination order
    int y = 0;                   // first row of the item's window
    int x = 0;                   // first column
};

// The h × w window of every item, item k at dst + k × (the layout's size):
// the layout is compiled for n = images per item, b = bands per item, h, w,
// and every item has as many images and bands, of one sample type. All
// tiles of all items are decoded in one dispatch, each tile once however
// many items need it. Messages name the item ("item 3: ...").
VORN_EXPORT std::expected<void, std::string> read_windows(std::span<const WindowItem> items,
                                                          int h, int w,
                                                          const LayoutPlan& layout,
                                                          std::byte* dst, int threads);

// ------------------------------------------------------------------ geokeys

struct GeoKeys {
    std::vector<std::byte> key_directory;
    std::vector<std::byte> double_params;
    std::vector<std::byte> ascii_params;
};

VORN_EXPORT std::expected<GeoKeys, std::string> build_geokeys(std::string_view crs,
                                                              bool pixel_is_point);

// ------------------------------------------------------------------- writer
// Makes conforming files: little-endian BigTIFF, one IFD before the tiles,
// band-separate tiles, each one OpenZL frame, back to back in blob tile order.

// Where the writer's files sit between size and decode speed. Every profile
// compresses each tile with a few OpenZL graphs and keeps one frame; all
// decode the same way.
enum class CompressionProfile : std::uint8_t {
    fast,      // quickest packing and decoding
    default_,  // "default": small files that decode fast
    small,     // the smallest files, slowest packing
};

// "fast", "default", "small"; and back (empty for any other name).
// profile_summary: what the profile does, in a line or two for users.
VORN_EXPORT const char* profile_name(CompressionProfile profile);
VORN_EXPORT const char* profile_summary(CompressionProfile profile);
VORN_EXPORT std::optional<CompressionProfile> profile_from_name(std::string_view name);

// The overviews `pack_dataset` builds beside the file (DST.ovr, and
// DST.msk.ovr for a mask beside it), as GDAL's default overview manager keeps
// them: a tiled, pixel-interleaved GTiff of every band, ZSTD (DEFLATE where
// libtiff lacks it) with a predictor, built by GDAL's overview machinery
// from the strips the pack reads (a source with a mask of its own: from the
// source after the pack).
struct OverviewOptions {
    // Levels by `automatic_overview_levels`; false: `levels` as given (none
    // when empty).
    bool automatic = true;
    std::vector<int> levels{};
    // A name of GDAL's overview resampling (AVERAGE, CUBIC, ...); empty:
    // NEAREST for paletted or signed-byte sources, else AVERAGE (as small as
    // CUBIC on imagery, 0.77x on floats, quicker to build). Masks always
    // take NEAREST.
    std::string resampling{};
};

// "auto", "none" or a list of levels ("2,4,8"), each 2 or more; the levels
// come back sorted, without repeats.
VORN_EXPORT std::expected<OverviewOptions, std::string> parse_overview_levels(std::string_view text);

// The levels GDAL's COG driver would build: none when neither side exceeds
// 1024 pixels, else 2, 4, 8, ... up to the first whose overview fits in one
// `block`-sized tile on both sides (none when the raster itself fits).
VORN_EXPORT std::vector<int> automatic_overview_levels(std::uint64_t width, std::uint64_t height,
                                                      int block);

struct WriteOptions {
    std::uint16_t tile_width = 256;
    std::uint16_t tile_height = 256;
    int threads = 0;  // 0: all cores
    GDALProgressFunc progress = nullptr;
    void* progress_arg = nullptr;
    // Told, one line each, what of the source the file cannot keep (masks,
    // overviews, attribute tables, ...); the library itself never prints.
    void (*warning)(const char* message, void* arg) = nullptr;
    void* warning_arg = nullptr;
    CompressionProfile profile = CompressionProfile::default_;
    // A checksum over each stored frame lets a read tell a damaged tile from
    // a good one; leave it on unless the storage itself guarantees integrity.
    bool checksums = true;
    // The caller keeps the source's mask beside the file (write_mask), so
    // convert_dataset does not warn that the file cannot keep it.
    bool mask_kept_beside = false;
    // The caller builds overviews beside the file, so convert_dataset does
    // not warn that the source's cannot be kept.
    bool overviews_kept_beside = false;
    // Used by pack_dataset only.
    OverviewOptions overviews{};
};

// What the frames of a file's tiles are made of.
struct TileCodecSurvey {
    // Tiles per graph, the graph named by its codecs ("delta_int > zstd").
    std::map<std::string, std::uint64_t> graphs;
    std::uint64_t with_checksums = 0;  // tiles whose frame carries any checksum
    // Tiles whose frame carries a checksum over its stored bytes (checked
    // before decoding), and over the decoded samples (checked after).
    std::uint64_t with_stored_checksum = 0;
    std::uint64_t with_content_checksum = 0;
    std::uint64_t unreadable = 0;      // tiles that could not be read or parsed
};

// Reads every tile of a conforming file (header from its blob) to survey it.
VORN_EXPORT std::expected<TileCodecSurvey, std::string> survey_tile_codecs(const char* path,
                                                                          const Header& header);

// Georeferencing copied into the file's GeoTIFF tags.
struct Georeference {
    std::optional<std::array<double, 6>> geotransform;  // GDAL's order
    std::string crs;                                     // any text GDAL accepts; empty: none
    bool pixel_is_point = false;
};

// A caller's raster in memory: sample (band, row, col) lies at
// data + band * band_stride + row * line_stride + col * pixel_stride (bytes).
struct RasterView {
    const void* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t band_count = 0;
    GDALDataType dtype = GDT_Unknown;
    std::int64_t pixel_stride = 0;  // 0: packed band-sequential
    std::int64_t line_stride = 0;
    std::int64_t band_stride = 0;
};

// Each returns the written file's spec blob.
VORN_EXPORT std::expected<std::vector<std::byte>, std::string> write_raster(
    const char* path, const RasterView& raster, const WriteOptions& options = {},
    const Georeference& georef = {});

// Keeps what GIS users see of the source (georeferencing, GCPs, RPCs, nodata,
// colour interpretation and palette, band descriptions, scale/offset/unit,
// metadata) in the tags GDAL's GTiff driver writes for them.
VORN_EXPORT std::expected<std::vector<std::byte>, std::string> convert_dataset(
    GDALDatasetH source, const char* path, const WriteOptions& options = {});

// The source's own mask (not one GDAL derives from nodata or an alpha band)
// as GDAL's default mask manager keeps one beside a file: written to `path`,
// the file's name with ".msk", a DEFLATE-compressed GTiff with one band for a
// mask shared by all bands, else one band per band. Returns false, writing
// nothing, when the source has no such mask.
VORN_EXPORT std::expected<bool, std::string> write_mask(GDALDatasetH source, const char* path,
                                                        const WriteOptions& options = {});

// A packed file's output, written under temporary names beside the final
// ones (".NAME.<pid>.tmp", so a rename never copies) and renamed into place
// once complete: a failed pack leaves an older file and its companions
// untouched. The companions are its spec blob and what GDAL keeps beside a
// raster; those a pack does not write are removed on commit, since they
// would describe the older file. An existing symbolic link is followed.
// Staging files of the same destination left by packs whose process is gone
// are removed when a StagedPack is made.
class VORN_EXPORT StagedPack {
public:
    static constexpr std::array<const char*, 5> COMPANIONS = {".vornspec", ".msk", ".ovr",
                                                             ".msk.ovr", ".aux.xml"};
    static constexpr std::size_t FILES = COMPANIONS.size() + 1;  // the file first

    explicit StagedPack(const std::string& destination);
    ~StagedPack();  // removes the temporary files unless committed
    StagedPack(const StagedPack&) = delete;
    StagedPack& operator=(const StagedPack&) = delete;

    const std::string& data_path() const { return staged_[0]; }
    // The temporary name of the companion with this suffix, one of COMPANIONS.
    const std::string& companion_path(const char* suffix) const;
    // Every temporary name, the file's first.
    const std::array<std::string, FILES>& staged_paths() const { return staged_; }
    // A message with every temporary name replaced by its final one.
    std::string with_final_names(std::string message) const;

    // Removes the older overviews (which may no longer match), renames the
    // file into place, then each companion written; removes the older ones
    // not written. An error names what could not be replaced.
    std::optional<std::string> commit();

private:
    std::array<std::string, FILES> final_, staged_;
    bool committed_ = false;
};

// What `vorn pack` writes from a GDAL raster, at a StagedPack's temporary
// names (not committed): the file, its spec blob (.vornspec), a mask of the
// source's own (.msk, see write_mask) and the overviews options.overviews
// asks for (.ovr, .msk.ovr), which take the last fifth of the progress.
// Returns the blob; bad overview options fail before anything is written.
// source_name names the source in messages ("could not read rows 0 to 15 of
// NAME: ..."); null: "the source".
VORN_EXPORT std::expected<std::vector<std::byte>, std::string> pack_dataset(
    GDALDatasetH source, const StagedPack& output, const WriteOptions& options = {},
    const char* source_name = nullptr);

// The georeferencing in a little-endian BigTIFF's tags as GDAL's GTiff driver
// reads them (crs as WKT; empty, and no geotransform, when the file has none).
// GDAL will not open a conforming file itself, lacking the OpenZL codec.
VORN_EXPORT std::expected<Georeference, std::string> read_georeference(const char* path);

// ------------------------------------------------------------ GIS metadata
// Everything a GIS user sees of a file besides its pixels, as GDAL's GTiff
// driver reads the tags of its first directory. Text lists keep GDAL's order.

using MetadataList = std::vector<std::pair<std::string, std::string>>;

struct GroundControlPoint {
    std::string id;
    std::string info;
    double pixel = 0, line = 0, x = 0, y = 0, z = 0;
};

struct ColorEntry {
    short c1 = 0, c2 = 0, c3 = 0, c4 = 0;
};

struct BandMetadata {
    std::optional<double> nodata;
    std::optional<std::int64_t> nodata_int64;    // set for 64-bit signed samples
    std::optional<std::uint64_t> nodata_uint64;  // set for 64-bit unsigned samples
    GDALColorInterp color_interpretation = GCI_Undefined;
    std::vector<ColorEntry> color_table;  // empty: none (palette colours are RGBA)
    std::string description;
    std::optional<double> scale;
    std::optional<double> offset;
    std::string unit;
    MetadataList metadata;         // default domain
    MetadataList image_structure;  // e.g. PIXELTYPE=SIGNEDBYTE
};

struct GisMetadata {
    std::optional<std::array<double, 6>> geotransform;  // GDAL's order
    std::string crs_wkt;                                 // WKT2_2019; empty: none
    std::string area_or_point;                           // "Area", "Point" or empty
    std::vector<GroundControlPoint> gcps;
    std::string gcp_crs_wkt;
    MetadataList metadata;  // default domain, AREA_OR_POINT included as GTiff has it
    MetadataList rpc;       // GDAL's RPC domain
    std::vector<BandMetadata> bands;
    std::vector<std::string> warnings;  // damaged tags left out, one line each
};

VORN_EXPORT std::expected<GisMetadata, std::string> read_gis_metadata(const char* path);

// ------------------------------------------------- packing files and buffers
// A pack of a file or a caller's buffer into a destination, as `vorn pack`
// does: staged under temporary names (StagedPack), the destination refused
// when it is one of the source's files, renamed into place once complete.
// Failures name the destination (or source) and the cause.

// What a written buffer carries besides its pixels.
struct RasterDescription {
    std::string crs;                                     // any text GDAL accepts; empty: none
    std::optional<std::array<double, 6>> geotransform;  // GDAL's order
    std::string nodata;  // one value for all bands, as text ("nan", "-9999"); empty: none
    std::vector<std::string> band_descriptions;  // empty, or one per band
    MetadataList metadata;                        // default domain (AREA_OR_POINT=Point, ...)
};

// Why `destination` cannot take a packed file: it is a directory. Asked
// before any pixel is read, not after the whole pack failed to rename over it.
VORN_EXPORT std::optional<std::string> directory_problem(const char* destination);

// Why `destination` may not be written: it is one of `source_files` (the
// same device and inode, through any link), or one of its companions is.
VORN_EXPORT std::optional<std::string> same_file_problem(const std::vector<std::string>& source_files,
                                                         const std::string& destination);

// Every file GDAL reads a dataset from, its name first.
VORN_EXPORT std::vector<std::string> source_files(GDALDatasetH source, const char* name);

// Opens any raster GDAL reads, a packed file too (through the driver where
// GTiff cannot decode it); the caller closes it. The error names the cause.
VORN_EXPORT std::expected<GDALDatasetH, std::string> open_raster_source(const char* path);

// Opens any GDAL raster and packs it with pack_dataset, committed. Returns the blob.
VORN_EXPORT std::expected<std::vector<std::byte>, std::string> pack_file(const char* source,
                                                                        const char* destination,
                                                                        const WriteOptions& options = {});

// Why write_file would refuse these arguments before writing anything (the
// geometry, the type, the overview options, the description), or nothing.
VORN_EXPORT std::optional<std::string> write_problem(const RasterView& raster,
                                                     const RasterDescription& description,
                                                     const WriteOptions& options = {});

// Packs a caller's buffer with its description (and, when GDAL can resample
// its type, the overviews options.overviews asks for), committed. Returns the blob.
VORN_EXPORT std::expected<std::vector<std::byte>, std::string> write_file(
    const char* destination, const RasterView& raster, const RasterDescription& description = {},
    const WriteOptions& options = {});

}  // namespace vorn

