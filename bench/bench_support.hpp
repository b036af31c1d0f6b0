// What the benchmarks share: timing side by side, a realistic 3-band field,
// and the same pixels as a tiled, band-separate ZSTD BigTIFF from GTiff.
#pragma once

#include <cpl_string.h>
#include <gdal_priv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace vorn::bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::byte>;
constexpr int BANDS = 3;

// --size N (pixels across and down), --reps N, --dir DIR.
struct Args {
    std::uint32_t size = 4096;
    int reps = 5;
    std::string dir = "/tmp";
};

inline Args parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--size") args.size = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
        if (a == "--reps") args.reps = std::atoi(argv[i + 1]);
        if (a == "--dir") args.dir = argv[i + 1];
    }
    return args;
}

inline double seconds(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds of this thread's CPU time that f takes: a shared machine's load
// counts less than in the time on the clock.
inline double cpu_seconds(const std::function<void()>& f) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return double(b.tv_sec - a.tv_sec) + 1e-9 * double(b.tv_nsec - a.tv_nsec);
}

// Median (or, with minimum, the fastest) of reps runs of each alternative,
// interleaved so that a busy moment of the machine hits them alike. Each
// alternative times its own measured part.
inline std::vector<double> side_by_side(int reps, const std::vector<std::function<double()>>& fs,
                                        bool minimum = false) {
    std::vector<std::vector<double>> times(fs.size());
    for (auto& f : fs) f();  // warm-up: page cache, pool, scratch
    for (int r = 0; r < reps; ++r)
        for (std::size_t i = 0; i < fs.size(); ++i) times[i].push_back(fs[i]());
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(minimum ? t.front() : t[t.size() / 2]);
    }
    return medians;
}

// A smooth field with a little noise per band, band-sequential UInt16:
// realistic and compressible.
inline std::vector<std::uint16_t> make_field(std::uint32_t size) {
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

// One image of a stack: a smooth field with noise in each of its bands,
// different per seed.
inline std::vector<std::uint16_t> make_image(std::uint32_t size, std::uint64_t seed, int bands = BANDS) {
    std::vector<std::uint16_t> v(std::size_t(bands) * size * size);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    std::size_t i = 0;
    for (int b = 0; b < bands; ++b)
        for (std::uint32_t y = 0; y < size; ++y)
            for (std::uint32_t x = 0; x < size; ++x) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const double smooth =
                    15000 * std::sin(x * 0.003 + b + seed) * std::cos(y * 0.002 - b);
                v[i++] = static_cast<std::uint16_t>(30000 + smooth + double(state >> 55) - 256);
            }
    return v;
}

// The field as GTiff writes it: tiled, band-separate, BigTIFF, ZSTD. False
// when GDAL fails.
inline bool write_gtiff(const std::string& path, std::uint32_t size, std::uint16_t tile,
                        std::vector<std::uint16_t>& field) {
    const std::string block = std::to_string(tile);
    CPLStringList options;
    for (const std::string& o :
         std::vector<std::string>{"TILED=YES", "BLOCKXSIZE=" + block, "BLOCKYSIZE=" + block,
                                  "INTERLEAVE=BAND", "BIGTIFF=YES", "COMPRESS=ZSTD",
                                  "NUM_THREADS=ALL_CPUS",
                                  // RGB rather than grey plus extra samples: GDAL 3.6's threaded
                                  // decoding of band-separate files cannot copy extra samples.
                                  "PHOTOMETRIC=RGB"})
        options.AddString(o.c_str());
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    const int n = static_cast<int>(size);
    GDALDatasetUniquePtr ds(gtiff->Create(path.c_str(), n, n, BANDS, GDT_UInt16, options.List()));
    return ds && ds->RasterIO(GF_Write, 0, 0, n, n, field.data(), n, n, GDT_UInt16, BANDS,
                              nullptr, 0, 0, 0, nullptr) == CE_None;
}

}  // namespace vorn::bench
