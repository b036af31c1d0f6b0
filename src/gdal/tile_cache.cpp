#include "gdal/tile_cache.hpp"

#include "gdal/band.hpp"
#include "platform/gdal_errors.hpp"
#include "read/decoder.hpp"
#include "read/pool.hpp"
#include "read/tile_failure.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vorn {

namespace {

// Where one job's pixels sit in the destination and in its tile.
struct Part {
    std::byte* dst;
    std::int64_t pixel_stride, line_stride;
    std::uint32_t col, row, cols, rows;
};

Part part_of(const TileJob& j, const TileSpec& spec) {
    if (j.direct_dst != nullptr) {
        const std::int64_t s = spec.bytes_per_sample;
        return {j.direct_dst, s, s * spec.tile_width, 0, 0, spec.tile_width, spec.tile_height};
    }
    return {j.copy_dst, j.pixel_stride, j.line_stride, j.col_in_tile, j.row_in_tile, j.cols, j.rows};
}

// Copies a part from the destination back into a whole tile (tile_width
// samples a row): the reverse of the decoder's placing.
void copy_into_tile(const Part& p, const TileSpec& spec, std::byte* tile) {
    const std::size_t s = spec.bytes_per_sample;
    for (std::uint32_t r = 0; r < p.rows; ++r) {
        std::byte* t = tile + ((std::size_t(p.row) + r) * spec.tile_width + p.col) * s;
        const std::byte* d = p.dst + std::int64_t(r) * p.line_stride;
        if (p.pixel_stride == std::int64_t(s)) {
            std::memcpy(t, d, p.cols * s);
            continue;
        }
        for (std::uint32_t c = 0; c < p.cols; ++c, t += s, d += p.pixel_stride) std::memcpy(t, d, s);
    }
}

// Whether the job wrote every sample its tile has inside the raster.
bool covers_tile(const Part& p, const TileJob& j, const Header& h) {
    const std::uint32_t cols = std::min<std::uint32_t>(h.tile_width, h.width - j.tile_col * h.tile_width);
    const std::uint32_t rows = std::min<std::uint32_t>(h.tile_height, h.height - j.tile_row * h.tile_height);
    return p.col == 0 && p.row == 0 && p.cols == cols && p.rows == rows;
}

Band& band_of(Image& image, int number) { return *static_cast<Band*>(image.GetRasterBand(number)); }

struct Hit {
    TileJob job;
    GDALRasterBlock* block;
};

void copy_hit(const Hit& hit, const TileSpec& spec) noexcept {
    place_decoded_tile(hit.job, spec, static_cast<const std::byte*>(hit.block->GetDataRef()));
    hit.block->DropLock();
}

// Runs work(from, to) over [0, count) in as many slices as the pool has
// threads (on the calling thread alone without a pool). work never throws.
template <class Work>
void in_slices(ThreadPool* pool, std::size_t count, const Work& work) {
    const std::size_t slices = pool == nullptr ? 1 : std::min(count, pool->worker_count());
    if (slices < 2) {
        work(std::size_t{0}, count);
        return;
    }
    struct Slice {
        const Work* work;
        std::size_t from, to;
    };
    std::vector<Slice> parts;
    parts.reserve(slices);
    for (std::size_t i = 0; i < slices; ++i)
        parts.push_back({&work, count * i / slices, count * (i + 1) / slices});
    ThreadPool::Batch batch(*pool);
    std::size_t submitted = 0;
    try {
        for (; submitted < parts.size(); ++submitted)
            batch.submit([p = &parts[submitted]] { (*p->work)(p->from, p->to); });
    } catch (...) {
        batch.wait();
        for (std::size_t i = submitted; i < parts.size(); ++i) work(parts[i].from, parts[i].to);
        throw;
    }
    batch.wait();
}

// Puts a decoded tile in its band's block cache.
void keep_decoded(Image& image, const TileJob& j, const TileSpec& spec) noexcept {
    const Header& h = image.header();
    Band& band = band_of(image, j.band);
    // A full cache refuses quietly: keeping tiles is a bonus, not the read.
    const GdalErrorGuard<KeepNothing> quiet;
    try {
        if (j.direct_dst != nullptr) {  // the whole tile, as a block holds it
            band.keep_tile(int(j.tile_col), int(j.tile_row), [&](std::byte* tile) {
                std::memcpy(tile, j.direct_dst, h.tile_bytes);
            });
            return;
        }
        const Part p = part_of(j, spec);
        if (!covers_tile(p, j, h)) return;
        const bool edge = p.cols < h.tile_width || p.rows < h.tile_height;
        band.keep_tile(int(j.tile_col), int(j.tile_row), [&](std::byte* tile) {
            // Samples past the raster's edge are not in the destination.
            if (edge) std::memset(tile, 0, h.tile_bytes);
            copy_into_tile(p, spec, tile);
        });
    } catch (...) {  // the band's lock could not be taken: the tile stays out
    }
}

}  // namespace

bool row_from_cache(Image& image, int band_number, int x0, int y, int w, std::byte* dst) {
    const Header& h = image.header();
    const std::size_t s = h.bytes_per_sample;
    Band& band = band_of(image, band_number);
    const int tile_row = y / h.tile_height;
    const std::size_t in_tile = std::size_t(y % h.tile_height) * h.tile_width * s;
    for (int x = x0; x < x0 + w; x += h.tile_width) {
        GDALRasterBlock* block = band.cached_tile(x / h.tile_width, tile_row);
        if (block == nullptr) return false;
        const int cols = std::min<int>(h.tile_width, x0 + w - x);
        std::memcpy(dst + std::size_t(x - x0) * s,
                    static_cast<const std::byte*>(block->GetDataRef()) + in_tile, cols * s);
        block->DropLock();
    }
    return true;
}

CPLErr run_on_caller(const Image& image, const Plan& plan) {
    const auto ran = Executor(image.pool()).run(plan);
    if (ran) return CE_None;
    raise_failure(ran.error());
    return CE_Failure;
}

bool fits_block_cache(const Header& h, std::int64_t w, std::int64_t ht, int band_count) {
    const std::int64_t across = (w + h.tile_width - 1) / h.tile_width + 1;
    const std::int64_t down = (ht + h.tile_height - 1) / h.tile_height + 1;
    const double bytes = double(across) * double(down) * double(band_count) * double(h.tile_bytes);
    return bytes <= double(GDALGetCacheMax64()) / 2;
}

CPLErr read_through_cache(Image& image, int x_off, int y_off, int x_size, int y_size,
                          std::byte* dst, std::span<const int> bands, GSpacing pixel_space,
                          GSpacing line_space, GSpacing band_space, bool keep) {
    const Header& h = image.header();
    Plan plan = build_plan(h, image.reader(), x_off, y_off, x_size, y_size, dst, bands,
                           pixel_space, line_space, band_space);
    // Tiles found in the cache are copied from there (locked against eviction
    // until then); the rest stay in the plan.
    std::vector<Hit> hits;
    std::size_t kept = 0;
    for (const TileJob& j : plan.jobs) {
        GDALRasterBlock* block = band_of(image, j.band).cached_tile(int(j.tile_col), int(j.tile_row));
        if (block == nullptr)
            plan.jobs[kept++] = j;
        else
            hits.push_back({j, block});
    }
    plan.jobs.resize(kept);
    // Hits are copied on the pool; an exception leaves no block locked.
    in_slices(image.pool(), hits.size(), [&](std::size_t from, std::size_t to) noexcept {
        for (std::size_t i = from; i < to; ++i) copy_hit(hits[i], plan.spec);
    });

    // A tile the window covers in part is decoded whole to be kept, into one
    // buffer for all such tiles of the read, and its part copied from there.
    std::vector<TileJob> parts;
    std::unique_ptr<std::byte[]> whole;
    if (keep) {
        for (const TileJob& j : plan.jobs)
            if (!covers_tile(part_of(j, plan.spec), j, h)) parts.push_back(j);
        if (!parts.empty()) whole.reset(new (std::nothrow) std::byte[parts.size() * h.tile_bytes]);
        if (!whole) parts.clear();  // then only the tiles decoded whole are kept
        std::size_t k = 0;
        for (TileJob& j : plan.jobs) {
            if (parts.empty() || covers_tile(part_of(j, plan.spec), j, h)) continue;
            TileJob into = j;
            into.copy_dst = nullptr;
            into.direct_dst = whole.get() + k++ * h.tile_bytes;
            into.col_in_tile = into.row_in_tile = into.cols = into.rows = 0;
            into.line_stride = into.pixel_stride = 0;
            j = into;
        }
    }

    if (run_on_caller(image, plan) != CE_None) return CE_Failure;
    if (!keep) return CE_None;
    for (std::size_t k = 0; k < parts.size(); ++k)
        place_decoded_tile(parts[k], plan.spec, whole.get() + k * h.tile_bytes);
    // Kept on the pool; each tile takes its band's lock while it is filled.
    in_slices(image.pool(), plan.jobs.size(), [&](std::size_t from, std::size_t to) noexcept {
        for (std::size_t i = from; i < to; ++i) keep_decoded(image, plan.jobs[i], plan.spec);
    });
    return CE_None;
}

}  // namespace vorn
