// Window-read figures, each measured side by side in one run:
//  1. a whole-file read on one thread against decompressing the same frames
//     from memory in a tight loop with one OpenZL context (the physical limit);
//  2. two threads against one;
//  3. GDAL's GTiff driver reading the same pixels from a tiled, band-separate
//     ZSTD BigTIFF with RasterIO into the same buffer, at the same thread count;
//  4. the peak resident memory of a large read (in a fresh child process);
//  5. heap allocations per tile once the threads' scratch has grown (malloc
//     and operator new are counted by this program).
// Usage: read_bench [--size N] [--reps N] [--dir DIR]
#include "bench_support.hpp"
#include "read/openzl_decoding.hpp"
#include "platform/pool.hpp"

#include <vorn/engine.hpp>

#include <cpl_conv.h>
#include <gdal_priv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// ------------------------------------------------------ allocation counting

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

namespace {
// Totals for the whole process. Relaxed order is enough because only differences between totals
// are used, and no other data is published through them.
std::atomic<std::uint64_t> malloc_calls{0};
std::atomic<std::uint64_t> new_calls{0};
}  // namespace

// Defining malloc here replaces the C library's for the whole program, so calls made inside
// libraries count too. It has to forward to __libc_malloc, since calling malloc again would
// recurse without end.
extern "C" void* malloc(std::size_t n) {
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
// Counts one call whether the block grows in place or moves.
extern "C" void* realloc(void* p, std::size_t n) {
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
// Not counted, but it must be replaced along with the others so that blocks go back to the
// allocator they came from.
extern "C" void free(void* p) { __libc_free(p); }

// Goes through the malloc above, so one new raises both counters. A request for 0 bytes becomes 1,
// because new must return a non-null pointer and malloc(0) may return null, which would be taken
// here for exhausted memory.
void* operator new(std::size_t n) {
    new_calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array new is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// The deletes have to match the malloc-backed new above, sized and array forms included.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vorn::bench::BANDS;
using vorn::bench::Bytes;
using vorn::bench::seconds;

constexpr std::uint16_t TILE = 512;

// Each alternative timed as a whole.
std::vector<double> side_by_side(int reps, const std::vector<std::function<void()>>& fs) {
    std::vector<std::function<double()>> timed;
    // Captures the caller's element by reference, which is fine because fs outlives the timed runs
    // below.
    for (const auto& f : fs) timed.push_back([&f] { return seconds(f); });
    return vorn::bench::side_by_side(reps, timed);
}

std::uint64_t file_size(const std::string& path) {
    // Opened at the end, so the position read next is the file's length.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<std::uint64_t>(in.tellg());
}

Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Read as char first because the stream iterator yields char while Bytes holds std::byte.
    std::vector<char> c((std::istreambuf_iterator<char>(in)), {});
    Bytes out(c.size());
    std::memcpy(out.data(), c.data(), c.size());
    return out;
}

void gdal_read(const std::string& path, std::uint32_t size, int threads, Bytes& dst) {
    // A process-wide setting that stays in force after the call, so each read sets its own count
    // before opening the file.
    CPLSetConfigOption("GDAL_NUM_THREADS", std::to_string(threads).c_str());
    // Opened afresh each time so that no block is served from GDAL's cache.
    GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    // The null band list takes the first BANDS bands, and the zero spacings pack samples, rows and
    // bands without gaps. That is the "b y x" order of the other reader, so the two buffers can be
    // compared byte for byte.
    const CPLErr e = ds->RasterIO(GF_Read, 0, 0, static_cast<int>(size), static_cast<int>(size),
                                  dst.data(), static_cast<int>(size), static_cast<int>(size),
                                  GDT_UInt16, BANDS, nullptr, 0, 0, 0, nullptr);
    GDALClose(ds);
    if (e != CE_None) std::exit(1);
}

// Value in KiB of the first line of /proc/self/status that starts with field, or -1 if there is
// none. atol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Child side of figure 4: only the read, from a clean process.
int memory_child(const std::string& path, const std::string& blob_path, int threads) {
    const Bytes blob = slurp(blob_path);
    const vorn::Header h = *vorn::parse_blob(blob);
    const auto layout = *vorn::compile_layout("b y x", 1, BANDS, h.height, h.width);
    const int bands[] = {1, 2, 3};
    // Taken before the destination is allocated, so that the growth includes it and it can be
    // subtracted by its known size.
    const long before = status_kib("VmRSS:");
    Bytes dst(std::size_t{BANDS} * h.height * h.width * h.bytes_per_sample);
    const auto r = vorn::read_window(path.c_str(), h, bands, 0, static_cast<int>(h.height), 0,
                                     static_cast<int>(h.width), layout, dst.data(), threads);
    if (!r) return 1;
    const long peak = status_kib("VmHWM:");
    const double dst_mib = dst.size() / 1048576.0;
    const double grown_mib = (peak - before) / 1024.0;
    // What the read needed beyond its destination. If RSS grew by 304 MiB for a 300 MiB
    // destination, 4 MiB are left; with tiles of 524288 bytes and 2 threads that prints as 4.0
    // tiles per thread.
    const double extra_mib = grown_mib - dst_mib;
    std::printf("4. memory: a %.0f MiB read on %d threads grew peak RSS by %.1f MiB = destination "
                "+ %.1f MiB (%.1f decoded tiles of %zu KiB per thread)\n",
                dst_mib, threads, grown_mib, extra_mib,
                extra_mib * 1048576.0 / static_cast<double>(h.tile_bytes) / threads,
                h.tile_bytes / 1024);
    return 0;
}

// Calls per tile. mallocs already includes those made through operator new, so the two must not be
// added.
struct Counts {
    double mallocs;
    double news;
};

// The counters see all threads, so f must finish its workers' jobs before it returns and nothing
// else may allocate meanwhile. 1200 calls over 300 tiles give 4.0.
Counts count_per_tile(const std::function<void()>& f, std::size_t tiles) {
    f();  // grows every thread's scratch
    const auto m0 = malloc_calls.load(), n0 = new_calls.load();
    f();
    return {static_cast<double>(malloc_calls.load() - m0) / static_cast<double>(tiles),
            static_cast<double>(new_calls.load() - n0) / static_cast<double>(tiles)};
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before the options are parsed, because the child's arguments are positional.
    if (argc == 5 && std::string(argv[1]) == "--memory-child")
        return memory_child(argv[2], argv[3], std::atoi(argv[4]));
    const auto [size, reps, dir] = vorn::bench::parse_args(argc, argv);
    // The process id keeps runs that share a directory from overwriting each other's files.
    const std::string vorn_path = dir + "/vorn_read_bench_" + std::to_string(getpid()) + ".tif";
    const std::string gtiff_path = dir + "/vorn_read_bench_" + std::to_string(getpid()) + "_gtiff.tif";
    const std::string blob_path = vorn_path + ".blob";

    auto field = vorn::bench::make_field(size);
    vorn::RasterView view{field.data(), size, size, BANDS, GDT_UInt16, 0, 0, 0};
    vorn::WriteOptions options;
    options.tile_width = options.tile_height = TILE;
    const auto blob = vorn::write_raster(vorn_path.c_str(), view, options);
    if (!blob) {
        std::fprintf(stderr, "write failed: %s\n", blob.error().c_str());
        return 1;
    }
    // The temporary stream closes at the end of this statement, so the blob is complete on disk
    // before the child process reads it.
    std::ofstream(blob_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
    if (!vorn::bench::write_gtiff(gtiff_path, size, TILE, field)) {
        std::fprintf(stderr, "GTiff write failed\n");
        return 1;
    }
    const vorn::Header h = *vorn::parse_blob(*blob);
    std::printf("file: %u x %u, %d bands of UInt16, %u tiles of %ux%u; %.1f MiB of samples\n", size,
                size, BANDS, h.tile_count, TILE, TILE, field.size() * 2 / 1048576.0);
    // The samples are on disk and their size has been printed. clear alone would keep the
    // capacity, so shrink_to_fit asks for the memory back.
    field.clear();
    field.shrink_to_fit();

    const auto layout = *vorn::compile_layout("b y x", 1, BANDS, size, size);
    const int bands[] = {1, 2, 3};
    // Writing a value to the whole buffer maps its pages now, so the first timed read does not pay
    // for the page faults.
    Bytes dst(std::size_t{BANDS} * size * size * 2, std::byte{1});
    // Makes a timed alternative for a thread count. All of them write to the same dst, so they
    // must run one at a time.
    const auto read = [&](int threads) {
        return [&, threads] {
            const auto r = vorn::read_window(vorn_path.c_str(), h, bands, 0, static_cast<int>(size),
                                             0, static_cast<int>(size), layout, dst.data(), threads);
            if (!r) std::exit(1);
        };
    };

    // The frames in memory, decompressed one after another into one tile.
    const Bytes file = slurp(vorn_path);
    Bytes tile(h.tile_bytes);
    const vorn::OpenzlDecoding& zl = vorn::openzl_decoding();  // the reader's OpenZL build
    ZL_DCtx* dctx = zl.dctx_create();
    (void)zl.dctx_set_stream_arena(dctx, ZL_DataArenaType_stack);  // as the decoder's contexts
    // Reuses one output tile and takes the frames from memory, leaving out file access and the
    // copying of pixels into a window.
    const auto tight_loop = [&] {
        for (std::uint32_t t = 0; t < h.tile_count; ++t) {
            ZL_OutputInfo info{};
            const ZL_Report r = zl.decompress_typed(dctx, &info, tile.data(), tile.size(),
                                                    file.data() + h.tile_offsets[t],
                                                    h.tile_byte_counts[t]);
            if (ZL_isError(r)) std::exit(1);
        }
    };
    // The order here fixes the indices used below: t[0] decompression alone, t[1] and t[2] vorn on
    // 1 and 2 threads, t[3] and t[4] GDAL on 1 and 2.
    const auto t = side_by_side(reps, {tight_loop, read(1), read(2), [&] { gdal_read(gtiff_path, size, 1, dst); },
                                       [&] { gdal_read(gtiff_path, size, 2, dst); }});
    const double mib = dst.size() / 1048576.0;
    // After the timed runs dst holds whatever ran last, so both readers run once more, untimed, to
    // compare their pixels. A difference is reported but does not stop the run.
    read(1)();
    const Bytes vorn_pixels = dst;
    gdal_read(gtiff_path, size, 2, dst);
    if (dst != vorn_pixels) std::printf("GDAL's pixels differ from vorn's!\n");
    std::printf("times (median of %d): decompress-only %.1f ms, vorn 1 thread %.1f ms, vorn 2 "
                "threads %.1f ms, GDAL 1 thread %.1f ms, GDAL 2 threads %.1f ms\n",
                reps, t[0] * 1e3, t[1] * 1e3, t[2] * 1e3, t[3] * 1e3, t[4] * 1e3);
    std::printf("1. overhead: vorn read 1 thread / decompress-only = %.3f (target <= 1.10); %.0f MiB/s\n",
                t[1] / t[0], mib / t[1]);
    // One-thread time over two-thread time: 200 ms against 100 ms prints 2.00x.
    std::printf("2. scaling: 2 threads vs 1 = %.2fx (target >= 1.8x)\n", t[1] / t[2]);
    std::printf("3. against GDAL GTiff ZSTD: GDAL time / vorn time = %.2fx at 1 thread, %.2fx at 2 "
                "threads; files: vorn %.1f MiB, GTiff %.1f MiB\n",
                t[3] / t[1], t[4] / t[2], file_size(vorn_path) / 1048576.0,
                file_size(gtiff_path) / 1048576.0);
    // The child prints to the same stdout, so figures 1 to 3 must be out first to keep the order
    // when output goes to a file or pipe.
    std::fflush(stdout);

    // Figure 4 in a fresh process, so that nothing of this one counts.
    if (const pid_t pid = fork(); pid == 0) {
        const std::string threads = "2";
        // Starts this same program again, wherever it was launched from, with the five arguments
        // that main tests for at its top.
        execl("/proc/self/exe", argv[0], "--memory-child", vorn_path.c_str(), blob_path.c_str(),
              threads.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    } else {
        int status = 0;
        // Waits for the child, which still needs the files removed at the end and would otherwise
        // allocate and print alongside figure 5.
        waitpid(pid, &status, 0);
    }

    // Figure 5: one plan run twice; the second run is counted.
    VSILFILE* f = VSIFOpenL(vorn_path.c_str(), "rb");
    vorn::FileReader reader(reinterpret_cast<VSIVirtualHandle*>(f));
    // The last three arguments are the byte steps between samples, rows and bands: 2, 8192 and
    // 33554432 for a size of 4096. The band step is computed in 64 bits because at a size of 65536
    // it is 8589934592, too large for 32.
    const auto plan = vorn::build_plan(h, &reader, 0, 0, static_cast<int>(size),
                                       static_cast<int>(size), dst.data(), bands, 2, size * 2,
                                       std::int64_t{size} * size * 2);
    const auto inline_counts =
        count_per_tile([&] { vorn::Executor(nullptr).run(plan); }, plan.jobs.size());
    const auto pool_counts =
        count_per_tile([&] { vorn::Executor(&vorn::shared_pool(2)).run(plan); }, plan.jobs.size());
    // The baseline for the two counts above: what OpenZL allocates by itself for the same frames,
    // with a context already warm from the timed runs.
    const auto openzl_counts = count_per_tile(tight_loop, h.tile_count);
    // The plan reads through this handle and tight_loop uses dctx, so both are released only after
    // the last counted run.
    VSIFCloseL(f);
    zl.dctx_free(dctx);
    std::printf("5. heap allocations per tile once warm: inline %.2f (operator new %.2f), pool "
                "%.2f (operator new %.2f); OpenZL's decompression alone %.2f per frame\n",
                inline_counts.mallocs, inline_counts.news, pool_counts.mallocs, pool_counts.news,
                openzl_counts.mallocs);
    std::remove(vorn_path.c_str());
    std::remove(blob_path.c_str());
    std::remove(gtiff_path.c_str());
    return 0;
}
