// vorn: the C++ interface. Functions return std::expected: parse_blob with a
// ParseError, every other one with a message. They throw only when memory or
// threads cannot be had. The GDAL driver reports the GDAL way (CPLError).
#pragma once

#include <vorn.h>

#include <gdal_pam.h>
#include <gdal_priv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class VSIVirtualHandle;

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

struct TileJob;

// Handed every whole tile a plan decodes, on the decoding thread right after
// the decode, while the tile is still in that core's cache: how the plug-in
// keeps tiles in GDAL's block cache without reading them back from the
// destination. take never throws.
class TileSink {
public:
    virtual void take(const TileJob& job, const std::byte* tile) noexcept = 0;

protected:
    ~TileSink() = default;
};

struct TileSpec {
    std::uint16_t tile_width = 0;
    std::uint16_t tile_height = 0;
    std::uint8_t bytes_per_sample = 0;
    std::size_t tile_bytes = 0;
    TileSink* sink = nullptr;  // none: decoded tiles go to the destination only
};

VORN_EXPORT std::expected<Header, ParseError> parse_blob(std::span<const std::byte> blob);
VORN_EXPORT std::string_view describe(ParseError e);
VORN_EXPORT GDALDataType infer_gdal_type(std::uint8_t bits_per_sample,
                                         std::uint8_t sample_format);
VORN_EXPORT TileSpec make_tile_spec(const Header& header);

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

// ------------------------------------------------------------- tile decoder

VORN_EXPORT int openzl_format_version();

// Positioned reads from one open file, shared by every job of that file.
// The path only names the file in failure messages.
class VORN_EXPORT FileReader {
public:
    explicit FileReader(VSIVirtualHandle* handle, std::string path = {});
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Bytes read; 0 when the seek fails. Callable from many threads at once.
    std::size_t read_at(std::uint64_t offset, std::size_t size, std::byte* dst);

    const std::string& path() const { return path_; }
    VSIVirtualHandle* file() const { return handle; }
    // Whether the file lies behind a network file system, where each request
    // costs a round trip: its tiles are then fetched in runs.
    bool remote() const { return remote_; }

private:
    VSIVirtualHandle* handle;
    bool use_pread;
    bool remote_ = false;
    std::string path_;
    std::mutex mutex;
};

// One tile of one band to decode and place.
struct TileJob {
    FileReader* reader = nullptr;
    std::uint64_t offset = 0;
    std::uint32_t compressed_bytes = 0;
    std::byte* direct_dst = nullptr;
    std::byte* copy_dst = nullptr;
    std::uint32_t col_in_tile = 0;
    std::uint32_t row_in_tile = 0;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    std::int64_t line_stride = 0;
    std::int64_t pixel_stride = 0;
    // Which tile this is, for failure messages: band from 1, tile row and column from 0.
    std::uint16_t band = 0;
    std::uint32_t tile_row = 0;
    std::uint32_t tile_col = 0;
    // The batch item that needs the tile, from 1 (0: not a batch): names it
    // in failure messages and picks its spec (Plan::spec_of).
    std::uint32_t item = 0;
};

// Why one tile job failed: a plain value (no allocation, no GDAL message),
// made on whichever thread ran the job and handed back to the thread that
// asked for the read, which turns it into one line with describe().
struct TileFailure {
    enum class Kind : std::uint8_t {
        no_context,             // the thread's OpenZL context could not be made
        no_compressed_scratch,  // out of memory for the compressed bytes
        short_read,             // fewer bytes than the tile's byte count
        no_tile_scratch,        // out of memory for the decoded tile
        corrupt_frame,          // OpenZL rejected the frame
        unexpected_output,      // decoded, but not the tile the spec promises
    };
    Kind kind = Kind::short_read;
    TileJob job;
    TileSpec spec;
    std::uint64_t bytes = 0;  // short read: bytes read; unexpected output: decoded bytes
    std::uint32_t type = 0;   // unexpected output: OpenZL's output type
    std::uint32_t width = 0;  // unexpected output: element width
    char detail[96] = {};     // OpenZL's error name, or the file system's own message
    std::uint32_t item = 0;   // the batch item that needed the tile, from 1 (0: not a batch)
};

// One line: the reason, then the file, band, tile, offset and size.
VORN_EXPORT std::string describe(const TileFailure& failure);
// GDAL's error number for the failure (out of memory, file I/O or corrupt data).
VORN_EXPORT CPLErrorNum error_number(const TileFailure& failure);

// Decodes one job; nothing is raised through GDAL. Never throws.
VORN_EXPORT std::optional<TileFailure> try_decode_tile(const TileJob& job, const TileSpec& spec);
// The same from compressed bytes already in memory (job.compressed_bytes of them).
VORN_EXPORT std::optional<TileFailure> decode_tile_bytes(const TileJob& job, const TileSpec& spec,
                                                         const std::byte* compressed);
// False after raising exactly one CE_Failure through CPLError ("vorn: " and
// the failure's line). Never throws.
VORN_EXPORT bool decode_tile(const TileJob& job, const TileSpec& spec);
VORN_EXPORT void copy_tile_part(const TileJob& job, std::uint16_t tile_width,
                                std::uint8_t bytes_per_sample, const std::byte* tile);

// ------------------------------------------------------- plans and executor

class ThreadPool;

// The tile jobs of one read, of any number of files and batch items.
struct Plan {
    std::vector<TileJob> jobs;
    TileSpec spec;
    // Item k's spec for jobs with item k + 1, where a batch's items differ in
    // tiles; empty: every job takes spec.
    std::vector<TileSpec> item_specs;

    const TileSpec& spec_of(const TileJob& job) const {
        return job.item == 0 || item_specs.empty() ? spec : item_specs[job.item - 1];
    }
};

// One job per tile and band of the window, decoded in place where the rows
// fit. A window reaching past the raster's edge (the block read of a whole
// edge tile) takes the samples its tiles store there; no tile beyond them.
VORN_EXPORT Plan build_plan(const Header& header, FileReader* reader, int x_off, int y_off,
                            int x_size, int y_size, std::byte* dst, std::span<const int> bands,
                            std::int64_t pixel_stride, std::int64_t line_stride,
                            std::int64_t band_stride);

// Runs a plan's jobs, the one place that chooses how their bytes come:
// positioned reads of local files, or, when any file lies behind a network,
// runs of adjacent tiles fetched together across the whole plan. All jobs go
// out in one dispatch; a tile several jobs need is read and decoded once. On
// failure the first failing job's cause comes back to the calling thread;
// no worker raises anything through GDAL.
class VORN_EXPORT Executor {
public:
    // pool null: every job on the calling thread. in_flight: at most this
    // many of the read's tasks at once (0: as many as the pool has workers).
    explicit Executor(ThreadPool* pool, unsigned in_flight = 0)
        : pool(pool), in_flight(in_flight) {}
    // A read's threads: below 2 on the calling thread, else on the process's
    // pool, grown to that many workers (at most 1024), with at most that
    // many tasks in flight.
    static Executor for_threads(int threads);
    std::expected<void, TileFailure> run(const Plan& plan) const;

private:
    ThreadPool* pool;
    unsigned in_flight;
};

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

// ------------------------------------------------------------- GDAL driver

// GDAL's persistent auxiliary metadata (.aux.xml) and its default overview
// and mask managers (.ovr, .msk) serve what the file itself does not hold.
class VORN_EXPORT Image : public GDALPamDataset {
public:
    static const char* const OPEN_OPTION_HEADER;
    static const char* const OPEN_OPTION_THREADS;

    Image();
    ~Image() override;

    static int Identify(GDALOpenInfo* info);
    static GDALDataset* Open(GDALOpenInfo* info);

    CPLErr IRasterIO(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                     void* data, int buf_x_size, int buf_y_size, GDALDataType buf_type,
                     int band_list_count, int* band_list, GSpacing pixel_space,
                     GSpacing line_space, GSpacing band_space,
                     GDALRasterIOExtraArg* extra) override;

    const Header& header() const { return header_; }
    VSIVirtualHandle* file() const { return file_.get(); }
    // The process's pool when the dataset decodes on two or more threads,
    // else null; asked anew on each read, so a fork child uses its own.
    ThreadPool* pool() const;
    FileReader* reader() const { return reader_ ? &*reader_ : nullptr; }
    // Decoding threads of each read ("NUM_THREADS"); below 2: inline.
    unsigned threads() const { return threads_; }

private:
    friend class Band;
    friend struct ImageOpener;
    // A reduced-resolution read served by the best overview GDAL's default
    // manager knows (an .ovr beside the file), as GTiff serves one; false
    // when none suits and the read is the driver's own.
    bool read_overview(int x_off, int y_off, int x_size, int y_size, void* data, int buf_x_size,
                       int buf_y_size, GDALDataType buf_type, int band_list_count,
                       int* band_list, GSpacing pixel_space, GSpacing line_space,
                       GSpacing band_space, const GDALRasterIOExtraArg& extra, CPLErr& result);

    Header header_;
    std::shared_ptr<VSIVirtualHandle> file_;
    mutable std::optional<FileReader> reader_;
    unsigned threads_ = 0;  // decoding threads from "NUM_THREADS"; below 2: inline
    // The overview datasets are GDAL's (GTiff), whose reads are not for
    // several threads at once.
    std::mutex overview_lock_;
};

VORN_EXPORT void register_driver();

// ------------------------------------------------------------------- writer
// Makes conforming files: little-endian BigTIFF, one IFD before the tiles,
// band-separate tiles, each one OpenZL frame, back to back in blob tile order.

// Where the writer's files sit between size and decode speed. Every profile
// compresses each tile with a few OpenZL graphs and keeps one frame; all
// decode the same way.
enum class CompressionProfile : std::uint8_t {
    fast,      // one graph (differences, byte planes of wider samples, zstd 9
               // with raw literals): quickest packing and decoding; files
               // 1.15-1.4x the default's for integers, ~2.5x for floats
    balanced,  // "default": the frame that reads soonest at 200 MB/s a thread,
               // its bytes plus its decode time: a few percent of size never
               // buys a much slower decode
    small,     // more graphs, higher levels, the smallest frame: slowest packing
};

// "fast", "default", "small"; and back (empty for any other name).
VORN_EXPORT const char* profile_name(CompressionProfile profile);
VORN_EXPORT std::optional<CompressionProfile> profile_from_name(std::string_view name);

// The overviews `pack_dataset` builds beside the file (DST.ovr, and
// DST.msk.ovr for a mask beside it), as GDAL's default overview manager keeps
// them: a tiled GTiff of every band, ZSTD (DEFLATE where libtiff lacks it)
// with a predictor, built by GDAL's overview machinery from the source.
struct OverviewOptions {
    // Levels by `automatic_overview_levels`; false: `levels` as given (none
    // when empty).
    bool automatic = true;
    std::vector<int> levels{};
    // A name of GDAL's overview resampling (AVERAGE, CUBIC, ...); empty:
    // NEAREST for paletted or signed-byte sources, else CUBIC, as GDAL's COG
    // driver picks. Masks always take NEAREST.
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
    CompressionProfile profile = CompressionProfile::balanced;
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
VORN_EXPORT std::expected<std::vector<std::byte>, std::string> pack_dataset(
    GDALDatasetH source, const StagedPack& output, const WriteOptions& options = {});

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

}  // namespace vorn

extern "C" VORN_EXPORT void GDALRegister_VORN();
