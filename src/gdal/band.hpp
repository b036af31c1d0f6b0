// One band of an Image: one GDAL block is exactly one tile of one band.
// Pixel reads go to the dataset's engine, which takes and leaves tiles in the
// band's blocks; the block-cache entry points are serialised per band. Its
// GIS getters answer from the image's metadata, read on first request.
#pragma once

#include "compat/gdal_compat.hpp"
#include "gdal/gis.hpp"

#include <vorn/driver.hpp>

#include <gdal_priv.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vorn {

class Band final : public GDALPamRasterBand {
public:
    Band(Image* owner, int number);
    ~Band() override;

    CPLErr IReadBlock(int block_x, int block_y, void* image) override;
    CPLErr IRasterIO(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                     void* data, int buf_x_size, int buf_y_size, GDALDataType buf_type,
                     GSpacing pixel_space, GSpacing line_space,
                     GDALRasterIOExtraArg* extra) override;

    double GetNoDataValue(int* has = nullptr) override;
    std::int64_t GetNoDataValueAsInt64(int* has = nullptr) override;
    std::uint64_t GetNoDataValueAsUInt64(int* has = nullptr) override;
    GDALColorInterp GetColorInterpretation() override;
    GDALColorTable* GetColorTable() override;
    const char* GetDescription() const override;
    double GetScale(int* has = nullptr) override;
    double GetOffset(int* has = nullptr) override;
    const char* GetUnitType() override;
    char** GetMetadataDomainList() override;
    char** GetMetadata(const char* domain = "") override;
    const char* GetMetadataItem(const char* name, const char* domain = "") override;

    // Kept in the .aux.xml, as GTiff keeps them for a read-only file.
    CPLErr SetMetadata(char** metadata, const char* domain = "") override;
    CPLErr SetMetadataItem(const char* name, const char* value, const char* domain = "") override;
    CPLErr GetHistogram(double min, double max, int buckets, GUIntBig* histogram,
                        int include_out_of_range, int approx_ok, GDALProgressFunc progress,
                        void* progress_arg) override;
    CPLErr GetDefaultHistogram(double* min, double* max, int* buckets, GUIntBig** histogram,
                               int force, GDALProgressFunc progress, void* progress_arg) override;
    CPLErr SetDefaultHistogram(double min, double max, int buckets, GUIntBig* histogram) override;
    GDALRasterAttributeTable* GetDefaultRAT() override;
    CPLErr SetDefaultRAT(const GDALRasterAttributeTable* table) override;

    // GDAL's default managers, once the dataset has looked for the .ovr or
    // .msk (the count from the file's record of its levels, where it has
    // one); a band's mask is made once, under a lock of its own.
    int GetOverviewCount() override;
    GDALRasterBand* GetOverview(int i) override;
    GDALRasterBand* GetMaskBand() override;
    int GetMaskFlags() override;

    // The default domain shown after the .aux.xml was read or changed.
    void refresh_shown_metadata();

    // The block cache of this band, under its lock. From GDAL 3.10 on these
    // are virtual and every caller, GDAL's own cache code too, comes through
    // here. Before 3.10 only callers holding a Band* do; GDAL's cache code
    // calls the base versions unlocked, which is safe there because nothing
    // of GDAL shares one band between threads: the dataset's and the band's
    // RasterIO reach the cache only through cached_tile and cache_tile (one
    // thread per band at a time within a read), GDALReadBlock calls
    // IReadBlock without it, and those releases have no thread-safe open, so
    // a dataset belongs to one thread at a time by GDAL's own rule.
    GDALRasterBlock* GetLockedBlockRef(int block_x, int block_y,
                                       int just_initialize = FALSE) VORN_BLOCK_CACHE_OVERRIDE;
    GDALRasterBlock* TryGetLockedBlockRef(int block_x, int block_y) VORN_BLOCK_CACHE_OVERRIDE;
    CPLErr FlushBlock(int block_x, int block_y,
                      int write_dirty_block = TRUE) VORN_BLOCK_CACHE_OVERRIDE;

    // Tile (col, row) of this band in GDAL's block cache, locked against
    // eviction (the caller drops that lock), or null.
    GDALRasterBlock* cached_tile(int col, int row) {
        std::lock_guard lock(block_lock);
        return GDALRasterBand::TryGetLockedBlockRef(col, row);
    }
    // Puts tile (col, row) in the cache: fill(bytes) writes the block while
    // the band's lock keeps other threads from seeing it half written. Best
    // effort: false when GDAL could not make the block (its cache full of
    // locked blocks, or no memory).
    template <class Fill>
    bool cache_tile(int col, int row, Fill&& fill) {
        std::lock_guard lock(block_lock);
        GDALRasterBlock* block = GDALRasterBand::TryGetLockedBlockRef(col, row);
        if (block != nullptr) {  // another read cached it first
            block->DropLock();
            return true;
        }
        block = GDALRasterBand::GetLockedBlockRef(col, row, TRUE);
        if (block == nullptr) return false;
        fill(static_cast<std::byte*>(block->GetDataRef()));
        block->DropLock();
        return true;
    }

private:
    const BandGis& gis() const { return owner->band_gis(nBand); }

    Image* owner;
    std::recursive_mutex block_lock;
    std::recursive_mutex mask_lock;
    CPLStringList shown_metadata_;
};

}  // namespace vorn
