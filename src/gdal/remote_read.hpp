// The driver's reads of a file behind a network: frames the dataset's frame
// cache holds decode from there; the rest are fetched in runs together with
// the frames later reads will likely want, which go to the cache.
#pragma once

#include <vorn/driver.hpp>

#include <gdal_priv.h>

namespace vorn {

enum class Companions {
    // The other bands' frames at the tile positions of the read (a GIS
    // client reads each band's window in turn), where they fit the cache.
    other_bands,
    // Besides those, every frame after the read's one tile up to the end of
    // its row of tiles (block reads go along a row, as gdal_translate does).
    rest_of_row,
};

// Runs the plan (whose reader is remote) through the executor with the
// dataset's frame cache as its FrameSource, and raises its first failure on
// the calling thread.
CPLErr run_remote(Image& image, Plan& plan, Companions companions);

// Before a reduced read of some of the bands of a file behind a network:
// fetches the blocks of every band in the window of the overview GDAL picks
// for it (once for that overview and window; not those GDAL's block cache
// holds) in one round of requests, into what GDAL's network layer keeps of
// the file, so the next bands' reads (a GIS client reads each band's window
// in turn) make no request. Does nothing for a local overview, one whose
// driver does not say where its blocks lie, or more than 16 MiB of blocks;
// a failure here is left to the read itself.
void warm_overview_bands(Image& image, int x_off, int y_off, int x_size, int y_size, int buf_x_size,
                         int buf_y_size, int band_list_count, const GDALRasterIOExtraArg& extra);

}  // namespace vorn
