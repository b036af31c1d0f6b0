#include "gdal/tile_cache.hpp"

#include "gdal/band.hpp"
#include "gdal/remote_read.hpp"
#include "platform/gdal_errors.hpp"
#include "platform/stream_copy.hpp"
#include "read/decoder.hpp"
#include "platform/pool.hpp"
#include "read/tile_failure.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorn {

namespace {

Band& band_of(Image& image, int number) { return *static_cast<Band*>(image.GetRasterBand(number)); }

struct Hit {
    TileJob job;
    GDALRasterBlock* block;
};

void copy_hit(const Hit& hit, const TileSpec& spec) noexcept {
    place_decoded_tile(hit.job, spec, static_cast<const std::byte*>(hit.block->GetDataRef()));
    hit.block->DropLock();
}


// Puts every whole tile a read decodes in its band's block cache, from the
// decoding thread's scratch (or the destination, for a tile decoded in
// place) while it is still in that core's cache.
class CacheFiller final : public TileSink {
public:
    explicit CacheFiller(Image& image) : image(image) {}

    void take(const TileJob& j, const std::byte* tile) noexcept override {
        const std::size_t bytes = image.header().tile_bytes;
        // A full cache refuses quietly: caching tiles is a bonus, not the read.
        const GdalErrorGuard<KeepNothing> quiet;
        try {
            band_of(image, j.band).cache_tile(int(j.tile_col), int(j.tile_row), [&](std::byte* block) {
                // The block is read only if the client repeats the read.
                stream_copy(block, tile, bytes);
                stream_fence();
            });
        } catch (...) {  // the band's lock could not be taken: the tile stays out
        }
    }

private:
    Image& image;
};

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
    const auto ran = Executor::for_threads(static_cast<int>(image.threads())).run(plan);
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
                          GSpacing line_space, GSpacing band_space, bool fill_cache) {
    const Header& h = image.header();
    Plan plan = build_plan(h, image.reader(), x_off, y_off, x_size, y_size, dst, bands,
                           pixel_space, line_space, band_space);
    // Tiles found in the cache are copied from there (locked against eviction
    // until then); the rest stay in the plan.
    std::vector<Hit> hits;
    std::size_t misses = 0;
    for (const TileJob& j : plan.jobs) {
        GDALRasterBlock* block = band_of(image, j.band).cached_tile(int(j.tile_col), int(j.tile_row));
        if (block == nullptr)
            plan.jobs[misses++] = j;
        else
            hits.push_back({j, block});
    }
    plan.jobs.resize(misses);
    // Hits are copied on the pool; an exception leaves no block locked.
    in_slices(image, hits.size(), [&](std::size_t from, std::size_t to) noexcept {
        for (std::size_t i = from; i < to; ++i) copy_hit(hits[i], plan.spec);
    });

    CacheFiller filler(image);
    if (fill_cache) plan.spec.sink = &filler;
    if (image.reader() != nullptr && image.reader()->remote())
        return run_remote(image, plan, Companions::other_bands);
    return run_on_caller(image, plan);
}

}  // namespace vorn
