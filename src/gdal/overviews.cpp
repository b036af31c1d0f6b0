// Overviews: the .ovr beside the file, through GDAL's default overview
// manager. Behind a network, a band's count comes from the levels the pack
// recorded in the file where it did (an open then costs no request for the
// .ovr, which GIS programs ask the count of at open); the .ovr itself is
// opened by the first call that needs its datasets: a reduced-resolution
// read, an overview band, the file list, a build. Reduced-resolution reads
// let GDAL pick the level (as it does for GTiff, honouring
// GDAL_OVERVIEW_OVERSAMPLING_THRESHOLD and the floating-point window) and
// read it through the overview's own driver; full-resolution reads never
// come here.
#include "gdal/boundary.hpp"
#include "gdal/gis.hpp"
#include "gdal/remote_read.hpp"

#include <vorn/driver.hpp>

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace vorn {

namespace {

// Whether a level of w x h may be one of a width x height raster: its size
// for some reduction factor, as GDAL sizes levels (rounded up).
bool fits(int width, int height, int w, int h) {
    if (w <= 0 || h <= 0 || w > width || h > height) return false;
    const int guess = std::max(1, width / w);
    for (int f = std::max(1, guess - 1); f <= guess + 1; ++f)
        if ((width + f - 1) / f == w && (height + f - 1) / f == h) return true;
    return false;
}

}  // namespace

void Image::look_for_overviews() {
    once(overviews_looked_for_, [this] {
        const std::string ovr = path_ + ".ovr";
        // The record stands in for the .ovr only behind a network, where
        // opening it costs requests. A local .ovr is counted from itself: that
        // costs no request and is right even after gdaladdo built it again.
        const bool recorded = !gis().recorded_overviews.empty() && !VSIIsLocal(path_.c_str());
        VSIStatBufL st;
        const auto exists = [&] { return VSIStatExL(ovr.c_str(), &st, VSI_STAT_EXISTS_FLAG) == 0; };
        if (have_siblings_ && siblings_.size() == 1) {
            // GDAL's stand-in for a folder it was told not to read
            // (GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR: the file alone). A
            // packed file's overviews can only lie beside it, so the .ovr is
            // still looked for: known from the record, else with one
            // request; where it is, GDAL's manager scans without the list
            // (and so looks for the .msk too). Its open is then a HEAD and
            // a GET, the HEAD GDAL's own for any file it opens.
            if (recorded || exists()) oOvManager.Initialize(this, path_.c_str(), nullptr);
            recorded_present_ = recorded;
        } else if (have_siblings_) {
            recorded_present_ = recorded && siblings_.FindString(CPLGetFilename(ovr.c_str())) >= 0;
        } else {
            // No list: behind a network, where GDAL keeps none, the record is trusted.
            recorded_present_ = recorded;
        }
    });
}

int Image::recorded_overview_count() {
    if (overviews_open_.load(std::memory_order_acquire)) return -1;
    look_for_overviews();
    if (!recorded_present_) return -1;
    const int count = AreOverviewsEnabled() ? static_cast<int>(gis().recorded_overviews.size()) : 0;
    count_told_.store(count, std::memory_order_release);
    return count;
}

int Image::overview_count_told() const { return count_told_.load(std::memory_order_acquire); }

void Image::scan_overviews() {
    look_for_overviews();
    once(overviews_scanned_, [this] {
        oOvManager.IsInitialized();
        check_against_record();
        overviews_open_.store(true, std::memory_order_release);
    });
}

void Image::check_against_record() {
    const auto& recorded = gis().recorded_overviews;
    if (recorded.empty() || nBands == 0) return;
    const int count = oOvManager.GetOverviewCount(1);
    if (count == 0) {
        // Counted from the record, then not there: the reads that would
        // have used a level read the full resolution, as GDAL does without
        // an .ovr.
        if (recorded_present_)
            CPLError(CE_Warning, CPLE_AppDefined,
                     "VORN: %s records %d overview level(s), but its .ovr is missing or "
                     "unreadable; reduced-resolution reads come from the full resolution",
                     path_.c_str(), static_cast<int>(recorded.size()));
        return;
    }
    bool same = count == static_cast<int>(recorded.size());
    for (int i = 0; i < count; ++i) {
        GDALRasterBand* level = oOvManager.GetOverview(1, i);
        const int w = level == nullptr ? 0 : level->GetXSize();
        const int h = level == nullptr ? 0 : level->GetYSize();
        if (!fits(nRasterXSize, nRasterYSize, w, h)) {
            // An .ovr of another raster: its pixels are not this file's.
            overviews_refused_.store(true, std::memory_order_release);
            CPLError(CE_Warning, CPLE_AppDefined,
                     "VORN: the overviews in %s.ovr do not fit %s (%d x %d, a level of %d x %d); "
                     "reduced-resolution reads come from the full resolution",
                     path_.c_str(), path_.c_str(), nRasterXSize, nRasterYSize, w, h);
            return;
        }
        same = same && recorded[i] == geo::OverviewSize{w, h};
    }
    // Built again since the pack (gdaladdo): the .ovr's levels are the truth.
    if (!same) CPLDebug("VORN", "%s.ovr holds other levels than the file records", path_.c_str());
}

bool Image::overviews_usable() { return !overviews_refused_.load(std::memory_order_acquire); }

CPLErr Image::IBuildOverviews(const char* resampling, int count, const int* levels,
                              int band_count, const int* bands, GDALProgressFunc progress,
                              void* progress_arg, CSLConstList options) {
    return at_gdal_boundary("VORN", CE_Failure, [&] {
        scan_overviews();
        const CPLErr err = GDALPamDataset::IBuildOverviews(resampling, count, levels, band_count,
                                                           bands, progress, progress_arg, options);
        // What GDAL's manager built (or cleaned) is this file's.
        overviews_refused_.store(false, std::memory_order_release);
        return err;
    });
}

bool Image::read_overview(int x_off, int y_off, int x_size, int y_size, void* data,
                          int buf_x_size, int buf_y_size, GDALDataType buf_type,
                          int band_list_count, int* band_list, GSpacing pixel_space,
                          GSpacing line_space, GSpacing band_space,
                          const GDALRasterIOExtraArg& extra, CPLErr& result) {
    if (nBands == 0 || !AreOverviewsEnabled()) return false;
    scan_overviews();
    if (!overviews_usable()) return false;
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
