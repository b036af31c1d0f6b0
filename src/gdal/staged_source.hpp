// The source of a resampled or converted read: the request's window widened
// to whole tiles, shown to GDAL as a dataset of its own of that size, so that
// GDAL's resampling and conversion run exactly as over an in-memory copy of
// it. Its rows are decoded a row of tiles at a time when GDAL asks for them;
// a band holds two rows of tiles decoded and at most two rows of tiles' worth
// of GDAL's row blocks: the window is never held whole, whatever its size.
#pragma once

#include <vorn/driver.hpp>

#include <gdal_priv.h>

#include <span>

namespace vorn {

// The window widened to whole tiles, clipped at the raster's edge.
struct StagingWindow {
    int x0, y0, w, h;
};

class StagedSource final : public GDALDataset {
public:
    // keep: leave the decoded tiles in the image's block cache.
    StagedSource(Image& image, StagingWindow window, std::span<const int> bands, bool keep);

private:
    friend class StagedBand;
    Image& image;
    StagingWindow window;
    bool keep;
};

}  // namespace vorn
