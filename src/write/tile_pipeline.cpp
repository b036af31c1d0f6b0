/*
 * Compresses a raster one row of tiles at a time, appends the frames to an open file and returns
 * their byte counts. The calling thread reads a strip into a slot, hands its tiles to pool tasks,
 * or compresses them itself when there is one thread, and later waits for that slot and writes its
 * frames in order. With a pool two slots alternate, so one row can be compressed while the next is
 * read. The first error from any thread is kept under a mutex, and an atomic flag lets tasks that
 * have not begun return early.
 */
#include "write/tile_pipeline.hpp"

#include "platform/pool.hpp"
#include "write/edge_fill.hpp"
#include "write/tile_codec.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace vorn {

namespace {

// One compressor and one tile buffer, reused for every tile of a thread.
struct TileWorkspace {
    explicit TileWorkspace(const CodecSettings& settings) : compressor(settings) {}
    TileCompressor compressor;
    std::vector<std::byte> tile;
};

// One row of tiles on its way through: the strip read from the source and
// the frames of its tiles, in blob tile order within the row.
struct RowSlot {
    std::vector<std::byte> strip;
    std::uint32_t rows = 0;
    std::vector<std::vector<std::byte>> frames;
    std::optional<ThreadPool::Batch> batch;
};

// Source and file are used on the calling thread alone, so neither needs a lock. Tasks read the
// strips and write only their own frame, their thread's workspace and the error state.
class Pipeline {
public:
    Pipeline(const RasterGeometry& g, StripSource& source, VSILFILE* file,
             const PipelineOptions& options)
        : g(g), source(source), file(file), options(options),
          tiles_per_row(std::size_t{g.tiles_across} * g.band_count),
          slots(options.threads > 1 ? 2 : 1) {
        // Sized once here, because tasks of a row assign different elements at the same time and
        // the vector must not move under them.
        for (auto& s : slots) s.frames.resize(tiles_per_row);
        if (options.threads > 1) pool = std::make_unique<ThreadPool>(options.threads);
    }

    // With the flag raised, tasks still queued return without compressing, which shortens an early
    // exit.
    ~Pipeline() {
        // Tasks point into the slots: let every one of them finish first.
        failed = true;
        pool.reset();
    }

    std::expected<std::vector<std::uint32_t>, Error> run() {
        counts.reserve(g.tile_count());
        if (!report_progress(0.0)) return cancelled();
        for (std::uint32_t r = 0; r < g.tiles_down; ++r) {
            RowSlot& slot = slots[r % slots.size()];
            // The slot still holds row r - slots.size(), whose tasks read the strip that fill is
            // about to overwrite. With two slots, row 2 first waits for and writes row 0, which
            // also keeps the file in row order.
            if (r >= slots.size())
                if (auto done = finish_row(slot, r - slots.size()); !done) return fail(done.error());
            if (auto filled = fill(slot, r); !filled)
                return fail({Cause::unreadable, std::move(filled.error())});
            start_row(slot);
        }
        // The rows started but not yet written: with 5 tile rows and 2 slots the loop wrote rows 0
        // to 2, leaving 3 and 4. The comparison keeps the unsigned subtraction from wrapping when
        // there are fewer rows than slots.
        const std::uint32_t first_open = g.tiles_down > slots.size()
                                             ? g.tiles_down - static_cast<std::uint32_t>(slots.size())
                                             : 0;
        for (std::uint32_t r = first_open; r < g.tiles_down; ++r)
            if (auto done = finish_row(slots[r % slots.size()], r); !done) return fail(done.error());
        return std::move(counts);
    }

private:
    std::expected<void, std::string> fill(RowSlot& slot, std::uint32_t tile_row) {
        const std::uint32_t row0 = tile_row * g.tile_height;
        // The last strip may be shorter: 70 image rows in tiles of 32 leave 6 rows from row 64 on.
        slot.rows = std::min<std::uint32_t>(g.tile_height, g.height - row0);
        slot.strip.resize(std::size_t{g.band_count} * slot.rows * g.width * g.sample.bytes());
        return source.read(row0, slot.rows, slot.strip.data());
    }

    void start_row(RowSlot& slot) {
        if (!pool) {
            for (std::size_t i = 0; i < tiles_per_row; ++i) compress(inline_workspace(), slot, i);
            return;
        }
        slot.batch.emplace(*pool);
        for (std::size_t i = 0; i < tiles_per_row; ++i)
            slot.batch->submit([this, &slot, i] {
                // Built at a thread's first tile and kept until the thread ends, so the compressor
                // and its buffers are not set up again for each tile.
                thread_local std::optional<TileWorkspace> workspace;
                // A skipped tile leaves an old or empty frame behind. It cannot reach the file,
                // because finish_row tests the flag before it writes.
                if (failed) return;
                try {
                    if (!workspace) workspace.emplace(this->options.codec);
                    compress(*workspace, slot, i);
                } catch (const std::bad_alloc&) {
                    record({Cause::out_of_memory, "out of memory compressing a tile"});
                }
            });
    }

    TileWorkspace& inline_workspace() {
        if (!own) own.emplace(options.codec);
        return *own;
    }

    // Tile i of the row: band i % band_count at tile column i / band_count.
    void compress(TileWorkspace& w, RowSlot& slot, std::size_t i) {
        const std::size_t s = g.sample.bytes();
        // With 3 bands, i = 7 is band 1 at tile column 2.
        const std::uint32_t band = static_cast<std::uint32_t>(i % g.band_count);
        const std::uint32_t col0 = static_cast<std::uint32_t>(i / g.band_count) * g.tile_width;
        const std::uint32_t cols = std::min<std::uint32_t>(g.tile_width, g.width - col0);
        const std::size_t tile_row_bytes = std::size_t{g.tile_width} * s;
        const std::size_t image_row_bytes = std::size_t{g.width} * s;
        // The reused buffer still holds the previous tile. The copy below replaces just the part
        // the image covers, and an edge tile needs fill_tile_edges for the rest.
        w.tile.resize(g.tile_bytes());
        // Bands follow each other in the strip at slot.rows rows apiece, so in a short last strip
        // the step from band to band shrinks too.
        const std::byte* band_rows = slot.strip.data() + std::size_t{band} * slot.rows * image_row_bytes;
        for (std::uint32_t r = 0; r < slot.rows; ++r)
            std::memcpy(w.tile.data() + r * tile_row_bytes,
                        band_rows + r * image_row_bytes + std::size_t{col0} * s, cols * s);
        // Edge tiles are stored full size. Their graph is chosen on the
        // whole tile: sampled rows of padding are unlike the content.
        const bool edge = cols < g.tile_width || slot.rows < g.tile_height;
        if (edge) fill_tile_edges(w.tile.data(), s, g.tile_width, g.tile_height, cols, slot.rows);
        auto done = w.compressor.compress(w.tile.data(), s,
                                          std::size_t{g.tile_width} * g.tile_height, slot.frames[i],
                                          edge ? 0 : g.tile_width);
        if (!done) record({Cause::cannot_compress, std::move(done.error())});
    }

    std::expected<void, Error> finish_row(RowSlot& slot, std::uint32_t tile_row) {
        // Waiting comes before the flag is tested: until the batch is done a task may still write
        // a frame or record an error.
        if (slot.batch) slot.batch->wait();
        if (failed) return std::unexpected(first_error());
        // One count is pushed per written frame, so counts.size() is the number of the current
        // tile in the whole file, as the messages give it.
        for (const auto& frame : slot.frames) {
            if (frame.size() > 0xFFFFFFFFu)
                return vorn::fail(Cause::cannot_compress,
                                  "tile " + std::to_string(counts.size()) + " compressed to " +
                                      std::to_string(frame.size()) +
                                      " bytes, more than a tile byte count can hold");
            if (VSIFWriteL(frame.data(), 1, frame.size(), file) != frame.size())
                return vorn::fail(Cause::cannot_write, "tile " + std::to_string(counts.size()) +
                                                           ": " + std::strerror(errno));
            counts.push_back(static_cast<std::uint32_t>(frame.size()));
        }
        if (!report_progress(double(tile_row + 1) / g.tiles_down)) return cancelled();
        return {};
    }

    bool report_progress(double fraction) {
        return options.progress == nullptr ||
               options.progress(fraction, nullptr, options.progress_arg) != FALSE;
    }

    std::unexpected<Error> cancelled() {
        return fail({Cause::interrupted, "interrupted by the progress callback"});
    }

    std::unexpected<Error> fail(Error e) {
        record(std::move(e));
        return std::unexpected(first_error());
    }

    void record(Error e) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::move(e);
        // Raised after the error is stored and under the same lock, so a thread that sees the flag
        // through a recorded failure finds a value in first_error, which dereferences it
        // unchecked.
        failed = true;
    }

    Error first_error() {
        std::lock_guard lock(error_mutex);
        return *error;
    }

    const RasterGeometry& g;
    StripSource& source;
    VSILFILE* file;
    const PipelineOptions& options;
    const std::size_t tiles_per_row;
    std::vector<std::uint32_t> counts;
    std::vector<RowSlot> slots;
    std::optional<TileWorkspace> own;
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<Error> error;  // the first failure
    std::unique_ptr<ThreadPool> pool;  // last: destroyed before the slots it works on
};

}  // namespace

std::expected<std::vector<std::uint32_t>, Error> write_tiles(const RasterGeometry& geometry,
                                                             StripSource& source, VSILFILE* file,
                                                             const PipelineOptions& options) {
    Pipeline pipeline(geometry, source, file, options);
    return pipeline.run();
}

}  // namespace vorn
