// Concurrency soak: threads reading shared spec handles and datasets at
// random through every road (window and stack reads, dataset and band
// RasterIO, direct and converted, block reads with and without GDAL's block
// cache) for a bounded time, each read compared with the written pixels.
//
//   vorn_soak [--seconds S] [--threads T] [--seed N]
//
// Prints the reads done per road; exits non-zero on any mismatch or failure.
#include "soak/soak_reads.hpp"

#include "support/gdal_driver.hpp"

#include <vorn.h>

#include <cpl_conv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace vorn::soak;

struct Options {
    double seconds = 3;
    int threads = 8;
    std::uint64_t seed = 1;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) o.seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0) o.threads = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seed") == 0) o.seed = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--threads T] [--seed N]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

SharedFile write_file(const vorn::test::TempDir& dir, const char* name, GDALDataType dtype,
                      std::uint32_t width, std::uint32_t height, std::uint16_t bands,
                      std::uint16_t tile_width, std::uint16_t tile_height, std::uint32_t seed) {
    SharedFile f;
    f.path = dir.file(name);
    f.pattern = vorn::test::make_pattern(dtype, width, height, bands, seed);
    f.blob = vorn::test::write_fixture(f.path, f.pattern, tile_width, tile_height);
    f.header = vorn::test::header_of(f.blob);
    f.spec = vorn::test::spec_of(f.blob);
    f.pooled_ds = vorn::test::open_vorn(f.path, f.blob, {"NUM_THREADS=4"});
    f.inline_ds = vorn::test::open_vorn(f.path, f.blob);
    if (!f.pooled_ds || !f.inline_ds) {
        std::fprintf(stderr, "soak: cannot open %s through the driver\n", name);
        std::exit(1);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // A small block cache, so cached block reads evict each other.
    CPLSetConfigOption("GDAL_CACHEMAX", "1");
    GDALRegister_VORN();

    const vorn::test::TempDir dir;
    std::vector<SharedFile> files;
    // Edge tiles on both sides, tiles decoded in place, several sample widths;
    // the first three share their shape and form the stack.
    files.push_back(write_file(dir, "a.tif", GDT_UInt16, 130, 90, 3, 32, 16, 1));
    files.push_back(write_file(dir, "b.tif", GDT_UInt16, 130, 90, 3, 32, 16, 2));
    files.push_back(write_file(dir, "c.tif", GDT_UInt16, 130, 90, 3, 32, 16, 3));
    files.push_back(write_file(dir, "d.tif", GDT_Float32, 77, 61, 1, 16, 16, 4));
    files.push_back(write_file(dir, "e.tif", GDT_Byte, 64, 64, 2, 32, 32, 5));
    files.push_back(write_file(dir, "f.tif", GDT_Int64, 50, 40, 2, 24, 8, 6));
    const Stack stack{{&files[0], &files[1], &files[2]}};
    // GDAL creates its block-cache locks on first use, in code ThreadSanitizer
    // cannot see into: one cached block per band first, before the threads.
    for (auto& f : files)
        for (GDALDataset* ds : {f.inline_ds.get(), f.pooled_ds.get()})
            for (int b = 1; b <= ds->GetRasterCount(); ++b)
                if (GDALRasterBlock* block = ds->GetRasterBand(b)->GetLockedBlockRef(0, 0))
                    block->DropLock();

    constexpr int ROADS = static_cast<int>(Road::count);
    std::array<std::atomic<long>, ROADS> reads{};
    std::atomic<long> mismatches{0}, failures{0};
    std::mutex report;
    int reported = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(options.seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(options.seed * 1000003 + t);
            while (std::chrono::steady_clock::now() < deadline) {
                const auto road = static_cast<Road>(rng() % ROADS);
                const Outcome o = read_once(road, files, stack, rng);
                ++reads[static_cast<int>(road)];
                if (o.kind == Outcome::ok) continue;
                ++(o.kind == Outcome::mismatch ? mismatches : failures);
                std::lock_guard lock(report);
                if (reported++ < 10)
                    std::fprintf(stderr, "soak: %s on %s: %s\n",
                                 o.kind == Outcome::mismatch ? "mismatch" : "failure",
                                 ROAD_NAMES[static_cast<int>(road)], o.what.c_str());
            }
        });
    for (auto& th : threads) th.join();

    long total = 0;
    for (const auto& r : reads) total += r;
    std::printf("soak: %d threads, %.1f s: %ld reads (", options.threads, options.seconds, total);
    for (int r = 0; r < ROADS; ++r)
        std::printf("%s%s %ld", r ? ", " : "", ROAD_NAMES[r], reads[r].load());
    std::printf("), %ld mismatches, %ld failures\n", mismatches.load(), failures.load());
    return mismatches == 0 && failures == 0 && total > 0 ? 0 : 1;
}
