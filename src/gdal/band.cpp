#include "gdal/band.hpp"
#include "gdal/boundary.hpp"

namespace vorn {

Band::Band(Image* owner, int number) : owner(owner) {
    const Header& h = owner->header();
    poDS = owner;
    nBand = number;
    eDataType = h.dtype;
    nBlockXSize = h.tile_width;
    nBlockYSize = h.tile_height;
}

Band::~Band() = default;

CPLErr Band::IRasterIO(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                       void* data, int buf_x_size, int buf_y_size, GDALDataType buf_type,
                       GSpacing pixel_space, GSpacing line_space, GDALRasterIOExtraArg* extra) {
    int band = nBand;
    return owner->IRasterIO(rw_flag, x_off, y_off, x_size, y_size, data, buf_x_size,
                            buf_y_size, buf_type, 1, &band, pixel_space, line_space, 0, extra);
}

GDALRasterBlock* Band::GetLockedBlockRef(int block_x, int block_y, int just_initialize) {
    return at_gdal_boundary<GDALRasterBlock*>("vorn", nullptr, [&] {
        std::lock_guard lock(block_lock);
        return GDALRasterBand::GetLockedBlockRef(block_x, block_y, just_initialize);
    });
}

GDALRasterBlock* Band::TryGetLockedBlockRef(int block_x, int block_y) {
    return at_gdal_boundary<GDALRasterBlock*>("vorn", nullptr, [&] {
        std::lock_guard lock(block_lock);
        return GDALRasterBand::TryGetLockedBlockRef(block_x, block_y);
    });
}

CPLErr Band::FlushBlock(int block_x, int block_y, int write_dirty_block) {
    return at_gdal_boundary("vorn", CE_Failure, [&] {
        std::lock_guard lock(block_lock);
        return GDALRasterBand::FlushBlock(block_x, block_y, write_dirty_block);
    });
}

}  // namespace vorn
