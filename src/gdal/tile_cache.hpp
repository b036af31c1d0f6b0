// Window reads through GDAL's block cache: tiles a read finds there are
// copied out rather than decoded, and, when the read's tiles fit the cache's
// budget, every tile it decodes is left there for the reads a GIS client
// repeats (a redraw, a pan back), copied by the decoding thread while the
// tile is still in its core's cache.
#pragma once

#include "platform/pool.hpp"

#include <vorn/driver.hpp>

#include <gdal_priv.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn {

// Runs work(from, to) over [0, count) in as many slices as the image reads
// with threads (on the calling thread alone without a pool). work never throws.
template <class Work>
void in_slices(const Image& image, std::size_t count, const Work& work) {
    ThreadPool* pool = image.pool();
    const std::size_t slices = pool == nullptr ? 1 : std::min<std::size_t>(count, image.threads());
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

// Runs a plan and raises its first failing tile's cause on the calling
// thread, whichever thread decoded it.
CPLErr run_on_caller(const Image& image, const Plan& plan);

// Whether a read of w x h pixels of band_count bands may leave its tiles in
// the cache: they take at most half of GDAL_CACHEMAX, so the next read of the
// same window finds them all and other data keeps the rest.
bool fits_block_cache(const Header& header, std::int64_t w, std::int64_t h, int band_count);

// The direct read of a window (the image's own pixel type and size) with the
// caller's spacing: cached tiles copied, the others decoded by the engine
// and, with fill_cache, each put in the cache as soon as it is decoded.
CPLErr read_through_cache(Image& image, int x_off, int y_off, int x_size, int y_size,
                          std::byte* dst, std::span<const int> bands, GSpacing pixel_space,
                          GSpacing line_space, GSpacing band_space, bool fill_cache);

// Row y of band, columns x0 to x0 + w of a window starting on a tile's edge,
// copied from cached tiles into dst; false (dst partly written) when one of
// them is not in the cache.
bool row_from_cache(Image& image, int band, int x0, int y, int w, std::byte* dst);

}  // namespace vorn
