#include "gdal/remote_read.hpp"

#include "gdal/frame_cache.hpp"
#include "gdal/tile_cache.hpp"
#include "platform/file_handle.hpp"
#include "platform/gdal_errors.hpp"
#include "platform/pool.hpp"
#include "read/process.hpp"
#include "read/runs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace vorn {

namespace {

// At most this many bytes of frames a block read fetches ahead along its row
// of tiles: four of the largest pieces, one round of requests.
constexpr std::uint64_t ROW_AHEAD_BYTES = 4 * MAX_PIECE_BYTES;
// ... and a read across the whole width down the file, at most this many
// (or a quarter of the frame cache): one round of requests instead of one a
// row of tiles.
constexpr std::uint64_t ROWS_AHEAD_BYTES = 4 * MAX_PIECE_BYTES;

// The frames worth fetching with the plan's: not in the plan, not cached.
std::vector<ExtraFrame> companions_of(const Image& image, const Plan& plan, FrameCache& cache,
                                      Companions companions) {
    const Header& h = image.header();
    FileReader* const reader = plan.jobs.front().reader;
    std::vector<std::uint32_t> tiles;  // blob order
    std::vector<bool> wanted(h.band_count + 1u, false);
    for (const TileJob& j : plan.jobs) wanted[j.band] = true;
    const auto position_of = [&](const TileJob& j) { return j.tile_row * h.tiles_across + j.tile_col; };
    std::vector<std::uint32_t> positions;
    positions.reserve(plan.jobs.size());
    for (const TileJob& j : plan.jobs) positions.push_back(position_of(j));
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (const std::uint32_t p : positions)
        for (unsigned b = 1; b <= h.band_count; ++b)
            if (!wanted[b]) tiles.push_back(p * h.band_count + (b - 1));
    // A read across the whole width (GDAL's chunked copies, strip by strip)
    // goes on down the file: the rows of tiles after its own come with it.
    const std::uint32_t last_col = h.tiles_across - 1;
    std::uint32_t min_col = last_col, max_col = 0, last_row = 0;
    for (const TileJob& j : plan.jobs) {
        min_col = std::min(min_col, j.tile_col);
        max_col = std::max(max_col, j.tile_col);
        last_row = std::max(last_row, j.tile_row);
    }
    if (companions == Companions::other_bands && min_col == 0 && max_col == last_col) {
        // Whole rows of tiles, so the read that reaches past them starts a
        // row of its own rather than a piece of one.
        const std::uint32_t per_row = h.tiles_across * h.band_count;
        const std::uint64_t bound = std::min(ROWS_AHEAD_BYTES, cache.budget() / 4);
        std::uint64_t ahead = 0;
        for (std::uint32_t row = last_row + 1; row < h.tiles_down; ++row) {
            std::uint64_t bytes = 0;
            for (std::uint32_t t = row * per_row; t < (row + 1) * per_row; ++t) bytes += h.tile_byte_counts[t];
            if (ahead + bytes > bound) break;
            for (std::uint32_t t = row * per_row; t < (row + 1) * per_row; ++t) tiles.push_back(t);
            ahead += bytes;
        }
    }
    if (companions == Companions::rest_of_row && plan.jobs.size() == 1) {
        const TileJob& j = plan.jobs.front();
        const std::uint32_t first = position_of(j) * h.band_count + (j.band - 1u) + 1;
        const std::uint32_t row_end = (j.tile_row + 1) * h.tiles_across * h.band_count;
        std::uint64_t ahead = 0;
        for (std::uint32_t t = first; t < row_end && ahead < ROW_AHEAD_BYTES; ++t) {
            tiles.push_back(t);
            ahead += h.tile_byte_counts[t];
        }
    }
    std::sort(tiles.begin(), tiles.end());
    tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
    std::vector<ExtraFrame> extras;
    std::uint64_t bytes = 0;
    for (const std::uint32_t t : tiles) {
        const std::uint64_t offset = h.tile_offsets[t];
        if (h.tile_byte_counts[t] == 0 || cache.contains(offset)) continue;
        extras.push_back({reader, offset, h.tile_byte_counts[t]});
        bytes += h.tile_byte_counts[t];
    }
    // More than half the cache would push out what the next reads want: a
    // read of one band of a large area fetches that band alone.
    if (bytes > cache.budget() / 2) extras.clear();
    return extras;
}

// The dataset's frame cache as the executor sees it: frames it holds, and
// the companions of a read's remaining jobs to fetch into it.
class CachedFrames final : public FrameSource {
public:
    CachedFrames(const Image& image, FrameCache& cache, Companions companions)
        : image(image), cache(cache), companions(companions) {}
    Frame held(const TileJob& job) override { return cache.find(job.offset); }
    std::vector<ExtraFrame> extras(const Plan& fetched) override {
        return companions_of(image, fetched, cache, companions);
    }
    void keep(std::uint64_t offset, std::span<const std::byte> frame) noexcept override {
        cache.keep(offset, frame);
    }

private:
    const Image& image;
    FrameCache& cache;
    const Companions companions;
};

// At most this many bytes of an overview's blocks are fetched ahead for the
// other bands: what GDAL's network layer keeps of a file by default (16 MiB).
constexpr std::uint64_t MAX_WARM_BYTES = 16 << 20;

}  // namespace

void warm_overview_bands(Image& image, int x_off, int y_off, int x_size, int y_size, int buf_x_size,
                         int buf_y_size, int band_list_count, const GDALRasterIOExtraArg& extra) {
    const int bands = image.GetRasterCount();
    if (band_list_count >= bands || image.reader() == nullptr || !image.reader()->remote()) return;
    GDALRasterIOExtraArg args = extra;
    int x = x_off, y = y_off, w = x_size, h = y_size;
    const int level = GDALBandGetBestOverviewLevel2(image.GetRasterBand(1), x, y, w, h, buf_x_size,
                                                    buf_y_size, &args);
    if (level < 0) return;
    GDALRasterBand* const first = image.GetRasterBand(1)->GetOverview(level);
    GDALDataset* const ovr = first != nullptr ? first->GetDataset() : nullptr;
    if (ovr == nullptr) return;
    // An overview file's later levels are datasets without a name; its first
    // level's is the file's.
    std::string path = ovr->GetDescription();
    if (path.empty())
        if (GDALRasterBand* const top = image.GetRasterBand(1)->GetOverview(0); top && top->GetDataset())
            path = top->GetDataset()->GetDescription();
    if (!is_remote(path.c_str())) return;
    int bw = 0, bh = 0;
    first->GetBlockSize(&bw, &bh);
    if (bw <= 0 || bh <= 0 || w <= 0 || h <= 0) return;
    // The overview's blocks of every band in the window, where the driver
    // that reads it tells where they lie (GTiff does).
    std::vector<TileJob> blocks;
    std::uint64_t bytes = 0;
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* const overview = image.GetRasterBand(b)->GetOverview(level);
        if (overview == nullptr) return;
        for (int by = y / bh; by <= (y + h - 1) / bh; ++by)
            for (int bx = x / bw; bx <= (x + w - 1) / bw; ++bx) {
                // A block GDAL's cache holds is read from there.
                if (GDALRasterBlock* held = overview->TryGetLockedBlockRef(bx, by)) {
                    held->DropLock();
                    continue;
                }
                const std::string key = std::to_string(bx) + "_" + std::to_string(by);
                const char* offset = overview->GetMetadataItem(("BLOCK_OFFSET_" + key).c_str(), "TIFF");
                const char* size = overview->GetMetadataItem(("BLOCK_SIZE_" + key).c_str(), "TIFF");
                if (offset == nullptr || size == nullptr) return;
                const std::uint64_t o = std::strtoull(offset, nullptr, 10), n = std::strtoull(size, nullptr, 10);
                if (n == 0 || n > UINT32_MAX) continue;
                TileJob block;
                block.offset = o;
                block.compressed_bytes = static_cast<std::uint32_t>(n);
                blocks.push_back(block);
            }
    }
    // A pixel-interleaved overview's bands share their blocks: each counts once.
    std::sort(blocks.begin(), blocks.end(),
              [](const TileJob& a, const TileJob& b) { return a.offset < b.offset; });
    blocks.erase(std::unique(blocks.begin(), blocks.end(),
                             [](const TileJob& a, const TileJob& b) { return a.offset == b.offset; }),
                 blocks.end());
    for (const TileJob& block : blocks) bytes += block.compressed_bytes;
    if (blocks.size() < 2 || bytes > MAX_WARM_BYTES) return;
    if (!image.frames().first_warming({ovr, x, y, w, h})) return;
    // Runs shaped by the costs, each read once through a handle of its own
    // on a fetching thread, all at once: GDAL's network layer keeps what it
    // downloads of the file, and the overview's driver reads the blocks from
    // there.
    const RunPlan runs = plan_runs(blocks, choose_shape(blocks, FetchCosts::current()));
    ThreadPool::Batch fetching(fetch_pool());
    try {
        for (const Run& run : runs.runs)
            fetching.submit([&path, offset = run.offset, size = run.size] {
                const GdalErrorGuard<KeepNothing> quiet;
                FileHandle file(path.c_str(), "rb");
                if (!file) return;
                const std::unique_ptr<std::byte[]> scratch(new (std::nothrow) std::byte[size]);
                if (scratch && VSIFSeekL(file.get(), offset, SEEK_SET) == 0)
                    (void)VSIFReadL(scratch.get(), 1, size, file.get());
            });
    } catch (...) {
        // The runs already queued read path: they end before it goes, and
        // the read itself goes on without the rest.
    }
    fetching.wait();
}

CPLErr run_remote(Image& image, Plan& plan, Companions companions) {
    CachedFrames frames(image, image.frames(), companions);
    plan.frames = &frames;
    return run_on_caller(image, plan);
}

}  // namespace vorn
