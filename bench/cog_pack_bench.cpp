// Packing against GDAL's COG writer, side by side in one run, on rasters made
// of corpus imagery: `vorn::pack_dataset` (no overviews) against
// gdal_translate -of COG -co COMPRESS=ZSTD -co LEVEL=9 -co PREDICTOR=2 (3 for
// floats) -co OVERVIEWS=NONE, both with 512 x 512 blocks at --threads threads,
// from the same uncompressed tiled GeoTIFF. Sizes against the COG (pixel
// interleaved) and against a band-interleaved ZSTD 9 GeoTIFF with the same
// predictor. The rasters, each at 2048 and 8192 pixels a side (--sizes):
//   u16  4 bands UInt16: cogeo.tif's red, green and blue and shade.tif as a
//        fourth band, as 16-bit counts (7000 + 40 v plus 4 bits of noise);
//   f32  the same as Float32 reflectance (count * 2.75e-5 - 0.2);
//   rgb  cogeo.tif's 3 Byte bands;
// each copy of the scene mirrored so that no seam is sharper than its edges.
// Usage: cog_pack_bench [--sizes 2048,8192] [--reps N] [--dir DIR]
//                       [--threads N] [--profile default] [--only u16]
#include "bench_support.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <gdal_utils.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "cog_pack_bench: %s\n", why.c_str());
    std::exit(1);
}

// Reads the first `bands` bands of a corpus file as bytes, one whole band after another, and hands
// the width back in n and the height in m. The sample at (x, y) of band b (from 0) is therefore at
// b * n * m + y * n + x, which make_source relies on.
std::vector<GByte> read_scene(const char* name, int bands, int& n, int& m) {
    GDALDatasetUniquePtr ds(
        GDALDataset::Open((std::string(VORN_CORPUS_DIR) + "/" + name).c_str(), GDAL_OF_RASTER));
    if (!ds) die(std::string("no corpus beside the clone (") + name + ")");
    n = ds->GetRasterXSize();
    m = ds->GetRasterYSize();
    std::vector<GByte> v(std::size_t(n) * m * bands);
    if (ds->RasterIO(GF_Read, 0, 0, n, m, v.data(), n, m, GDT_Byte, bands, nullptr, 0, 0, 0,
                     nullptr) != CE_None)
        die(std::string("could not read ") + name);
    return v;
}

// The source raster of a kind, written once per size into dir.
std::string make_source(const std::string& dir, const std::string& kind, int size) {
    const std::string path = dir + "/cog_pack_bench_" + kind + "_" + std::to_string(size) + ".tif";
    // A raster left by an earlier run is taken by its name alone, which holds only kind and size.
    // After a change to the pixel formula below, the old files must be deleted for it to show.
    if (fs::exists(path)) return path;
    int n = 0, m = 0, sn = 0, sm = 0;
    const std::vector<GByte> rgb = read_scene("cogeo.tif", 3, n, m);
    const std::vector<GByte> shade = read_scene("shade.tif", 1, sn, sm);
    // Both scenes are indexed with the same offset below, so equal sizes keep the reads of shade
    // inside its buffer.
    if (sn != n || sm != m) die("cogeo.tif and shade.tif differ in size");
    const int bands = kind == "rgb" ? 3 : 4;
    const GDALDataType type = kind == "rgb" ? GDT_Byte : kind == "u16" ? GDT_UInt16 : GDT_Float32;
    const char* const co[] = {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "BIGTIFF=YES", nullptr};
    // Written under a temporary name and renamed when complete, so that a run stopped halfway
    // leaves nothing the exists check above would accept.
    const std::string tmp = path + ".part";
    {
        // The enclosing block closes the dataset, and so flushes it, before the rename. The driver
        // lookup needs GDALAllRegister to have run, which main does first.
        GDALDatasetUniquePtr out(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            tmp.c_str(), size, size, bands, type, const_cast<char**>(co)));
        if (!out) die("could not create " + tmp);
        // One line of every band, band after band: the layout RasterIO assumes when its spacings
        // are 0.
        std::vector<double> row(std::size_t(size) * bands);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (int y = 0; y < size; ++y) {
            // Odd copies run backwards. With m = 100, y = 99 gives row 99, y = 100 gives 99 again,
            // y = 199 gives 0 and y = 200 gives 0.
            const int sy = (y / m) % 2 ? m - 1 - y % m : y % m;
            for (int x = 0; x < size; ++x) {
                const int sx = (x / n) % 2 ? n - 1 - x % n : x % n;
                for (int b = 0; b < bands; ++b) {
                    const std::size_t at = std::size_t(sy) * n + sx;
                    const double v = b < 3 ? rgb[std::size_t(b) * n * m + at] : shade[at];
                    // A generator with a fixed start, stepped once per sample and wrapping modulo
                    // 2^64, so every run builds the same pixels.
                    state = state * 6364136223846793005ull + 1442695040888963407ull;
                    // The top 4 bits add 0 to 15, so counts span 7000 to 7000 + 40 * 255 + 15 =
                    // 17215 and fit UInt16. As reflectance that is about -0.0075 to 0.273.
                    const double count = 7000 + 40 * v + double(state >> 60);
                    row[std::size_t(b) * size + x] =
                        kind == "rgb" ? v : kind == "u16" ? count : count * 2.75e-5 - 0.2;
                }
            }
            // GDAL converts the doubles to the band type chosen above, so one row buffer serves
            // all three kinds.
            if (out->RasterIO(GF_Write, 0, y, size, 1, row.data(), size, 1, GDT_Float64, bands,
                              nullptr, 0, 0, 0, nullptr) != CE_None)
                die("could not write " + tmp);
        }
    }
    fs::rename(tmp, path);
    return path;
}

// A missing file counts as 0 bytes, where file_size alone would throw.
std::uint64_t size_of(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

// gdal_translate with these arguments from source to path.
void translate(GDALDatasetH source, const std::string& path, const std::vector<std::string>& args) {
    CPLStringList argv;
    for (const auto& a : args) argv.AddString(a.c_str());
    GDALTranslateOptions* o = GDALTranslateOptionsNew(argv.List(), nullptr);
    int failed = 0;
    GDALDatasetH out = GDALTranslate(path.c_str(), source, o, &failed);
    GDALTranslateOptionsFree(o);
    if (out == nullptr || failed) die("gdal_translate failed for " + path);
    // Closing writes out what the dataset still holds. It falls inside the clock when cog_write
    // calls this.
    GDALClose(out);
}

}  // namespace

int main(int argc, char** argv) {
    auto args = vorn::bench::parse_args(argc, argv);
    std::vector<int> sizes{2048, 8192};
    int threads = 4;
    std::string only, profile_name = "default";
    bool repped = false;
    // A second pass over the same name and value pairs: parse_args skips the names it does not
    // know, and so does this loop.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        repped = repped || a == "--reps";
        if (a == "--threads") threads = std::atoi(argv[i + 1]);
        if (a == "--only") only = argv[i + 1];
        if (a == "--profile") profile_name = argv[i + 1];
        if (a == "--sizes") {
            sizes.clear();
            // For "2048,8192" atoi stops at the comma and yields 2048, then p moves past the comma
            // to 8192. A trailing comma adds no entry.
            for (const char* p = argv[i + 1]; *p != '\0';) {
                sizes.push_back(std::atoi(p));
                while (*p != '\0' && *p != ',') ++p;
                if (*p == ',') ++p;
            }
        }
    }
    // Without --reps this benchmark takes 3 runs, not the shared default of 5. The flag is needed
    // because an explicit --reps 5 looks the same as the default in args.
    if (!repped) args.reps = 3;
    const auto profile = vorn::profile_from_name(profile_name);
    if (!profile) die("no profile " + profile_name);
    GDALAllRegister();
    const std::string stem = args.dir + "/cog_pack_bench_out";
    std::printf("vorn pack (profile %s) against the COG writer, %d threads, 512 x 512 blocks, no "
                "overviews, median of %d\n",
                profile_name.c_str(), threads, args.reps);
    std::printf("%-10s %8s %9s %9s %8s %10s %10s %10s\n", "raster", "raw MB", "vorn s", "COG s",
                "time", "size/COG", "size/band", "vorn MB/s");
    for (const int size : sizes)
        for (const std::string kind : {"u16", "f32", "rgb"}) {
            if (!only.empty() && kind != only) continue;
            const std::string source_path = make_source(args.dir, kind, size);
            // Opened once per raster and used by both writers, so the open is in neither time.
            GDALDatasetUniquePtr src(GDALDataset::Open(source_path.c_str(), GDAL_OF_RASTER));
            if (!src) die("could not open " + source_path);
            const int bands = src->GetRasterCount();
            const GDALDataType type = src->GetRasterBand(1)->GetRasterDataType();
            // Decimal megabytes of samples: u16 at 2048 is 2048 * 2048 * 4 * 2 / 1e6, about 33.6.
            const double raw_mb = double(size) * size * bands * GDALGetDataTypeSizeBytes(type) / 1e6;
            const std::string predictor = type == GDT_Float32 ? "3" : "2";
            const std::string t = std::to_string(threads);
            const std::string packed = stem + ".tif", cog = stem + "_cog.tif",
                              band = stem + "_band.tif";
            const auto vorn_pack = [&] {
                vorn::WriteOptions options;
                options.tile_width = options.tile_height = 512;
                options.threads = threads;
                options.profile = *profile;
                options.overviews = *vorn::parse_overview_levels("none");
                return vorn::bench::seconds([&] {
                    // Staging and commit are inside the clock, so the time covers the whole way to
                    // the finished file.
                    vorn::StagedPack output(packed);
                    const auto blob =
                        vorn::pack_dataset(GDALDataset::ToHandle(src.get()), output, options);
                    if (!blob) die("pack failed: " + blob.error());
                    // The result reads the opposite way to blob's: here holding a value means
                    // failure, and the value is the message.
                    if (const auto failed = output.commit()) die(*failed);
                });
            };
            const auto cog_write = [&] {
                return vorn::bench::seconds([&] {
                    translate(GDALDataset::ToHandle(src.get()), cog,
                              {"-of", "COG", "-co", "COMPRESS=ZSTD", "-co", "LEVEL=9", "-co",
                               "PREDICTOR=" + predictor, "-co", "BLOCKSIZE=512", "-co",
                               "OVERVIEWS=NONE", "-co", "NUM_THREADS=" + t, "-co", "BIGTIFF=YES"});
                });
            };
            // Each writer runs reps + 1 times, warm-up included, onto the same path. The files of
            // the last run stay for the size comparison.
            const auto times = vorn::bench::side_by_side(args.reps, {vorn_pack, cog_write});
            // Written once and outside any clock, since only its size is reported.
            translate(GDALDataset::ToHandle(src.get()), band,
                      {"-of", "GTiff", "-co", "TILED=YES", "-co", "BLOCKXSIZE=512", "-co",
                       "BLOCKYSIZE=512", "-co", "INTERLEAVE=BAND", "-co", "COMPRESS=ZSTD", "-co",
                       "ZSTD_LEVEL=9", "-co", "PREDICTOR=" + predictor, "-co", "BIGTIFF=YES", "-co",
                       "NUM_THREADS=" + t});
            const double v = double(size_of(packed));
            // Both ratios put vorn on top: 1 s against 2 s prints 0.50x. MB/s divides the raw
            // samples, not the packed bytes, by vorn's time.
            std::printf("%-4s %5d %8.0f %9.3f %9.3f %7.2fx %10.3f %10.3f %10.1f\n", kind.c_str(), size,
                        raw_mb, times[0], times[1], times[0] / times[1], v / double(size_of(cog)),
                        v / double(size_of(band)), raw_mb / times[0]);
            // Shows each row as soon as it is measured, even when the output goes to a pipe.
            std::fflush(stdout);
            // Only the outputs go. The source rasters stay in the directory for later runs.
            for (const auto& p : {packed, cog, band}) fs::remove(p);
        }
    std::printf("time: vorn's / the COG writer's (below 1: vorn is quicker); sizes: vorn's file "
                "over the COG's and over the band-interleaved GeoTIFF's\n");
    return 0;
}
