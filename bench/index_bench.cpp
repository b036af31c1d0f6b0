// Indexing reads the header, the directory and the tile tables, never tile
// data. Measured side by side in one run: a file of 100 tiles, one of
// 100,000 tiles, one of 100,000 tiles holding nine times the pixels, and
// the plain read of as many bytes as the large files' tables hold. The
// ratios show the cost is that of the small file plus the tables.
// Usage: index_bench [--reps N] [--dir DIR]
#include "bench_support.hpp"

#include <vorn/vorn.hpp>

#include <cpl_vsi.h>

#include <cstdio>
#include <filesystem>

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

}  // namespace

int main(int argc, char** argv) {
    vorn::bench::Args args = vorn::bench::parse_args(argc, argv);
    if (args.reps < 21) args.reps = 21;
    const Case cases[] = {
        {"100 tiles", 80, 80, 8},                      // 10 x 10 tiles
        {"100,000 tiles", 3200, 2000, 8},              // 400 x 250 tiles
        {"100,000 tiles, 9x pixels", 9600, 6000, 24},  // 400 x 250 tiles
    };
    std::string paths[3];
    for (int i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        const auto samples = field(c.width, c.height);
        paths[i] = args.dir + "/vorn_index_bench_" + std::to_string(i) + ".tif";
        const auto blob = vorn::write_raster(paths[i].c_str(), {samples.data(), c.width, c.height, 1, GDT_UInt16},
                                             {c.tile, c.tile});
        if (!blob) {
            std::fprintf(stderr, "write failed: %s\n", blob.error().c_str());
            return 1;
        }
    }
    const std::size_t table_bytes = 100000 * 12;  // LONG8 offsets and LONG counts
    const auto index = [&](int i) {
        return [&, i] {
            return vorn::bench::seconds([&] {
                if (!vorn::build_blob_from_file(paths[i].c_str())) std::exit(1);
            });
        };
    };
    // What the tables cost at the least: one read of as many bytes into fresh memory.
    const auto read_tables = [&] {
        return vorn::bench::seconds([&] {
            std::vector<char> buffer(table_bytes);
            VSILFILE* f = VSIFOpenL(paths[1].c_str(), "rb");
            if (f == nullptr || VSIFReadL(buffer.data(), 1, table_bytes, f) != table_bytes) std::exit(1);
            VSIFCloseL(f);
        });
    };
    const auto t = vorn::bench::side_by_side(args.reps, {index(0), index(1), index(2), read_tables});

    std::printf("%-26s %12s %12s %12s\n", "file", "file bytes", "table bytes", "time (us)");
    for (int i = 0; i < 3; ++i) {
        std::printf("%-26s %12llu %12llu %12.1f\n", cases[i].name,
                    static_cast<unsigned long long>(std::filesystem::file_size(paths[i])),
                    static_cast<unsigned long long>(i == 0 ? 100 * 12 : table_bytes), t[i] * 1e6);
        std::filesystem::remove(paths[i]);
    }
    std::printf("%-26s %12s %12zu %12.1f\n", "read of the tables alone", "", table_bytes, t[3] * 1e6);
    std::printf("\n100,000 tiles / 100 tiles:                 %.1fx (for 1000x the tiles)\n", t[1] / t[0]);
    std::printf("100,000 tiles / (100 tiles + tables read): %.2fx\n", t[1] / (t[0] + t[3]));
    std::printf("9x pixels / same tile count:               %.2fx\n", t[2] / t[1]);
    std::printf("per tile beyond the first 100:             %.1f ns\n", (t[1] - t[0]) / (100000 - 100) * 1e9);
    return 0;
}
