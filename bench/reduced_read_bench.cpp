// Memory of a zoomed-out read without overviews: a read of a whole 32768 x
// 32768 Byte raster into 1024 x 1024 through the plug-in, in a fresh process
// per resampling, measured as how far it raised the peak resident memory
// beyond its destination, against the read's budget (four rows of tiles of
// the requested band, and GDAL's resampling chunk), and against the window
// staged whole.
// Usage: reduced_read_bench [--size N] [--dir DIR]
#include "bench_support.hpp"

#include <vorn/driver.hpp>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "reduced_read_bench: %s\n", why.c_str());
    std::exit(1);
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

constexpr int OUT = 1024;
constexpr int TILE = 256;

GDALRIOResampleAlg resampling_of(const std::string& name) {
    if (name == "BILINEAR") return GRIORA_Bilinear;
    if (name == "AVERAGE") return GRIORA_Average;
    return GRIORA_NearestNeighbour;
}

int child(const std::string& path, const std::string& header, const char* resampling) {
    GDALAllRegister();
    GDALRegister_VORN();
    const char* const oo[] = {header.c_str(), "NUM_THREADS=2", nullptr};
    const char* const drivers[] = {"VORN", nullptr};
    GDALDatasetUniquePtr ds(
        GDALDataset::Open(path.c_str(), GDAL_OF_RASTER, drivers, oo, nullptr));
    if (!ds) return 1;
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    extra.eResampleAlg = resampling_of(resampling);
    const int n = ds->GetRasterXSize();
    std::vector<std::uint8_t> dst(std::size_t(OUT) * OUT, 1);
    const long before = status_kib("VmRSS:");
    if (ds->RasterIO(GF_Read, 0, 0, n, n, dst.data(), OUT, OUT, GDT_Byte, 1, nullptr, 0, 0, 0,
                     &extra) != CE_None)
        return 1;
    const double grown = (status_kib("VmHWM:") - before) / 1024.0;
    // Four rows of tiles (two decoded, two of GDAL's row blocks), and GDAL's
    // resampling chunk (a million pixels in its working type) with the
    // decoding threads' scratch.
    const double budget = 4.0 * n * TILE / 1048576.0 + 8, whole = double(n) * n / 1048576.0;
    std::printf("%-9s peak beyond the destination %7.1f MiB; budget %.1f MiB (ratio %.2f); "
                "the window staged whole %.0f MiB (ratio %.3f)\n",
                resampling, grown, budget, grown / budget, whole, grown / whole);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4]);
    auto args = vorn::bench::parse_args(argc, argv);
    if (std::none_of(argv, argv + argc, [](const char* a) { return std::string(a) == "--size"; }))
        args.size = 32768;
    const std::uint32_t size = args.size;
    GDALAllRegister();
    const std::string path = args.dir + "/vorn_reduced_bench_" + std::to_string(getpid()) + ".tif";
    std::string header;
    {
        // A smooth field with a little noise, one band.
        std::vector<std::uint8_t> field(std::size_t(size) * size);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::uint32_t y = 0; y < size; ++y)
            for (std::uint32_t x = 0; x < size; ++x) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const double smooth = 100 * std::sin(x * 0.0007) * std::cos(y * 0.0005);
                field[std::size_t(y) * size + x] =
                    static_cast<std::uint8_t>(120 + smooth + double(state >> 61));
            }
        vorn::RasterView view{field.data(), size, size, 1, GDT_Byte, 0, 0, 0};
        vorn::WriteOptions options;
        options.profile = vorn::CompressionProfile::fast;
        options.tile_width = options.tile_height = TILE;
        const auto blob = vorn::write_raster(path.c_str(), view, options);
        if (!blob) die("write failed: " + blob.error());
        char* b64 = CPLBase64Encode(int(blob->size()), reinterpret_cast<const GByte*>(blob->data()));
        header = std::string("VORN_HEADER=") + b64;
        CPLFree(b64);
    }
    std::printf("a %u x %u Byte raster in 256 x 256 tiles read whole into %d x %d, 2 threads, "
                "each in a fresh process:\n",
                size, size, OUT, OUT);
    std::fflush(stdout);
    for (const char* resampling : {"NEAREST", "BILINEAR", "AVERAGE"}) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", argv[0], "--child", path.c_str(), header.c_str(), resampling,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the read failed");
    }
    std::remove(path.c_str());
    std::remove((path + ".vornspec").c_str());
    return 0;
}
