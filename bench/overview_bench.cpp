// Overviews built at pack time, measured side by side in one run on a
// georeferenced RGB Byte scene made of corpus imagery (cogeo.tif repeated,
// mirrored, at full resolution) of --size pixels a side:
//  a. `pack_dataset` with its default overviews (.ovr) against without:
//     time and MB/s of raw samples, the .ovr's share of the bytes;
//  b. a zoomed-out read of the whole extent into --out pixels a side (what a
//     GIS draws first), packed file with its .ovr through the "VORN" driver
//     against a ZSTD GeoTIFF with the same .ovr (gdaladdo -ro, same settings);
//  c. zoomed-in reads (full-resolution 1024 x 1024 windows, 16 of them) of
//     the same two files;
//  d. .ovr variants side by side, each built by `write_overviews` from the
//     source with the caller's configuration options over the defaults
//     (interleave, ZSTD level, predictor, resampling): build time, size and
//     the zoomed-out read of the packed file with that .ovr (the default's
//     first row: pixel-interleaved, ZSTD 2, AVERAGE).
// --type u16 makes it 16-bit counts (7000 + 40 v plus 4 bits of noise, as
// bench/cog_pack_bench's); --type f32 Float32 reflectance (samples / 255), for the
// floating-point predictor.
// Each read opens its dataset afresh, as a new view does. Both drivers read
// with NUM_THREADS=2.
// Packs and overview builds run at --threads (default 4). --source deflate
// writes the scene as a DEFLATE GeoTIFF with a predictor (most archives are
// compressed; the default is uncompressed, the cheapest to read again).
// --pack-only yes stops after a. --http yes adds to d. each variant's
// zoomed-out read over HTTP (nginx on 127.0.0.1 behind a proxy holding each
// request 20 ms, bench/net_support.hpp): time and requests.
// Usage: overview_bench [--size N] [--reps N] [--dir DIR] [--out N] [--type byte|u16|f32] [--threads N]
//                       [--source none|deflate] [--pack-only yes] [--http yes]
#include "bench_support.hpp"
#include "net_support.hpp"

#include "write/overview_file.hpp"

#include <vorn/driver.hpp>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "overview_bench: %s\n", why.c_str());
    std::exit(1);
}

GDALDatasetUniquePtr open(const std::string& path, const char* driver) {
    const char* const drivers[] = {driver, nullptr};
    const char* const oo[] = {"NUM_THREADS=2", nullptr};
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER, drivers, oo, nullptr));
    if (!ds) die("could not open " + path);
    return ds;
}

float sample(GByte v, GDALDataType type, int x, int y, int b) {
    if (type == GDT_Byte) return float(v);
    if (type == GDT_Float32) return float(v) / 255.0f;
    std::uint32_t h = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u ^ std::uint32_t(b) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return float(7000 + 40 * int(v) + int((h >> 15) & 15u));
}

// The corpus scene repeated over size x size pixels, every other copy
// mirrored so that no seam is sharper than the scene's own edges.
void write_scene(const std::string& path, int size, GDALDataType type, bool deflate) {
    GDALDatasetUniquePtr scene(GDALDataset::Open((std::string(VORN_CORPUS_DIR) + "/cogeo.tif").c_str(),
                                                 GDAL_OF_RASTER));
    if (!scene) die("no corpus beside the clone (cogeo.tif)");
    const int n = scene->GetRasterXSize(), m = scene->GetRasterYSize(), bands = 3;
    std::vector<GByte> tile(std::size_t(n) * m * bands);
    if (scene->RasterIO(GF_Read, 0, 0, n, m, tile.data(), n, m, GDT_Byte, bands, nullptr, 0, 0, 0,
                        nullptr) != CE_None)
        die("could not read the corpus scene");
    const char* const co[] = {"TILED=YES", "BIGTIFF=YES", deflate ? "COMPRESS=DEFLATE" : "COMPRESS=NONE",
                              deflate ? (type == GDT_Float32 ? "PREDICTOR=3" : "PREDICTOR=2") : "PREDICTOR=1",
                              type == GDT_Byte ? "PHOTOMETRIC=RGB" : nullptr, nullptr};
    GDALDatasetUniquePtr out(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), size, size, bands, type, const_cast<char**>(co)));
    if (!out) die("could not create " + path);
    double gt[6];
    scene->GetGeoTransform(gt);
    out->SetGeoTransform(gt);
    out->SetSpatialRef(scene->GetSpatialRef());
    std::vector<float> row(std::size_t(size) * bands);
    for (int y = 0; y < size; ++y) {
        const int copy_y = y / m, sy = copy_y % 2 ? m - 1 - y % m : y % m;
        for (int x = 0; x < size; ++x) {
            const int copy_x = x / n, sx = copy_x % 2 ? n - 1 - x % n : x % n;
            for (int b = 0; b < bands; ++b)
                row[std::size_t(b) * size + x] =
                    sample(tile[(std::size_t(b) * m + sy) * n + sx], type, x, y, b);
        }
        if (out->RasterIO(GF_Write, 0, y, size, 1, row.data(), size, 1, GDT_Float32, bands, nullptr, 0,
                          0, 0, nullptr) != CE_None)
            die("could not write " + path);
    }
}

// User + system CPU seconds of the whole process so far.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::uint64_t size_of(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

}  // namespace

int main(int argc, char** argv) {
    auto args = vorn::bench::parse_args(argc, argv);
    int out_side = 1000;
    bool sized = false;
    GDALDataType type = GDT_Byte;
    unsigned threads = 4;
    bool deflate = false, pack_only = false, http = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--source") == 0) deflate = std::strcmp(argv[i + 1], "deflate") == 0;
        if (std::strcmp(argv[i], "--pack-only") == 0) pack_only = std::strcmp(argv[i + 1], "yes") == 0;
        if (std::strcmp(argv[i], "--http") == 0) http = std::strcmp(argv[i + 1], "yes") == 0;
        if (std::strcmp(argv[i], "--threads") == 0) threads = unsigned(std::atoi(argv[i + 1]));
        sized = sized || std::strcmp(argv[i], "--size") == 0;
        if (std::strcmp(argv[i], "--out") == 0) out_side = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--type") == 0 && std::strcmp(argv[i + 1], "f32") == 0) type = GDT_Float32;
        if (std::strcmp(argv[i], "--type") == 0 && std::strcmp(argv[i + 1], "u16") == 0) type = GDT_UInt16;
    }
    const bool floats = type == GDT_Float32;
    if (!sized) args.size = 8192;
    const int size = static_cast<int>(args.size);
    GDALAllRegister();
    GDALRegister_VORN();
    const std::string stem = args.dir + "/vorn_overview_bench_" + std::to_string(getpid());
    const std::string source = stem + "_source.tif", packed = stem + ".tif",
                      bare = stem + "_bare.tif", gtiff = stem + "_zstd.tif";
    write_scene(source, size, type, deflate);
    GDALDatasetUniquePtr src = open(source, "GTiff");
    const double megabytes = 3.0 * size * size * GDALGetDataTypeSizeBytes(type) / 1e6;
    std::printf("%d x %d RGB %s (%.0f MB raw) from cogeo.tif, %s source, 256 x 256 tiles, %u threads, "
                "median of %d\n",
                size, size, GDALGetDataTypeName(type), megabytes, deflate ? "DEFLATE" : "uncompressed",
                threads, args.reps);
    std::fflush(stdout);

    // a. packing with and without overviews, and the pack followed by the
    // .ovr built from the source (the road before overviews were built in
    // the pack's own pass), same settings. CPU: the process's user + system
    // seconds over the same runs (median per run).
    std::vector<std::vector<double>> cpu(3);
    const auto pack = [&](const std::string& to, int how) {
        return [&, to, how] {
            vorn::WriteOptions options;
            options.threads = threads;
            if (how != 0) options.overviews = *vorn::parse_overview_levels("none");
            const double cpu0 = cpu_seconds();
            const double wall = vorn::bench::seconds([&] {
                vorn::StagedPack output(to);
                const auto blob = vorn::pack_dataset(GDALDataset::ToHandle(src.get()), output, options);
                if (!blob) die("pack failed: " + blob.error());
                if (how == 2) {
                    vorn::WriteOptions later;
                    later.threads = threads;
                    const auto levels = vorn::overview_levels_for(*src, later);
                    if (auto made = vorn::write_overviews(*src, levels, output.companion_path(".ovr"),
                                                          nullptr, "", later);
                        !made)
                        die(made.error());
                }
                if (const auto failed = output.commit()) die(*failed);
            });
            cpu[std::size_t(how)].push_back(cpu_seconds() - cpu0);
            return wall;
        };
    };
    const auto packing = vorn::bench::side_by_side(
        args.reps, {pack(packed, 0), pack(bare, 1), pack(stem + "_after.tif", 2)});
    const auto cpu_median = [&](int how) {
        auto t = cpu[std::size_t(how)];
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    const double file_bytes = double(size_of(packed)), ovr_bytes = double(size_of(packed + ".ovr"));
    std::printf("a. pack with default overviews: %6.2f s (%6.1f MB/s, cpu %.2f s); without: %6.2f s "
                "(%6.1f MB/s, cpu %.2f s); ratio %.2fx; the .ovr %.1f MB = %.1f%% of the file's %.1f MB\n"
                "   pack, then the .ovr from the source: %6.2f s (cpu %.2f s): ratio %.2fx without, "
                "%.2fx the pack with overviews\n",
                packing[0], megabytes / packing[0], cpu_median(0), packing[1], megabytes / packing[1],
                cpu_median(1), packing[0] / packing[1], ovr_bytes / 1e6, 100 * ovr_bytes / file_bytes,
                file_bytes / 1e6, packing[2], cpu_median(2), packing[2] / packing[1],
                packing[2] / packing[0]);
    std::fflush(stdout);
    for (const char* suffix : {"", ".vornspec", ".ovr"}) fs::remove(stem + "_after.tif" + suffix);
    if (pack_only) {
        src.reset();
        for (const std::string& f : {source, packed, bare})
            for (const char* suffix : {"", ".vornspec", ".ovr"}) fs::remove(f + suffix);
        return 0;
    }

    // The GeoTIFF: ZSTD, predictor, tiled as the packed file, and the same
    // .ovr settings (what pack_dataset sets, given here as gdaladdo's).
    {
        const char* const co[] = {"TILED=YES", "COMPRESS=ZSTD", floats ? "PREDICTOR=3" : "PREDICTOR=2", "BIGTIFF=YES",
                                  "NUM_THREADS=ALL_CPUS", nullptr};
        GDALDatasetUniquePtr made(GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
            gtiff.c_str(), src.get(), FALSE, const_cast<char**>(co), nullptr, nullptr));
        if (!made) die("could not write " + gtiff);
    }
    {
        GDALDatasetUniquePtr ro(GDALDataset::Open(gtiff.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        const CPLConfigOptionSetter compress("COMPRESS_OVERVIEW", "ZSTD", false);
        const CPLConfigOptionSetter predictor("PREDICTOR_OVERVIEW", floats ? "3" : "2", false);
        const CPLConfigOptionSetter block("GDAL_TIFF_OVR_BLOCKSIZE", "256", false);
        const CPLConfigOptionSetter interleave("INTERLEAVE_OVERVIEW", "PIXEL", false);
        const CPLConfigOptionSetter level("ZSTD_LEVEL_OVERVIEW", "2", false);
        const CPLConfigOptionSetter workers("GDAL_NUM_THREADS", "ALL_CPUS", false);
        const auto levels = vorn::automatic_overview_levels(args.size, args.size, 256);
        if (!ro || ro->BuildOverviews("AVERAGE", int(levels.size()), levels.data(), 0, nullptr, nullptr,
                                      nullptr, nullptr) != CE_None)
            die("could not build the GeoTIFF's overviews");
    }
    src.reset();

    // b. zoomed out: the whole extent into out_side pixels a side.
    std::vector<float> small(std::size_t(3) * out_side * out_side);
    const auto zoomed_out = [&](const std::string& path, const char* driver) {
        return [&, path, driver] {
            return vorn::bench::seconds([&] {
                auto ds = open(path, driver);
                if (ds->RasterIO(GF_Read, 0, 0, size, size, small.data(), out_side, out_side, type,
                                 3, nullptr, 0, 0, 0, nullptr) != CE_None)
                    die("zoomed-out read failed");
            });
        };
    };
    const auto out = vorn::bench::side_by_side(args.reps, {zoomed_out(packed, "VORN"), zoomed_out(gtiff, "GTiff")});
    std::printf("b. zoomed out (whole extent into %d x %d): vorn + .ovr %.1f ms, GeoTIFF + .ovr %.1f ms: "
                "ratio %.2fx\n",
                out_side, out_side, out[0] * 1e3, out[1] * 1e3, out[0] / out[1]);
    std::fflush(stdout);

    // c. zoomed in: 16 full-resolution windows of 1024 x 1024 spread over the scene.
    constexpr int WINDOW = 1024, WINDOWS = 16;
    std::vector<float> window(std::size_t(3) * WINDOW * WINDOW);
    const auto zoomed_in = [&](const std::string& path, const char* driver) {
        return [&, path, driver] {
            return vorn::bench::seconds([&] {
                auto ds = open(path, driver);
                std::uint64_t state = 12345;
                for (int w = 0; w < WINDOWS; ++w) {
                    state = state * 6364136223846793005ull + 1442695040888963407ull;
                    const int x = int((state >> 33) % std::uint64_t(size - WINDOW + 1));
                    const int y = int((state >> 13) % std::uint64_t(size - WINDOW + 1));
                    if (ds->RasterIO(GF_Read, x, y, WINDOW, WINDOW, window.data(), WINDOW, WINDOW,
                                     type, 3, nullptr, 0, 0, 0, nullptr) != CE_None)
                        die("zoomed-in read failed");
                }
            });
        };
    };
    const auto in = vorn::bench::side_by_side(args.reps, {zoomed_in(packed, "VORN"), zoomed_in(gtiff, "GTiff")});
    std::printf("c. zoomed in (%d full-resolution %d x %d windows): vorn %.1f ms, ZSTD GeoTIFF %.1f ms: "
                "ratio %.2fx\n",
                WINDOWS, WINDOW, WINDOW, in[0] * 1e3, in[1] * 1e3, in[0] / in[1]);
    std::fflush(stdout);

    // d. .ovr variants: the caller's configuration options over the defaults.
    struct Variant {
        const char* name;
        std::vector<std::pair<const char*, const char*>> config;
        const char* resampling;  // null: the default
    };
    const auto set = [](const char* interleave, const char* level, const char* predictor = nullptr) {
        std::vector<std::pair<const char*, const char*>> config = {{"INTERLEAVE_OVERVIEW", interleave},
                                                                   {"ZSTD_LEVEL_OVERVIEW", level}};
        if (predictor != nullptr) config.emplace_back("PREDICTOR_OVERVIEW", predictor);
        return config;
    };
    const std::vector<Variant> variants = {
        {"default", {}, nullptr},
        {"BAND ZSTD 9 CUBIC", set("BAND", "9"), "CUBIC"},
        {"PIXEL ZSTD 9 CUBIC", set("PIXEL", "9"), "CUBIC"},
        {"BAND ZSTD 9 AVERAGE", set("BAND", "9"), "AVERAGE"},
        {"PIXEL ZSTD 9 AVERAGE", set("PIXEL", "9"), "AVERAGE"},
        {"PIXEL ZSTD 1 AVERAGE", set("PIXEL", "1"), "AVERAGE"},
        {"PIXEL ZSTD 2 AVERAGE", set("PIXEL", "2"), "AVERAGE"},
        {"PIXEL ZSTD 3 AVERAGE", set("PIXEL", "3"), "AVERAGE"},
        {"PIXEL ZSTD 6 AVERAGE", set("PIXEL", "6"), "AVERAGE"},
        {"PIXEL ZSTD 15 AVERAGE", set("PIXEL", "15"), "AVERAGE"},
        {floats ? "PIXEL ZSTD 9 AVERAGE PRED 2" : "PIXEL ZSTD 9 AVERAGE PRED 1",
         set("PIXEL", "9", floats ? "2" : "1"), "AVERAGE"},
    };
    std::vector<std::string> variant_files;
    std::vector<std::function<double()>> builds, reads;
    src = open(source, "GTiff");
    for (std::size_t v = 0; v < variants.size(); ++v) {
        const std::string file = stem + "_v" + std::to_string(v) + ".tif";
        fs::create_hard_link(packed, file);
        fs::create_hard_link(packed + ".vornspec", file + ".vornspec");
        variant_files.push_back(file);
        builds.push_back([&, v, file] {
            fs::remove(file + ".ovr");
            std::vector<std::unique_ptr<CPLConfigOptionSetter>> set;
            for (const auto& [key, value] : variants[v].config)
                set.push_back(std::make_unique<CPLConfigOptionSetter>(key, value, false));
            vorn::WriteOptions options;
            options.threads = threads;
            if (variants[v].resampling != nullptr) options.overviews.resampling = variants[v].resampling;
            const auto levels = vorn::overview_levels_for(*src, options);
            return vorn::bench::seconds([&] {
                if (auto made = vorn::write_overviews(*src, levels, file + ".ovr", nullptr, "", options); !made)
                    die(made.error());
            });
        });
        reads.push_back(zoomed_out(file, "VORN"));
    }
    const auto built = vorn::bench::side_by_side(args.reps, builds);
    src.reset();
    const auto read = vorn::bench::side_by_side(args.reps, reads);
    std::vector<double> over_http(variants.size()), requests(variants.size());
    if (http) {
        vorn::bench::net::Nginx nginx(fs::absolute(args.dir).string(), fs::absolute(args.dir).string());
        vorn::bench::net::LatencyProxy proxy(nginx.port, true);
        proxy.set_delay(20);
        const std::string base = "/vsicurl/http://127.0.0.1:" + std::to_string(proxy.port) + "/";
        std::vector<std::function<double()>> remote;
        for (std::size_t v = 0; v < variants.size(); ++v)
            remote.push_back([&, v] {
                VSICurlClearCache();
                const std::size_t before = nginx.requests();
                const double t = zoomed_out(base + fs::path(variant_files[v]).filename().string(), "VORN")();
                requests[v] = double(nginx.requests() - before);
                return t;
            });
        over_http = vorn::bench::side_by_side(args.reps, remote);
    }
    std::printf("d. .ovr variants (build from the source, size, zoomed-out read of the packed file%s):\n",
                http ? "; over HTTP at 20 ms a request" : "");
    for (std::size_t v = 0; v < variants.size(); ++v) {
        const double bytes = double(size_of(variant_files[v] + ".ovr"));
        std::printf("   %-28s build %6.2f s (%.2fx default)  %6.1f MB (%.3fx)  zoomed out %6.1f ms (%.2fx)",
                    variants[v].name, built[v], built[v] / built[0], bytes / 1e6,
                    bytes / double(size_of(variant_files[0] + ".ovr")), read[v] * 1e3, read[v] / read[0]);
        if (http)
            std::printf("  http %6.0f ms (%.2fx), %3.0f requests", over_http[v] * 1e3,
                        over_http[v] / over_http[0], requests[v]);
        std::printf("\n");
    }

    for (const std::string& f : variant_files)
        for (const char* suffix : {"", ".vornspec", ".ovr"}) fs::remove(f + suffix);
    for (const std::string& f : {source, packed, bare, gtiff})
        for (const char* suffix : {"", ".vornspec", ".ovr", ".msk", ".msk.ovr", ".aux.xml"})
            fs::remove(f + suffix);
    return 0;
}
