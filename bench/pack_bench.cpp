// Packing throughput in MB/s of raw samples, on one and on two threads,
// measured side by side in one run over the same raster and tile size.
// Usage: pack_bench [--size N] [--tile N] [--reps N] [--dir DIR]
#include <vorn/vorn.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<float> field(std::uint32_t side, std::uint16_t bands) {
    std::vector<float> v(std::size_t{side} * side * bands);
    std::size_t i = 0;
    for (std::uint16_t b = 0; b < bands; ++b)
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x, ++i)
                v[i] = static_cast<float>(280 + 20 * std::sin(x * 0.004 + b) * std::cos(y * 0.006) +
                                          0.01 * ((x * 7919 + y * 104729) % 101));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t side = 2048;
    std::uint16_t tile = 256;
    int reps = 3;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0) side = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--tile") == 0) tile = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    const std::uint16_t bands = 2;
    const auto samples = field(side, bands);
    const double megabytes = samples.size() * sizeof(float) / 1e6;
    const vorn::RasterView view{samples.data(), side, side, bands, GDT_Float32};
    const std::string path = dir + "/vorn_pack_bench.tif";
    std::printf("%u x %u x %u Float32 (%.1f MB raw), %u x %u tiles, best of %d\n", side, side,
                unsigned(bands), megabytes, unsigned(tile), unsigned(tile), reps);

    double rate[3] = {};
    for (int threads : {1, 2}) {
        double best = 1e30;
        std::size_t compressed = 0;
        for (int r = 0; r < reps; ++r) {
            vorn::WriteOptions options{tile, tile, threads};
            const auto start = std::chrono::steady_clock::now();
            const auto blob = vorn::write_raster(path.c_str(), view, options);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!blob) {
                std::fprintf(stderr, "write failed: %s\n", blob.error().c_str());
                return 1;
            }
            compressed = std::filesystem::file_size(path);
        }
        rate[threads] = megabytes / best;
        std::printf("%d thread%s: %8.1f MB/s  (%.3f s, ratio %.2f)\n", threads, threads > 1 ? "s" : " ",
                    rate[threads], best, megabytes * 1e6 / double(compressed));
    }
    std::filesystem::remove(path);
    std::printf("2 threads / 1 thread: %.2fx\n", rate[2] / rate[1]);
    return 0;
}
