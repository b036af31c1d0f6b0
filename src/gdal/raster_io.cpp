// Pixels out of an Image: the direct read into the caller's buffer, the
// staged read through an in-memory dataset for resampling and conversion,
// and single-tile block reads.
#include "gdal/band.hpp"
#include "gdal/boundary.hpp"
#include "read/alignment.hpp"
#include "read/tile_failure.hpp"

#include <vorn/vorn.hpp>

#include <gdal_priv.h>
#include <memdataset.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace vorn {

namespace {

CPLErr fail(CPLErrorNum number, const char* message) {
    CPLError(CE_Failure, number, "%s", message);
    return CE_Failure;
}

// Runs a plan and raises its first failing tile's cause on the calling
// thread, whichever thread decoded it.
CPLErr run_on_caller(const Image& image, const Plan& plan) {
    const auto ran = Executor(image.pool()).run(plan);
    if (ran) return CE_None;
    raise_failure(ran.error());
    return CE_Failure;
}

CPLErr direct_read(const Image& image, int x_off, int y_off, int x_size, int y_size,
                   std::byte* dst, std::span<const int> bands, GSpacing pixel_space,
                   GSpacing line_space, GSpacing band_space) {
    const Plan plan = build_plan(image.header(), image.reader(), x_off, y_off, x_size, y_size,
                                 dst, bands, pixel_space, line_space, band_space);
    return run_on_caller(image, plan);
}

// The window widened to whole tiles, clipped at the raster's edge.
struct StagingWindow {
    int x0, y0, w, h;
};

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

CPLErr staged_read(const Image& image, int x_off, int y_off, int x_size, int y_size, void* data,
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
    const std::size_t s = h.bytes_per_sample;
    std::size_t line = 0, plane = 0, total = 0;
    const bool too_big = __builtin_mul_overflow(std::size_t(win.w), s, &line) ||
                         __builtin_mul_overflow(line, std::size_t(win.h), &plane) ||
                         __builtin_mul_overflow(plane, std::size_t(band_count), &total);
    std::unique_ptr<std::byte[]> staging(too_big ? nullptr : new (std::nothrow) std::byte[total]());
    if (!staging)
        return fail(CPLE_OutOfMemory, "vorn: out of memory for staging buffer");

    const CPLErr read = direct_read(image, win.x0, win.y0, win.w, win.h, staging.get(),
                                    std::span(band_list, std::size_t(band_count)),
                                    GSpacing(s), GSpacing(line), GSpacing(plane));
    if (read != CE_None) return read;

    // GDAL's in-memory machinery can fail without a message (an allocation
    // refused deep in its block cache); then this read says so itself.
    const GUInt32 errors_before = CPLGetErrorCounter();
    const auto failed = [errors_before](const char* message) {
        if (CPLGetErrorCounter() == errors_before)
            CPLError(CE_Failure, CPLE_AppDefined, "%s", message);
        return CE_Failure;
    };
    std::unique_ptr<GDALDataset> mem(MEMDataset::Create("", win.w, win.h, 0, GDT_Unknown, nullptr));
    if (!mem) return failed("vorn: could not create the in-memory dataset");
    auto* mem_ds = static_cast<MEMDataset*>(mem.get());
    for (int i = 0; i < band_count; ++i) {
        GDALRasterBandH band = MEMCreateRasterBandEx(
            mem_ds, i + 1, reinterpret_cast<GByte*>(staging.get() + i * plane), h.dtype,
            GSpacing(s), GSpacing(line), FALSE);
        if (band == nullptr) {
            CPLError(CE_Failure, CPLE_AppDefined, "vorn: MEMCreateRasterBandEx failed for band %d",
                     i + 1);
            return CE_Failure;
        }
        mem_ds->AddMEMBand(band);
    }

    GDALRasterIOExtraArg local = extra;
    if (local.bFloatingPointWindowValidity) {
        local.dfXOff -= win.x0;
        local.dfYOff -= win.y0;
    }
    const CPLErr result = mem->RasterIO(GF_Read, x_off - win.x0, y_off - win.y0, x_size, y_size,
                                        data, buf_x_size, buf_y_size, buf_type, band_count,
                                        nullptr, pixel_space, line_space, band_space, &local);
    return result == CE_Failure ? failed("vorn: resampling or conversion failed") : result;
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
        if (buf_x_size == x_size && buf_y_size == y_size && buf_type == header_.dtype)
            return direct_read(*this, x_off, y_off, x_size, y_size, static_cast<std::byte*>(data),
                               std::span(band_list, std::size_t(band_list_count)), pixel_space,
                               line_space, band_space);
        CPLErr served = CE_None;
        if ((buf_x_size < x_size || buf_y_size < y_size) &&
            read_overview(x_off, y_off, x_size, y_size, data, buf_x_size, buf_y_size, buf_type,
                          band_list_count, band_list, pixel_space, line_space, band_space, args,
                          served))
            return served;
        return staged_read(*this, x_off, y_off, x_size, y_size, data, buf_x_size, buf_y_size,
                           buf_type, band_list_count, band_list, pixel_space, line_space,
                           band_space, args);
    });
}

CPLErr Band::IReadBlock(int block_x, int block_y, void* image) {
    const Header& h = owner->header();
    const std::uint32_t t =
        (std::uint32_t(block_y) * h.tiles_across + std::uint32_t(block_x)) * h.band_count +
        std::uint32_t(nBand - 1);
    TileJob job;
    job.reader = owner->reader();
    job.offset = h.tile_offsets[t];
    job.compressed_bytes = h.tile_byte_counts[t];
    job.band = static_cast<std::uint16_t>(nBand);
    job.tile_row = static_cast<std::uint32_t>(block_y);
    job.tile_col = static_cast<std::uint32_t>(block_x);
    // The whole tile, samples past the raster's edge included, fills the block.
    std::byte* const block = static_cast<std::byte*>(image);
    if (aligned_for_samples(block, h.bytes_per_sample)) {
        job.direct_dst = block;
    } else {
        job.copy_dst = block;
        job.cols = h.tile_width;
        job.rows = h.tile_height;
        job.pixel_stride = static_cast<std::int64_t>(h.bytes_per_sample);
        job.line_stride = job.pixel_stride * h.tile_width;
    }
    return at_gdal_boundary("vorn", CE_Failure, [&] {
        const Plan plan{{job}, make_tile_spec(h)};
        return run_on_caller(*owner, plan);
    });
}

}  // namespace vorn
