// GDAL driver figures, each measured side by side in one run:
//  1. dataset RasterIO of a whole 3-band file through the "VORN" driver
//     against the same pixels in a tiled, band-separate ZSTD GeoTIFF read by
//     GDAL's GTiff driver, at 1 and at 2 threads (NUM_THREADS on both);
//  2. reads a GIS client repeats (a redraw), full size and zoomed out: the
//     first read on a fresh open, the same with GDAL_CACHEMAX too small to
//     keep tiles (every tile decoded, as before reads kept any), and the
//     read repeated on one dataset, for both drivers;
//  3. the cost of an open: GDALOpenEx through "VORN" with the base64 blob
//     against GDALOpenEx of the GeoTIFF, for a file of over 10,000 tiles.
// Usage: driver_bench [--size N] [--reps N] [--dir DIR]
#include "bench_support.hpp"

#include <vorn/driver.hpp>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vorn::bench::BANDS;
using vorn::bench::Bytes;
using vorn::bench::seconds;
using vorn::bench::side_by_side;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "driver_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Files {
    std::string vorn, gtiff, header;  // header: the "VORN_HEADER" option
};

Files write_both(const std::string& stem, std::uint32_t size, std::uint16_t tile) {
    auto field = vorn::bench::make_field(size);
    Files f{stem + ".tif", stem + "_gtiff.tif", {}};
    vorn::RasterView view{field.data(), size, size, BANDS, GDT_UInt16, 0, 0, 0};
    vorn::WriteOptions options;
    options.tile_width = options.tile_height = tile;
    const auto blob = vorn::write_raster(f.vorn.c_str(), view, options);
    if (!blob) die("write failed: " + blob.error());
    char* b64 = CPLBase64Encode(int(blob->size()), reinterpret_cast<const GByte*>(blob->data()));
    f.header = std::string("VORN_HEADER=") + b64;
    CPLFree(b64);

    if (!vorn::bench::write_gtiff(f.gtiff, size, tile, field))
        die("GTiff write failed");
    return f;
}

GDALDatasetUniquePtr open_with(const char* driver, const std::string& path,
                               std::vector<std::string> options) {
    std::vector<const char*> oo;
    for (const auto& o : options) oo.push_back(o.c_str());
    oo.push_back(nullptr);
    const char* const drivers[] = {driver, nullptr};
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                              drivers, oo.data(), nullptr));
    if (!ds) die(std::string("open through ") + driver + " failed: " + CPLGetLastErrorMsg());
    return ds;
}

void read_whole(GDALDataset& ds, Bytes& dst) {
    const int w = ds.GetRasterXSize(), h = ds.GetRasterYSize();
    if (ds.RasterIO(GF_Read, 0, 0, w, h, dst.data(), w, h, GDT_UInt16, BANDS, nullptr, 0, 0, 0,
                    nullptr) != CE_None)
        die("read failed");
}

}  // namespace

int main(int argc, char** argv) {
    const auto [size, reps, dir] = vorn::bench::parse_args(argc, argv);
    GDALAllRegister();
    GDALRegister_VORN();
    const std::string stem = dir + "/vorn_driver_bench_" + std::to_string(getpid());

    // 1. Whole-file reads.
    const Files big = write_both(stem, size, 512);
    Bytes dst(std::size_t{BANDS} * size * size * 2);
    // Each read opens afresh (outside the clock), so nothing comes from GDAL's block cache.
    const auto timed_read = [&](const char* driver, const std::string& path,
                                std::vector<std::string> options) {
        return [&, driver, options] {
            auto ds = open_with(driver, path, options);
            return seconds([&] { read_whole(*ds, dst); });
        };
    };
    const auto vorn_read = [&](int threads) {
        return timed_read("VORN", big.vorn, {big.header, "NUM_THREADS=" + std::to_string(threads)});
    };
    const auto gtiff_read = [&](int threads) {
        return timed_read("GTiff", big.gtiff, {"NUM_THREADS=" + std::to_string(threads)});
    };
    const auto t = side_by_side(reps, {vorn_read(1), vorn_read(2), gtiff_read(1), gtiff_read(2)});
    const double v1 = t[0], v2 = t[1], g1 = t[2], g2 = t[3];
    vorn_read(2)();
    const Bytes through_vorn = dst;
    gtiff_read(1)();
    std::printf("file: %u x %u, %d bands of UInt16 in 512 x 512 tiles, %.0f MiB of samples%s\n",
                size, size, BANDS, double(dst.size()) / 1048576.0,
                dst == through_vorn ? "" : " -- PIXELS DIFFER");
    std::printf("1. whole-file dataset RasterIO (median of %d): VORN %.1f ms / %.1f ms, GTiff ZSTD "
                "%.1f ms / %.1f ms at 1 / 2 threads\n   GTiff time / VORN time = %.2fx at 1 "
                "thread, %.2fx at 2 threads\n",
                reps, v1 * 1e3, v2 * 1e3, g1 * 1e3, g2 * 1e3, g1 / v1, g2 / v2);
    std::fflush(stdout);
    std::remove(big.vorn.c_str());
    std::remove(big.gtiff.c_str());

    // 2. Reads a GIS client repeats: the same window again (a redraw), at full
    // size and zoomed out, on one dataset. Cold: each read on a fresh open;
    // "no cache" the same with GDAL_CACHEMAX too small to keep the tiles,
    // which is the read that decodes every tile as before.
    {
        const Files rep = write_both(stem + "_rep", size, 512);
        const int n = static_cast<int>(size), zoomed = std::max(1, n / 8);
        const std::string nt = "NUM_THREADS=2";
        const auto read = [&](GDALDataset& ds, int buf) {
            if (ds.RasterIO(GF_Read, 0, 0, n, n, dst.data(), buf, buf, GDT_UInt16, BANDS, nullptr,
                            0, 0, 0, nullptr) != CE_None)
                die("read failed");
        };
        const auto cache_max = GDALGetCacheMax64();
        for (const int buf : {n, zoomed}) {
            const auto cold = [&](const char* driver, const std::string& path,
                                  std::vector<std::string> options, GIntBig cache) {
                return [&, driver, path, options, cache] {
                    GDALSetCacheMax64(cache);
                    auto ds = open_with(driver, path, options);
                    const double t = seconds([&] { read(*ds, buf); });
                    ds.reset();
                    GDALSetCacheMax64(cache_max);
                    return t;
                };
            };
            const auto again = [&](const char* driver, const std::string& path,
                                   std::vector<std::string> options) {
                return [&, driver, path, options] {
                    auto ds = open_with(driver, path, options);
                    read(*ds, buf);
                    return seconds([&] { read(*ds, buf); });
                };
            };
            const auto r = side_by_side(
                reps, {cold("VORN", rep.vorn, {rep.header, nt}, cache_max),
                       cold("VORN", rep.vorn, {rep.header, nt}, 1 << 20),
                       again("VORN", rep.vorn, {rep.header, nt}), cold("GTiff", rep.gtiff, {nt}, cache_max),
                       again("GTiff", rep.gtiff, {nt})});
            std::printf("2. %s read of the whole file into %d x %d, 2 threads (median of %d): VORN "
                        "cold %.1f ms, cold without cache %.1f ms, repeated %.1f ms; GTiff ZSTD "
                        "cold %.1f ms, repeated %.1f ms\n   VORN cold / cold without cache = "
                        "%.2fx, repeated / cold = %.2fx; GTiff repeated / VORN repeated = %.2fx\n",
                        buf == n ? "full-size" : "zoomed-out", buf, buf, reps, r[0] * 1e3,
                        r[1] * 1e3, r[2] * 1e3, r[3] * 1e3, r[4] * 1e3, r[0] / r[1], r[2] / r[0],
                        r[4] / r[2]);
            std::fflush(stdout);
        }
        std::remove(rep.vorn.c_str());
        std::remove(rep.gtiff.c_str());
    }

    // 3. Opens of a file of 58 x 58 positions x 3 bands = 10,092 tiles.
    const Files many = write_both(stem + "_many", 58 * 64, 64);
    constexpr int OPENS = 50;
    const auto opens = [&](const char* driver, const std::string& path,
                           std::vector<std::string> options) {
        return [&, driver, options] {
            return seconds([&] {
                for (int i = 0; i < OPENS; ++i) open_with(driver, path, options);
            });
        };
    };
    const auto o = side_by_side(reps, {opens("VORN", many.vorn, {many.header}),
                                       opens("GTiff", many.gtiff, {})});
    std::printf("3. open and close of a 10,092-tile file (%zu-byte VORN_HEADER): VORN %.1f us, "
                "GTiff %.1f us; GTiff time / VORN time = %.2fx\n",
                many.header.size() - 12, o[0] / OPENS * 1e6, o[1] / OPENS * 1e6, o[1] / o[0]);
    std::remove(many.vorn.c_str());
    std::remove(many.gtiff.c_str());
    return 0;
}
