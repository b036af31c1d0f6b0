// Batches of random crops, as a training loop asks for them, each measured
// side by side in one run:
//  1. one read_windows of a batch of crops against one read_stack per crop,
//     at the same thread count;
//  2. read_windows against decoding the distinct tiles the batch needs from
//     memory, on as many threads, with nothing placed (the physical limit),
//     and against that plus one copy of the batch's bytes (what placing
//     crops that cut tiles costs at least);
//  3. the same batches read by two forked worker processes against one;
//  4. after the process's first read at 2 threads, the whole stack read at 2
//     and at --wide threads (the pool grows to each read's count);
//  5. scaling from 1 to --wide threads of one read_stack per crop against
//     one read_windows of the batch.
// The stack: 8 images of 4 UInt16 bands, a smooth field with noise.
// Usage: batch_bench [--size N] [--tile N] [--crop N] [--batch N] [--threads N]
//                    [--wide N] [--growth yes|no] [--reps N] [--dir DIR]
// (--growth no leaves out 4., so that the first read with a pool is at --wide
// threads.)
#include "bench_support.hpp"
#include "read/openzl_decoding.hpp"

#include <vorn/vorn.hpp>

#include <openzl/openzl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using vorn::bench::Bytes;

// The image numbers in read_crops_one_by_one and the band numbers in ALL_BANDS are written out by
// hand, so a change to IMAGES or BANDS needs the matching list changed too.
constexpr int IMAGES = 8;
constexpr int BANDS = 4;

struct Options {
    std::uint32_t size = 2048;
    std::uint16_t tile = 256;
    int crop = 256;
    int batch = 32;
    int threads = 2;
    int wide = 8;
    bool growth = true;
    int reps = 7;
    std::string dir = "/tmp";
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--size") o.size = static_cast<std::uint32_t>(v);
        if (a == "--tile") o.tile = static_cast<std::uint16_t>(v);
        if (a == "--crop") o.crop = v;
        if (a == "--batch") o.batch = v;
        if (a == "--threads") o.threads = v;
        if (a == "--wide") o.wide = v;
        if (a == "--growth") o.growth = std::string(argv[i + 1]) != "no";
        if (a == "--reps") o.reps = v;
        if (a == "--dir") o.dir = argv[i + 1];
    }
    return o;
}

// Forked workers end here as well when a read fails; the status of 1 is what tells the parent in
// forked.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "batch_bench: %s\n", what.c_str());
    std::exit(1);
}

// c_paths and c_headers point into paths and headers, so those two must not grow once the pointers
// are taken. Moving a Stack keeps the pointers valid; a copy would still point into the original.
struct Stack {
    std::vector<std::string> paths;
    std::vector<vorn::Header> headers;
    std::vector<const char*> c_paths;
    std::vector<const vorn::Header*> c_headers;
};

Stack make_stack(const Options& o) {
    Stack s;
    vorn::WriteOptions options;
    options.tile_width = options.tile_height = o.tile;
    for (int k = 0; k < IMAGES; ++k) {
        s.paths.push_back(o.dir + "/vorn_batch_bench_" + std::to_string(k) + ".tif");
        const auto image = vorn::bench::make_image(o.size, static_cast<std::uint64_t>(k), BANDS);
        const vorn::RasterView view{image.data(), o.size, o.size, BANDS, GDT_UInt16, 0, 0, 0};
        const auto blob = vorn::write_raster(s.paths.back().c_str(), view, options);
        if (!blob) die(blob.error());
        auto header = vorn::parse_blob(*blob);
        if (!header) die("cannot parse the written file's blob");
        s.headers.push_back(std::move(*header));
    }
    for (int k = 0; k < IMAGES; ++k) {
        s.c_paths.push_back(s.paths[k].c_str());
        s.c_headers.push_back(&s.headers[k]);
    }
    return s;
}

// The batch's crops: (y, x) of each, seeded.
std::vector<std::pair<int, int>> crops(const Options& o, unsigned seed) {
    std::mt19937 rng(seed);
    // Both ends are included: with size 2048 and crop 256 the last position is 1792, whose crop
    // ends exactly at the image's edge.
    std::uniform_int_distribution<int> at(0, static_cast<int>(o.size) - o.crop);
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < o.batch; ++i) out.emplace_back(at(rng), at(rng));
    return out;
}

// The compressed frames of the distinct tiles the crops touch, read into memory.
std::vector<Bytes> needed_frames(const Stack& s, const Options& o,
                                 const std::vector<std::pair<int, int>>& batch) {
    // A set, so that a tile shared by several crops is decoded once. Bands vary fastest in the
    // index: with 8 tiles across, row 1, column 2, band 3 is (8 + 2) * 4 + 3 = 43.
    std::set<std::pair<int, std::uint32_t>> tiles;  // image, blob tile index
    const vorn::Header& h = s.headers[0];
    // The last row and column come from the crop's last pixel. With 256-pixel tiles, a 256-pixel
    // crop at y = 300 covers rows 1 to 555 / 256 = 2, while one at y = 256 needs row 1 alone.
    for (const auto& [y, x] : batch)
        for (int ty = y / h.tile_height; ty <= (y + o.crop - 1) / h.tile_height; ++ty)
            for (int tx = x / h.tile_width; tx <= (x + o.crop - 1) / h.tile_width; ++tx)
                for (int k = 0; k < IMAGES; ++k)
                    for (int b = 0; b < BANDS; ++b)
                        tiles.emplace(k, (ty * h.tiles_across + tx) * BANDS + b);
    std::vector<Bytes> frames;
    for (const auto& [k, t] : tiles) {
        std::ifstream in(s.paths[k], std::ios::binary);
        Bytes f(s.headers[k].tile_byte_counts[t]);
        in.seekg(static_cast<std::streamoff>(s.headers[k].tile_offsets[t]));
        in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(f.size()));
        frames.push_back(std::move(f));
    }
    return frames;
}

// Starting the threads and creating their contexts count towards the time. Each thread overwrites
// a single scratch tile, so no cost of placing pixels gets in.
double decode_only(const std::vector<Bytes>& frames, std::size_t tile_bytes, int threads) {
    return vorn::bench::seconds([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // The decoder the reader picks for this CPU, set up as its contexts are.
                const vorn::OpenzlDecoding& zl = vorn::openzl_decoding();
                ZL_DCtx* dctx = zl.dctx_create();
                (void)zl.dctx_set_stream_arena(dctx, ZL_DataArenaType_stack);
                Bytes tile(tile_bytes);
                // Frames are dealt out in turn without any locking: with 3 threads and 10 frames,
                // thread 0 decodes 0, 3, 6 and 9.
                for (std::size_t i = static_cast<std::size_t>(t); i < frames.size();
                     i += static_cast<std::size_t>(threads)) {
                    ZL_OutputInfo info{};
                    if (ZL_isError(zl.decompress_typed(dctx, &info, tile.data(), tile.size(),
                                                       frames[i].data(), frames[i].size())))
                        die("decode failed");
                }
                zl.dctx_free(dctx);
            });
        // The clock stops when the slowest thread is done; joining also keeps the captured
        // references alive for as long as they are used.
        for (auto& w : workers) w.join();
    });
}

// The batch's bytes copied once into a destination of the same size, on as
// many threads: what placing unaligned crops from decoded tiles costs at least.
double copy_once(const Bytes& from, Bytes& to, int threads) {
    return vorn::bench::seconds([&] {
        std::vector<std::thread> workers;
        const std::size_t part = from.size() / static_cast<std::size_t>(threads);
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                const std::size_t begin = part * static_cast<std::size_t>(t);
                // The division rounds down, so the last thread takes the rest: 10 bytes on 3
                // threads are copied as 3, 3 and 4.
                const std::size_t end = t + 1 == threads ? from.size() : begin + part;
                std::memcpy(to.data() + begin, from.data() + begin, end - begin);
            });
        for (auto& w : workers) w.join();
    });
}

const int ALL_BANDS[BANDS] = {1, 2, 3, 4};
const int ALL_IMAGES[IMAGES] = {1, 2, 3, 4, 5, 6, 7, 8};

void read_batch(const Stack& s, const Options& o, const std::vector<std::pair<int, int>>& batch,
                const vorn::LayoutPlan& layout, std::byte* dst, int threads) {
    std::vector<vorn::WindowItem> items;
    // Every item names the same images and bands and differs only in its corner, so dst needs room
    // for batch.size() whole crops.
    for (const auto& [y, x] : batch) items.push_back({s.c_paths, s.c_headers, ALL_BANDS, y, x});
    if (auto r = vorn::read_windows(items, o.crop, o.crop, layout, dst, threads); !r)
        die(r.error());
}

void read_crops_one_by_one(const Stack& s, const Options& o,
                           const std::vector<std::pair<int, int>>& batch,
                           const vorn::LayoutPlan& layout, std::byte* dst, std::size_t item_bytes,
                           int threads) {
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (auto r = vorn::read_stack(s.c_paths, s.c_headers, ALL_IMAGES, ALL_BANDS, batch[i].first,
                                      o.crop, batch[i].second, o.crop, layout,
                                      dst + i * item_bytes, threads);
            !r)
            die(r.error());
}

// Wall time of `workers` forked processes reading `batches` batches between them.
double forked(const Stack& s, const Options& o, int workers, int batches,
              const vorn::LayoutPlan& layout, std::size_t batch_bytes) {
    // The time covers forking, each child's buffer allocation and the wait for the last child, so
    // start-up costs count against more workers.
    return vorn::bench::seconds([&] {
        std::vector<pid_t> pids;
        for (int w = 0; w < workers; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                Bytes dst(batch_bytes);
                // Batches are dealt out by number and seeded by it, so the total work is the same
                // for any number of workers: of 8 batches, two workers read 0, 2, 4, 6 and 1, 3,
                // 5, 7.
                for (int b = w; b < batches; b += workers)
                    read_batch(s, o, crops(o, 1000 + static_cast<unsigned>(b)), layout, dst.data(), 1);
                // _exit skips exit handlers and leaves stdio unflushed; a plain exit would print
                // the parent's buffered report lines again from each child.
                _exit(0);
            }
            pids.push_back(pid);
        }
        for (const pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            // The exit status means something only after a normal exit, so that is tested first; a
            // worker killed by a signal counts as failed.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a worker failed");
        }
    });
}

// The whole stack at threads, into dst.
double whole_stack(const Stack& s, const Options& o, Bytes& dst, int threads) {
    const int side = static_cast<int>(o.size);
    const auto layout = vorn::compile_layout("n b y x", IMAGES, BANDS, side, side);
    if (!layout) die(layout.error());
    return vorn::bench::seconds([&] {
        if (auto r = vorn::read_stack(s.c_paths, s.c_headers, ALL_IMAGES, ALL_BANDS, 0, side, 0,
                                      side, *layout, dst.data(), threads);
            !r)
            die(r.error());
    });
}

// Runs first, so that its first read is the process's first: the pool is
// made for 2 threads, then asked for more.
void pool_growth(const Stack& s, const Options& o) {
    Bytes dst(std::size_t{IMAGES} * BANDS * o.size * o.size * 2);
    const auto t = vorn::bench::side_by_side(2 * o.reps, {
        [&] { return whole_stack(s, o, dst, 2); },
        [&] { return whole_stack(s, o, dst, o.wide); },
    }, true);
    std::printf("whole stack (%d images x %d bands, UInt16 %u², tiles %u²) after a first read "
                "at 2 threads, fastest of %d\n",
                IMAGES, BANDS, o.size, static_cast<unsigned>(o.tile), 2 * o.reps);
    std::printf("  2 threads             %8.1f ms\n", t[0] * 1e3);
    std::printf("  %d threads            %8.1f ms   (speed-up over 2: %.2fx)\n", o.wide,
                t[1] * 1e3, t[0] / t[1]);
}

void scaling(const Stack& s, const Options& o, const vorn::LayoutPlan& layout,
             std::size_t item_bytes) {
    const auto batch = crops(o, 11);
    Bytes dst(item_bytes * batch.size());
    const auto stacks = [&](int threads) {
        return vorn::bench::seconds([&] {
            read_crops_one_by_one(s, o, batch, layout, dst.data(), item_bytes, threads);
        });
    };
    const auto windows = [&](int threads) {
        return vorn::bench::seconds([&] { read_batch(s, o, batch, layout, dst.data(), threads); });
    };
    // The fastest of twice the reps: on a busy machine a scaling ratio of
    // medians mostly measures when other work took the cores.
    const auto t = vorn::bench::side_by_side(2 * o.reps, {
        [&] { return stacks(1); },
        [&] { return stacks(o.wide); },
        [&] { return windows(1); },
        [&] { return windows(o.wide); },
    }, true);
    const double stack_scaling = t[0] / t[1], windows_scaling = t[2] / t[3];
    std::printf("scaling from 1 to %d threads, %d random crops of %d² (one read_stack each, or one "
                "read_windows), fastest of %d\n",
                o.wide, o.batch, o.crop, 2 * o.reps);
    std::printf("  read_stack calls      %8.1f ms -> %8.1f ms   (%.2fx)\n", t[0] * 1e3,
                t[1] * 1e3, stack_scaling);
    std::printf("  read_windows          %8.1f ms -> %8.1f ms   (%.2fx)\n", t[2] * 1e3,
                t[3] * 1e3, windows_scaling);
    std::printf("  read_stack's scaling / read_windows': %.2f\n", stack_scaling / windows_scaling);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const Stack s = make_stack(o);
    if (o.growth) pool_growth(s, o);
    auto layout = vorn::compile_layout("n b y x", IMAGES, BANDS, o.crop, o.crop);
    if (!layout) die(layout.error());
    const std::size_t item_bytes = std::size_t{IMAGES} * BANDS * o.crop * o.crop * 2;
    scaling(s, o, *layout, item_bytes);
    Bytes one_by_one(item_bytes * o.batch), batched(item_bytes * o.batch);
    const auto batch = crops(o, 7);
    const auto frames = needed_frames(s, o, batch);
    const std::size_t tile_bytes = std::size_t{o.tile} * o.tile * 2;

    read_crops_one_by_one(s, o, batch, *layout, one_by_one.data(), item_bytes, o.threads);
    read_batch(s, o, batch, *layout, batched.data(), o.threads);
    if (one_by_one != batched) die("read_windows differs from read_stack");

    const auto t = vorn::bench::side_by_side(o.reps, {
        [&] { return vorn::bench::seconds([&] { read_crops_one_by_one(s, o, batch, *layout, one_by_one.data(), item_bytes, o.threads); }); },
        [&] { return vorn::bench::seconds([&] { read_batch(s, o, batch, *layout, batched.data(), o.threads); }); },
        [&] { return decode_only(frames, tile_bytes, o.threads); },
        [&] { return copy_once(one_by_one, batched, o.threads); },
    });
    std::printf("batch of %d crops of %d² over %d images x %d bands (UInt16 %u², tiles %u²), "
                "%d threads, %zu distinct tiles\n",
                o.batch, o.crop, IMAGES, BANDS, o.size, static_cast<unsigned>(o.tile), o.threads,
                frames.size());
    std::printf("  %d read_stack calls   %8.1f ms\n", o.batch, t[0] * 1e3);
    std::printf("  one read_windows      %8.1f ms   (read_stack calls / read_windows: %.2fx)\n",
                t[1] * 1e3, t[0] / t[1]);
    std::printf("  decode-only of tiles  %8.1f ms   (read_windows / decode-only: %.3f)\n",
                t[2] * 1e3, t[1] / t[2]);
    std::printf("  copying the batch once %7.1f ms   (read_windows / (decode-only + copy): %.3f)\n",
                t[3] * 1e3, t[1] / (t[2] + t[3]));

    const int batches = 8;
    const auto f = vorn::bench::side_by_side(std::max(3, o.reps / 2), {
        [&] { return forked(s, o, 1, batches, *layout, batched.size()); },
        [&] { return forked(s, o, 2, batches, *layout, batched.size()); },
    });
    std::printf("%d batches read by forked workers at 1 thread each (the parent's pool exists)\n",
                batches);
    std::printf("  one worker            %8.1f ms\n", f[0] * 1e3);
    std::printf("  two workers           %8.1f ms   (speed-up: %.2fx)\n", f[1] * 1e3, f[0] / f[1]);
    for (const auto& p : s.paths) std::remove(p.c_str());
    return 0;
}
