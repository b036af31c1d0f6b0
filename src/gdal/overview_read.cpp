// Reduced-resolution reads from overviews: GDAL picks the level (as it does
// for GTiff, honouring GDAL_OVERVIEW_OVERSAMPLING_THRESHOLD and the
// floating-point window) and reads it through the overview's own driver.
// Full-resolution reads never come here.
#include "gdal/remote_read.hpp"

#include <vorn/driver.hpp>

#include <gdal_priv.h>

#include <mutex>

namespace vorn {

bool Image::read_overview(int x_off, int y_off, int x_size, int y_size, void* data,
                          int buf_x_size, int buf_y_size, GDALDataType buf_type,
                          int band_list_count, int* band_list, GSpacing pixel_space,
                          GSpacing line_space, GSpacing band_space,
                          const GDALRasterIOExtraArg& extra, CPLErr& result) {
    if (nBands == 0 || !AreOverviewsEnabled()) return false;
    GDALRasterIOExtraArg copy = extra;
    int tried = FALSE;
    const std::lock_guard lock(overview_lock_);
    warm_overview_bands(*this, x_off, y_off, x_size, y_size, buf_x_size, buf_y_size, band_list_count, copy);
    result = TryOverviewRasterIO(GF_Read, x_off, y_off, x_size, y_size, data, buf_x_size,
                                 buf_y_size, buf_type, band_list_count, band_list, pixel_space,
                                 line_space, band_space, &copy, &tried);
    return tried != FALSE;
}

}  // namespace vorn
