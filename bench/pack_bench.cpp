// Packing throughput in MB/s of raw samples, on one and on two threads,
// measured side by side (interleaved runs) over the same raster and tiles,
// with two one-thread packs running at once as the yardstick of what the
// machine gives two threads at that moment (a shared machine may give less
// than two cores).
// Usage: pack_bench [--size N] [--reps N] [--dir DIR]
#include "bench_support.hpp"

#include <vorn/vorn.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
    vorn::bench::Args args = vorn::bench::parse_args(argc, argv);
    bool sized = false;
    for (int i = 1; i < argc; ++i) sized = sized || std::strcmp(argv[i], "--size") == 0;
    if (!sized) args.size = 2048;
    const std::uint16_t tile = 256;
    auto field = vorn::bench::make_field(args.size);
    const double megabytes = double(field.size()) * sizeof(field[0]) / 1e6;
    const vorn::RasterView view{field.data(), args.size, args.size, vorn::bench::BANDS, GDT_UInt16};
    const std::string path = args.dir + "/vorn_pack_bench.tif";
    std::printf("%u x %u x %d UInt16 (%.1f MB raw), %u x %u tiles, median of %d\n", args.size,
                args.size, vorn::bench::BANDS, megabytes, unsigned(tile), unsigned(tile), args.reps);

    bool failed = false;
    const auto write = [&](const std::string& to, int threads) {
        const auto blob = vorn::write_raster(to.c_str(), view, {tile, tile, threads});
        if (!blob) {
            std::fprintf(stderr, "write failed: %s\n", blob.error().c_str());
            failed = true;
        }
    };
    const auto pack = [&](int threads) {
        return [&, threads] { return vorn::bench::seconds([&] { write(path, threads); }); };
    };
    // Twice the data in the time measured: reported per raster, as MB/s of both.
    const auto two_at_once = [&] {
        return vorn::bench::seconds([&] {
            std::thread other([&] { write(path + ".2", 1); });
            write(path, 1);
            other.join();
        }) / 2;
    };
    const auto t = vorn::bench::side_by_side(args.reps, {pack(1), pack(2), two_at_once});
    if (failed) return 1;
    const double ratio = megabytes * 1e6 / double(std::filesystem::file_size(path));
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".2");
    std::printf("1 thread : %8.1f MB/s  (%.3f s)\n", megabytes / t[0], t[0]);
    std::printf("2 threads: %8.1f MB/s  (%.3f s)\n", megabytes / t[1], t[1]);
    std::printf("two 1-thread packs at once: %8.1f MB/s in all\n", megabytes / t[2]);
    std::printf("2 threads / 1 thread: %.2fx (the machine gave two packs %.2fx); compression ratio %.2f\n",
                t[0] / t[1], t[0] / t[2], ratio);
    return 0;
}
