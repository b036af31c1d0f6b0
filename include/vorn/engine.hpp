// vorn's read engine, for callers that plan and run tile decodes themselves:
// the tile jobs of a window (build_plan), their runner (Executor) and the
// decoder of one job. Most callers want the reads of <vorn/vorn.hpp>, which
// plan, run and report for them. Like <vorn/vorn.hpp> it needs GDAL's C
// header alone; a FileReader reads a handle of GDAL's virtual file layer (a
// VSILFILE* is one).
#pragma once

#include <vorn/vorn.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class VSIVirtualHandle;

namespace vorn {

// ------------------------------------------------------------- tile shapes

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

VORN_EXPORT TileSpec make_tile_spec(const Header& header);

// ------------------------------------------------------------- tile decoder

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
        fetch_failed,           // a network request failed: detail holds its cause
    };
    Kind kind = Kind::short_read;
    TileJob job;
    TileSpec spec;
    std::uint64_t bytes = 0;  // short read: bytes read; unexpected output: decoded bytes
    std::uint32_t type = 0;   // unexpected output: OpenZL's output type
    std::uint32_t width = 0;  // unexpected output: element width
    char detail[192] = {};    // OpenZL's error name, or the file system's own message
    std::uint32_t item = 0;   // the batch item that needed the tile, from 1 (0: not a batch)
    std::uint16_t http_status = 0;  // fetch failed: the HTTP error status answered (0: none)
};

// One line: the reason, then the file, band, tile, offset and size.
VORN_EXPORT std::string describe(const TileFailure& failure);
// False after raising exactly one CE_Failure through CPLError ("vorn: " and
// the failure's line). Never throws.
VORN_EXPORT bool decode_tile(const TileJob& job, const TileSpec& spec);
VORN_EXPORT void copy_tile_part(const TileJob& job, std::uint16_t tile_width,
                                std::uint8_t bytes_per_sample, const std::byte* tile);

// ------------------------------------------------------- plans and executor

class ThreadPool;
struct Plan;

// A frame fetched for later reads rather than decoded (another band's, the
// rest of a row of tiles): where it lies.
struct ExtraFrame {
    FileReader* reader = nullptr;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// Compressed frames a read's caller keeps from one read to the next (the
// plug-in's cache of frames fetched over a network), which the executor
// consults for a plan whose files lie behind a network: jobs whose frame it
// holds decode from there; the rest are fetched together with the extra
// frames it names, which come back to keep. held and extras run on the
// thread that runs the plan; keep on a fetching or decoding thread, and
// never throws (frame is valid during the call only).
class FrameSource {
public:
    using Frame = std::shared_ptr<const std::vector<std::byte>>;
    // The job's frame (its compressed_bytes), or null.
    virtual Frame held(const TileJob& job) = 0;
    // The frames worth fetching with those of fetched, the plan's jobs
    // whose frames it does not hold.
    virtual std::vector<ExtraFrame> extras(const Plan& fetched) = 0;
    virtual void keep(std::uint64_t offset, std::span<const std::byte> frame) noexcept = 0;

protected:
    ~FrameSource() = default;
};

// The tile jobs of one read, of any number of files and batch items.
struct Plan {
    std::vector<TileJob> jobs;
    TileSpec spec;
    // Item k's spec for jobs with item k + 1, where a batch's items differ in
    // tiles; empty: every job takes spec.
    std::vector<TileSpec> item_specs;
    // None: every frame is read or fetched.
    FrameSource* frames = nullptr;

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
// runs of adjacent tiles fetched together across the whole plan (frames the
// plan's FrameSource holds decoded from there, its extras fetched with them
// and handed back to it). All jobs go out in one dispatch, at most in_flight
// of them at once; a tile several jobs need is read and decoded once. On
// failure the first failing job's cause comes back to the calling thread;
// no worker raises anything through GDAL. The pool is the process's (the
// one a dataset's Image::pool() returns) or null.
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

}  // namespace vorn
