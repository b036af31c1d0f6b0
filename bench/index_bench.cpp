// Indexing reads the header, the directory and the tile tables, never tile
// data. Measured side by side in one run: a file of 100 tiles, one of
// 100,000 tiles, one of 100,000 tiles holding nine times the pixels, and
// the plain read of as many bytes as the large files' tables hold. The
// ratios show the cost is that of the small file plus the tables.
// Usage: index_bench [--reps N] [--dir DIR]
#include <vorn/vorn.hpp>

#include <cpl_vsi.h>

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

struct Case {
    const char* name;
    std::uint32_t width, height;
    std::uint16_t tile;
};

std::vector<std::uint16_t> field(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint16_t> v(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            v[std::size_t{y} * width + x] = static_cast<std::uint16_t>(
                3000 + 1000 * std::sin(x * 0.01) * std::cos(y * 0.013) + ((x * 31 + y * 17) & 7));
    return v;
}

template <class Work>
double median_seconds(int reps, Work work) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(t);
    return t[t.size() / 2];
}

double index_seconds(const std::string& path, int reps) {
    return median_seconds(reps, [&] {
        const auto blob = vorn::build_blob_from_file(path.c_str());
        if (!blob) {
            std::fprintf(stderr, "index failed: %s\n", blob.error().c_str());
            std::exit(1);
        }
    });
}

// Opening the file and reading `bytes` from it in one piece into fresh
// memory: what the tables cost at the least.
double read_seconds(const std::string& path, std::size_t bytes, int reps) {
    return median_seconds(reps, [&] {
        std::vector<char> buffer(bytes);
        VSILFILE* f = VSIFOpenL(path.c_str(), "rb");
        if (f == nullptr || VSIFReadL(buffer.data(), 1, bytes, f) != bytes) std::exit(1);
        VSIFCloseL(f);
    });
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 21;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    const Case cases[] = {
        {"100 tiles", 80, 80, 8},                      // 10 x 10 tiles
        {"100,000 tiles", 3200, 2000, 8},              // 400 x 250 tiles
        {"100,000 tiles, 9x pixels", 9600, 6000, 24},  // 400 x 250 tiles
    };
    std::string paths[3];
    std::uint64_t tiles[3];
    for (int i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        const auto samples = field(c.width, c.height);
        vorn::RasterView view{samples.data(), c.width, c.height, 1, GDT_UInt16};
        vorn::WriteOptions options{c.tile, c.tile};
        paths[i] = dir + "/vorn_index_bench_" + std::to_string(i) + ".tif";
        const auto blob = vorn::write_raster(paths[i].c_str(), view, options);
        if (!blob) {
            std::fprintf(stderr, "write failed: %s\n", blob.error().c_str());
            return 1;
        }
        tiles[i] = (blob->size() - 26) / 4;
    }
    // Rounds over every case, so each sees the same allocator and cache state.
    std::vector<double> samples[4];
    for (int r = 0; r < reps; ++r) {
        for (int i = 0; i < 3; ++i) samples[i].push_back(index_seconds(paths[i], 1));
        samples[3].push_back(read_seconds(paths[1], tiles[1] * 12, 1));
    }
    double seconds[4];
    for (int i = 0; i < 4; ++i) {
        std::ranges::sort(samples[i]);
        seconds[i] = samples[i][samples[i].size() / 2];
    }
    const double table_read = seconds[3];
    std::printf("%-26s %12s %14s %12s\n", "file", "file bytes", "table bytes", "index (us)");
    for (int i = 0; i < 3; ++i) {
        std::printf("%-26s %12llu %14llu %12.1f\n", cases[i].name,
                    static_cast<unsigned long long>(std::filesystem::file_size(paths[i])),
                    static_cast<unsigned long long>(tiles[i] * 12), seconds[i] * 1e6);
        std::filesystem::remove(paths[i]);
    }
    std::printf("%-26s %12s %14llu %12.1f\n", "read of the tables alone", "",
                static_cast<unsigned long long>(100000 * 12), table_read * 1e6);
    std::printf("\n100,000 tiles / 100 tiles:          %.1fx the time for 1000x the tiles\n",
                seconds[1] / seconds[0]);
    std::printf("100,000 tiles / (100 tiles + tables read): %.2fx\n",
                seconds[1] / (seconds[0] + table_read));
    std::printf("9x pixels / same tile count:        %.2fx\n", seconds[2] / seconds[1]);
    std::printf("per tile beyond the first 100:      %.1f ns\n",
                (seconds[1] - seconds[0]) / (100000 - 100) * 1e9);
    return 0;
}
