#include "gdal/staged_source.hpp"

#include "gdal/boundary.hpp"
#include "gdal/tile_cache.hpp"

#include <algorithm>
#include <memory>

namespace vorn {

// One requested band of the image over the window. A block is one row of
// tiles the window's width across (the width, as an in-memory band's row
// blocks have it, so that GDAL cuts its resampling into the same chunks).
class StagedBand final : public GDALRasterBand {
public:
    StagedBand(StagedSource& source, int number, int image_band)
        : source(source), image_band(image_band) {
        poDS = &source;
        nBand = number;
        eDataType = source.image.header().dtype;
        nBlockXSize = source.window.w;
        nBlockYSize = source.image.header().tile_height;
    }

    CPLErr IReadBlock(int, int block_y, void* image) override {
        return at_gdal_boundary("vorn", CE_Failure, [&] {
            forget_rows_before(block_y - 1);
            const StagingWindow& win = source.window;
            const int y = block_y * nBlockYSize;
            const int rows = std::min(nBlockYSize, win.h - y);
            const std::int64_t s = GDALGetDataTypeSizeBytes(eDataType);
            return read_through_cache(source.image, win.x0, win.y0 + y, win.w, rows,
                                      static_cast<std::byte*>(image), std::span(&image_band, 1),
                                      s, s * win.w, 0, source.keep);
        });
    }

private:
    // GDAL reads the window top down (resampling kernels reach back a little
    // into the row before), so rows above that are dropped: a band holds at
    // most two rows of tiles.
    void forget_rows_before(int block_y) {
        for (; oldest_held < block_y; ++oldest_held) FlushBlock(0, oldest_held, FALSE);
        if (block_y + 1 < oldest_held) oldest_held = std::max(0, block_y + 1);
    }

    StagedSource& source;
    int image_band;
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
