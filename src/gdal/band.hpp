// One band of an Image: one GDAL block is exactly one tile of one band.
// Pixel reads go straight to the dataset's engine; the block-cache entry
// points are serialised per band.
#pragma once

#include "compat/gdal_compat.hpp"

#include <vorn/vorn.hpp>

#include <gdal_priv.h>

#include <mutex>

namespace vorn {

class Band final : public GDALRasterBand {
public:
    Band(Image* owner, int number);
    ~Band() override;

    CPLErr IReadBlock(int block_x, int block_y, void* image) override;
    CPLErr IRasterIO(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                     void* data, int buf_x_size, int buf_y_size, GDALDataType buf_type,
                     GSpacing pixel_space, GSpacing line_space,
                     GDALRasterIOExtraArg* extra) override;

    // The block cache of this band, under its lock. From GDAL 3.10 on these
    // are virtual and every caller, GDAL's own cache code too, comes through
    // here. Before 3.10 only callers holding a Band* do; GDAL's cache code
    // calls the base versions unlocked, which is safe there because nothing
    // of GDAL shares one band between threads: the dataset's and the band's
    // RasterIO bypass the cache, GDALReadBlock calls IReadBlock without it,
    // and those releases have no thread-safe open, so a dataset belongs to
    // one thread at a time by GDAL's own rule.
    GDALRasterBlock* GetLockedBlockRef(int block_x, int block_y,
                                       int just_initialize = FALSE) VORN_BLOCK_CACHE_OVERRIDE;
    GDALRasterBlock* TryGetLockedBlockRef(int block_x, int block_y) VORN_BLOCK_CACHE_OVERRIDE;
    CPLErr FlushBlock(int block_x, int block_y,
                      int write_dirty_block = TRUE) VORN_BLOCK_CACHE_OVERRIDE;

private:
    Image* owner;
    std::recursive_mutex block_lock;
};

}  // namespace vorn
