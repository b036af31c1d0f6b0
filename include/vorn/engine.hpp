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
// False after raising exactly one CE_Failure through CPLError ("vorn: " and
// the failure's line). Never throws.
VORN_EXPORT bool decode_tile(const TileJob& job, const TileSpec& spec);
VORN_EXPORT void copy_tile_part(const TileJob& job, std::uint16_t tile_width,
                                std::uint8_t bytes_per_sample, const std::byte* tile);

// ------------------------------------------------------- plans and executor

class ThreadPool;

struct Plan {
    std::vector<TileJob> jobs;
    TileSpec spec;
};

VORN_EXPORT Plan build_plan(const Header& header, FileReader* reader, int x_off, int y_off,
                            int x_size, int y_size, std::byte* dst, std::span<const int> bands,
                            std::int64_t pixel_stride, std::int64_t line_stride,
                            std::int64_t band_stride);

// Runs a plan's jobs: on the calling thread without a pool, else on the
// process's pool (the one a dataset's Image::pool() returns). On failure the
// first failing job's cause comes back to the calling thread; no worker
// raises anything through GDAL.
class VORN_EXPORT Executor {
public:
    explicit Executor(ThreadPool* pool) : pool(pool) {}
    std::expected<void, TileFailure> run(const Plan& plan) const;
    // Whether run decodes this plan on the pool's workers (else on the caller's thread).
    bool uses_pool(const Plan& plan) const { return pool != nullptr && plan.jobs.size() >= 2; }

private:
    ThreadPool* pool;
};

}  // namespace vorn
