// The raster IO: pixels out of an Image, the direct read into the caller's
// buffer (through GDAL's block cache), reduced-resolution reads from the
// overviews, and the staged read for resampling and conversion. A band's
// single-tile block reads are the band's own (band.cpp).
#include "gdal/boundary.hpp"
#include "gdal/staged_source.hpp"
#include "gdal/tile_cache.hpp"
#include "platform/gdal_errors.hpp"

#include <vorn/driver.hpp>

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>

namespace vorn {

namespace {

CPLErr fail(CPLErrorNum number, const char* message) {
    CPLError(CE_Failure, number, "%s", message);
    return CE_Failure;
}

// Keeps the first failure's number and text, passing nothing on.
struct FirstFailureKeeper {
    CPLErrorNum number = CPLE_None;
    std::string text;
    void keep(CPLErr level, CPLErrorNum no, const char* message) noexcept {
        if (level < CE_Failure || !text.empty()) return;
        try {
            text = message;
            number = no;
        } catch (const std::bad_alloc&) {
            number = CPLE_OutOfMemory;
        }
    }
};

// The window widened to whole tiles, clipped at the raster's edge.
StagingWindow staging_window(const Header& h, std::int64_t x_lo, std::int64_t y_lo,
                             std::int64_t x_hi, std::int64_t y_hi) {
    const std::int64_t tw = h.tile_width, th = h.tile_height;
    const std::int64_t x0 = x_lo - x_lo % tw, y0 = y_lo - y_lo % th;
    const std::int64_t x1 = std::min<std::int64_t>((x_hi + tw - 1) / tw * tw, h.width);
    const std::int64_t y1 = std::min<std::int64_t>((y_hi + th - 1) / th * th, h.height);
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
            static_cast<int>(y1 - y0)};
}

// Resampling kernels other than nearest neighbour weigh source pixels around
// the window (GDAL reaches out by its kernel radius, at most 3, scaled by the
// reduction). Staging that context too keeps the staged read equal to GDAL's
// own over the whole raster where the window meets a tile edge.
std::int64_t context_margin(int size, int buf_size, bool resampled,
                            const GDALRasterIOExtraArg& extra) {
    if (!resampled || extra.eResampleAlg == GRIORA_NearestNeighbour) return 0;
    const double ratio = std::max(1.0, double(size) / buf_size);
    return static_cast<std::int64_t>(std::ceil(3 * ratio)) + 1;
}

// The staged read: GDAL resamples and converts from the tile-aligned window
// around the request, which it reads a row of tiles at a time, so that beyond
// the caller's buffer the read holds at most four rows of tiles of each
// requested band (two decoded, two of GDAL's row blocks) and GDAL's chunk
// buffers, never the window whole.
CPLErr staged_read(Image& image, int x_off, int y_off, int x_size, int y_size, void* data,
                   int buf_x_size, int buf_y_size, GDALDataType buf_type, int band_count,
                   const int* band_list, GSpacing pixel_space, GSpacing line_space,
                   GSpacing band_space, const GDALRasterIOExtraArg& extra) {
    const Header& h = image.header();
    const bool resampled = buf_x_size != x_size || buf_y_size != y_size;
    const std::int64_t mx = context_margin(x_size, buf_x_size, resampled, extra);
    const std::int64_t my = context_margin(y_size, buf_y_size, resampled, extra);
    const StagingWindow win = staging_window(
        h, std::max<std::int64_t>(0, x_off - mx), std::max<std::int64_t>(0, y_off - my),
        std::min<std::int64_t>(h.width, x_off + x_size + mx),
        std::min<std::int64_t>(h.height, y_off + y_size + my));
    const std::span bands(band_list, std::size_t(band_count));
    StagedSource source(image, win, bands, fits_block_cache(h, win.w, win.h, band_count));

    GDALRasterIOExtraArg local = extra;
    if (local.bFloatingPointWindowValidity) {
        local.dfXOff -= win.x0;
        local.dfYOff -= win.y0;
    }
    // The first failure is the cause (a tile's, or GDAL's); GDAL's block
    // machinery adds its own lines after a block read fails.
    FirstFailureKeeper first;
    CPLErr result;
    {
        const GdalErrorGuard quiet(first);
        result = source.RasterIO(GF_Read, x_off - win.x0, y_off - win.y0, x_size, y_size,
                                 data, buf_x_size, buf_y_size, buf_type, band_count, nullptr,
                                 pixel_space, line_space, band_space, &local);
    }
    if (result != CE_Failure) return result;
    // GDAL's machinery can fail without a message (an allocation refused
    // deep in its block cache); then this read says so itself.
    if (first.text.empty())
        CPLError(CE_Failure, CPLE_AppDefined, "vorn: resampling or conversion failed");
    else
        CPLError(CE_Failure, first.number, "%s", first.text.c_str());
    return CE_Failure;
}

// A read at a lower resolution than the file's that no overview served
// (IRasterIO asks Image::read_overview first): it forwards to the staged read
// of the file's own tiles, which GDAL resamples.
CPLErr reduced_read(Image& image, int x_off, int y_off, int x_size, int y_size, void* data,
                    int buf_x_size, int buf_y_size, GDALDataType buf_type, int band_count,
                    const int* band_list, GSpacing pixel_space, GSpacing line_space,
                    GSpacing band_space, const GDALRasterIOExtraArg& extra) {
    return staged_read(image, x_off, y_off, x_size, y_size, data, buf_x_size, buf_y_size,
                       buf_type, band_count, band_list, pixel_space, line_space, band_space,
                       extra);
}

}  // namespace

namespace {

// Checks in the order callers may rely on; the first failure is reported.
CPLErr check_request(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                     const void* data, int buf_x_size, int buf_y_size, int band_list_count,
                     const int* band_list, GSpacing pixel_space, GSpacing line_space,
                     GSpacing band_space, int width, int height, unsigned band_count) {
    if (rw_flag != GF_Read) return fail(CPLE_NotSupported, "vorn: dataset is read-only");
    if (band_list_count <= 0 || data == nullptr || band_list == nullptr)
        return fail(CPLE_IllegalArg, "vorn: invalid RasterIO arguments");
    if (pixel_space <= 0 || line_space <= 0 || (band_list_count >= 2 && band_space <= 0))
        return fail(CPLE_IllegalArg, "vorn: non-positive buffer spacing is not supported");
    if (x_off < 0 || y_off < 0 || x_size <= 0 || y_size <= 0 ||
        std::int64_t{x_off} + x_size > width || std::int64_t{y_off} + y_size > height)
        return fail(CPLE_IllegalArg, "vorn: requested window out of bounds");
    // GDAL's own RasterIO skips an empty buffer; a direct caller gets an error
    // (the staged read's context margin divides by the buffer size).
    if (buf_x_size <= 0 || buf_y_size <= 0)
        return fail(CPLE_IllegalArg, "vorn: invalid RasterIO arguments");
    for (int i = 0; i < band_list_count; ++i) {
        const int b = band_list[i];
        if (b < 1 || unsigned(b) > band_count) {
            CPLError(CE_Failure, CPLE_IllegalArg, "vorn: band %d out of range [1, %u]", b,
                     band_count);
            return CE_Failure;
        }
    }
    return CE_None;
}

}  // namespace

CPLErr Image::IRasterIO(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                        void* data, int buf_x_size, int buf_y_size, GDALDataType buf_type,
                        int band_list_count, int* band_list, GSpacing pixel_space,
                        GSpacing line_space, GSpacing band_space, GDALRasterIOExtraArg* extra) {
    if (check_request(rw_flag, x_off, y_off, x_size, y_size, data, buf_x_size, buf_y_size,
                      band_list_count, band_list, pixel_space, line_space, band_space,
                      nRasterXSize, nRasterYSize, header_.band_count) != CE_None)
        return CE_Failure;
    GDALRasterIOExtraArg default_extra;
    INIT_RASTERIO_EXTRA_ARG(default_extra);
    const GDALRasterIOExtraArg& args = extra != nullptr ? *extra : default_extra;

    return at_gdal_boundary("vorn", CE_Failure, [&] {
        const bool same_size = buf_x_size == x_size && buf_y_size == y_size;
        if (same_size && buf_type == header_.dtype)
            return read_through_cache(
                *this, x_off, y_off, x_size, y_size, static_cast<std::byte*>(data),
                std::span(band_list, std::size_t(band_list_count)), pixel_space, line_space,
                band_space, fits_block_cache(header_, x_size, y_size, band_list_count));
        CPLErr served = CE_None;
        if ((buf_x_size < x_size || buf_y_size < y_size) &&
            read_overview(x_off, y_off, x_size, y_size, data, buf_x_size, buf_y_size, buf_type,
                          band_list_count, band_list, pixel_space, line_space, band_space, args,
                          served))
            return served;
        if (!same_size && buf_x_size <= x_size && buf_y_size <= y_size)
            return reduced_read(*this, x_off, y_off, x_size, y_size, data, buf_x_size,
                                buf_y_size, buf_type, band_list_count, band_list, pixel_space,
                                line_space, band_space, args);
        return staged_read(*this, x_off, y_off, x_size, y_size, data, buf_x_size, buf_y_size,
                           buf_type, band_list_count, band_list, pixel_space, line_space,
                           band_space, args);
    });
}

}  // namespace vorn
