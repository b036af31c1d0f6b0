// GDAL driver figures, each measured side by side in one run:
//  1. dataset RasterIO of a whole 3-band file through the "VORN" driver
//     against the same pixels in a tiled, band-separate ZSTD GeoTIFF read by
//     GDAL's GTiff driver, at 1 and at 2 threads (NUM_THREADS on both);
//  2. the cost of an open: GDALOpenEx through "VORN" with the base64 blob
//     against GDALOpenEx of the GeoTIFF, for a file of over 10,000 tiles.
// Usage: driver_bench [--size N] [--reps N] [--dir DIR]
#include <vorn/vorn.hpp>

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

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::byte>;
constexpr int BANDS = 3;

double seconds(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Median of reps runs of each alternative, interleaved so that a busy moment
// of the machine hits them alike. Each alternative times its own measured part.
std::vector<double> side_by_side(int reps, const std::vector<std::function<double()>>& fs) {
    std::vector<std::vector<double>> times(fs.size());
    for (auto& f : fs) f();  // warm-up: page cache, pool, scratch
    for (int r = 0; r < reps; ++r)
        for (std::size_t i = 0; i < fs.size(); ++i) times[i].push_back(fs[i]());
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t[t.size() / 2]);
    }
    return medians;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "driver_bench: %s\n", what.c_str());
    std::exit(1);
}

// A smooth field with a little noise per band: realistic and compressible.
std::vector<std::uint16_t> make_field(std::uint32_t size) {
    std::vector<std::uint16_t> v(std::size_t{BANDS} * size * size);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (int b = 0; b < BANDS; ++b)
        for (std::uint32_t y = 0; y < size; ++y)
            for (std::uint32_t x = 0; x < size; ++x) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const double smooth = 15000 * std::sin(x * 0.003 + b) * std::cos(y * 0.002 - b);
                v[i++] = static_cast<std::uint16_t>(30000 + smooth + double(state >> 55) - 256);
            }
    return v;
}

struct Files {
    std::string vorn, gtiff, header;  // header: the "VORN_HEADER" option
};

Files write_both(const std::string& stem, std::uint32_t size, std::uint16_t tile) {
    auto field = make_field(size);
    Files f{stem + ".tif", stem + "_gtiff.tif", {}};
    vorn::RasterView view{field.data(), size, size, BANDS, GDT_UInt16, 0, 0, 0};
    vorn::WriteOptions options;
    options.tile_width = options.tile_height = tile;
    const auto blob = vorn::write_raster(f.vorn.c_str(), view, options);
    if (!blob) die("write failed: " + blob.error());
    char* b64 = CPLBase64Encode(int(blob->size()), reinterpret_cast<const GByte*>(blob->data()));
    f.header = std::string("VORN_HEADER=") + b64;
    CPLFree(b64);

    const std::string block = std::to_string(tile);
    CPLStringList options_gtiff;
    for (const std::string& o : std::vector<std::string>{"TILED=YES", "BLOCKXSIZE=" + block, "BLOCKYSIZE=" + block,
                                "INTERLEAVE=BAND", "BIGTIFF=YES", "COMPRESS=ZSTD",
                                "NUM_THREADS=ALL_CPUS",
                                // RGB rather than grey plus extra samples: GDAL 3.6's threaded
                                // decoding of band-separate files cannot copy extra samples.
                                "PHOTOMETRIC=RGB"})
        options_gtiff.AddString(o.c_str());
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDatasetUniquePtr ds(gtiff->Create(f.gtiff.c_str(), int(size), int(size), BANDS,
                                          GDT_UInt16, options_gtiff.List()));
    if (!ds || ds->RasterIO(GF_Write, 0, 0, int(size), int(size), field.data(), int(size),
                            int(size), GDT_UInt16, BANDS, nullptr, 0, 0, 0, nullptr) != CE_None)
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
    std::uint32_t size = 4096;
    int reps = 5;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--size") size = std::uint32_t(std::atoi(argv[i + 1]));
        if (a == "--reps") reps = std::atoi(argv[i + 1]);
        if (a == "--dir") dir = argv[i + 1];
    }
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

    // 2. Opens of a file of 58 x 58 positions x 3 bands = 10,092 tiles.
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
    std::printf("2. open and close of a 10,092-tile file (%zu-byte VORN_HEADER): VORN %.1f us, "
                "GTiff %.1f us; GTiff time / VORN time = %.2fx\n",
                many.header.size() - 12, o[0] / OPENS * 1e6, o[1] / OPENS * 1e6, o[1] / o[0]);
    std::remove(many.vorn.c_str());
    std::remove(many.gtiff.c_str());
    return 0;
}
