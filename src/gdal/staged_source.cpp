#include "gdal/staged_source.hpp"

#include "gdal/boundary.hpp"
#include "gdal/tile_cache.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace vorn {

// One requested band of the image over the window. Its blocks are single
// rows the window's width across, as an in-memory band's are, so that GDAL
// goes through it exactly as through one. They are served from two rows of
// tiles this band decodes into a buffer of its own, made once: large blocks
// freed and made anew for every row of tiles would leave the allocator's
// heap growing with fragments.
class StagedBand final : public GDALRasterBand {
public:
    StagedBand(StagedSource& source, int number, int image_band)
        : source(source), image_band(image_band) {
        poDS = &source;
        nBand = number;
        eDataType = source.image.header().dtype;
        nBlockXSize = source.window.w;
        nBlockYSize = 1;
    }

    CPLErr IReadBlock(int, int row, void* image) override {
        return at_gdal_boundary("vorn", CE_Failure, [&] {
            const int th = source.image.header().tile_height;
            const int tile_row = row / th;
            // GDAL reads the window top down (resampling kernels reach back
            // a little): rows above the previous row of tiles are dropped.
            forget_rows_before((tile_row - 1) * th);
            // A row whose tiles are all cached comes from there: a repeated
            // zoomed-out read copies only the rows GDAL samples.
            const StagingWindow& win = source.window;
            if (held[tile_row % 2] != tile_row &&
                row_from_cache(source.image, image_band, win.x0, win.y0 + row, win.w,
                               static_cast<std::byte*>(image)))
                return CE_None;
            const std::byte* tiles = decoded(tile_row);
            if (tiles == nullptr) return CE_Failure;
            std::memcpy(image, tiles + std::size_t(row - tile_row * th) * line_bytes(),
                        line_bytes());
            return CE_None;
        });
    }

private:
    std::size_t line_bytes() const {
        return std::size_t(source.window.w) * source.image.header().bytes_per_sample;
    }

    // The buffer slot holding tile row tile_row of the window, decoded now
    // if it is not there; null after a failure (raised).
    const std::byte* decoded(int tile_row) {
        const int th = source.image.header().tile_height;
        const std::size_t slot_bytes = line_bytes() * std::size_t(th);
        if (!slots) {
            slots.reset(new (std::nothrow) std::byte[2 * slot_bytes]);
            if (!slots) {
                CPLError(CE_Failure, CPLE_OutOfMemory, "vorn: out of memory for staging buffer");
                return nullptr;
            }
        }
        const int slot = tile_row % 2;
        std::byte* const at = slots.get() + std::size_t(slot) * slot_bytes;
        if (held[slot] == tile_row) return at;
        const StagingWindow& win = source.window;
        const int y = tile_row * th, rows = std::min(th, win.h - y);
        held[slot] = -1;
        const std::int64_t s = source.image.header().bytes_per_sample;
        if (read_through_cache(source.image, win.x0, win.y0 + y, win.w, rows, at,
                               std::span(&image_band, 1), s, s * win.w, 0,
                               source.keep) != CE_None)
            return nullptr;
        held[slot] = tile_row;
        return at;
    }

    void forget_rows_before(int row) {
        for (; oldest_held < row; ++oldest_held) FlushBlock(0, oldest_held, FALSE);
        if (row < oldest_held) oldest_held = std::max(0, row);
    }

    StagedSource& source;
    int image_band;
    std::unique_ptr<std::byte[]> slots;  // two rows of tiles
    int held[2] = {-1, -1};              // the tile row in each slot
    int oldest_held = 0;
};

StagedSource::StagedSource(Image& image, StagingWindow window, std::span<const int> bands,
                           bool keep)
    : image(image), window(window), keep(keep) {
    nRasterXSize = window.w;
    nRasterYSize = window.h;
    eAccess = GA_ReadOnly;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        auto band = std::make_unique<StagedBand>(*this, number, bands[i]);
        SetBand(number, band.release());
    }
}

}  // namespace vorn
