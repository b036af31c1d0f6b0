// Every face of a read goes through one plan and one executor: each read
// is one run of the executor (one dispatch to the pool when it has threads),
// whatever its images or items; and a read never has more tiles decoding at
// once than its own thread count, however large the pool has grown, frames
// already in memory included.
#include "read/executor_counts.hpp"
#include "read/fetch.hpp"
#include "platform/pool.hpp"
#include "support/gdal_driver.hpp"
#include "support/read_check.hpp"

#include <vorn.h>
#include <vorn/vorn.hpp>

#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::test::Bytes;
using vorn::test::Pattern;

// Three compatible 100 x 70 files of two UInt16 bands in 32 x 32 tiles
// (4 x 3 tile positions), each with its own content.
struct Files {
    vorn::test::TempDir dir;
    std::vector<std::string> paths;
    std::vector<Pattern> patterns;
    std::vector<Bytes> blobs;
    std::vector<vorn::Header> headers;
    std::vector<const char*> c_paths;
    std::vector<const vorn::Header*> c_headers;

    Files() {
        for (int i = 0; i < 3; ++i) {
            paths.push_back(dir.file("image" + std::to_string(i + 1) + ".tif"));
            patterns.push_back(vorn::test::make_pattern(GDT_UInt16, 100, 70, 2, 30 + i));
            blobs.push_back(vorn::test::write_fixture(paths.back(), patterns.back(), 32, 32));
            headers.push_back(vorn::test::header_of(blobs.back()));
        }
        for (int i = 0; i < 3; ++i) {
            c_paths.push_back(paths[i].c_str());
            c_headers.push_back(&headers[i]);
        }
    }
};

struct Delta {
    std::uint64_t runs, dispatches, fetched;
};

// What the executor did on this thread during f.
Delta counted(const std::function<void()>& f) {
    const vorn::ExecutorCounts before = vorn::executor_counts();
    f();
    const vorn::ExecutorCounts& after = vorn::executor_counts();
    return {after.runs - before.runs, after.dispatches - before.dispatches,
            after.fetched - before.fetched};
}

TEST(OneRoad, EveryFaceIsOneRunOfTheExecutorWithTheRightPixels) {
    const Files f;
    const int bands[] = {2, 1};
    const int y = 10, h = 50, x = 20, w = 70;  // 3 x 2 tile positions of each image
    const int all[] = {1, 2, 3};
    const auto window_layout = vorn::test::layout_of("b y x", 1, 2, h, w);
    const auto stack_layout = vorn::test::layout_of("n b y x", 3, 2, h, w);
    const auto expected_stack = [&](const std::vector<int>& images, int yy, int xx) {
        std::vector<const Pattern*> p;
        for (const int v : images) p.push_back(&f.patterns[v - 1]);
        return vorn::test::expected_read(p, bands, yy, h, xx, w, stack_layout);
    };

    struct Face {
        const char* name;
        std::function<Bytes(int threads)> read;  // the bytes it read
        Bytes expected;
    };
    const std::vector<Face> faces = {
        {"read_window",
         [&](int threads) {
             Bytes dst(2 * 2 * h * w);
             EXPECT_TRUE(vorn::read_window(f.c_paths[0], f.headers[0], bands, y, h, x, w,
                                           window_layout, dst.data(), threads));
             return dst;
         },
         vorn::test::expected_window(f.patterns[0], bands, y, h, x, w, window_layout)},
        {"read_stack",
         [&](int threads) {
             Bytes dst(3 * 2 * 2 * h * w);
             EXPECT_TRUE(vorn::read_stack(f.c_paths, f.c_headers, all, bands, y, h, x, w,
                                          stack_layout, dst.data(), threads));
             return dst;
         },
         expected_stack({1, 2, 3}, y, x)},
        {"vorn_read_stack",
         [&](int threads) {
             std::vector<vorn::test::SpecHandle> specs;
             std::vector<const vorn_spec*> c_specs;
             for (const auto& b : f.blobs) c_specs.push_back(specs.emplace_back(vorn::test::spec_of(b)).get());
             const int selection[] = {3, 1, 3};
             Bytes dst(3 * 2 * 2 * h * w);
             EXPECT_EQ(vorn_read_stack(f.c_paths.data(), c_specs.data(), 3, selection, 3, bands,
                                       2, y, h, x, w, nullptr, threads, dst.data(), dst.size()),
                       VORN_OK);
             return dst;
         },
         expected_stack({3, 1, 3}, y, x)},
        {"read_windows",
         [&](int threads) {
             // Two items whose windows share tiles, and a third elsewhere.
             const vorn::WindowItem items[] = {{f.c_paths, f.c_headers, bands, y, x},
                                               {f.c_paths, f.c_headers, bands, y + 5, x + 3},
                                               {f.c_paths, f.c_headers, bands, 0, 0}};
             Bytes dst(3 * 3 * 2 * 2 * h * w);
             EXPECT_TRUE(vorn::read_windows(items, h, w, stack_layout, dst.data(), threads));
             return dst;
         },
         [&] {
             Bytes all_items;
             for (const auto& [yy, xx] : {std::pair{y, x}, std::pair{y + 5, x + 3}, std::pair{0, 0}}) {
                 const Bytes one = expected_stack({1, 2, 3}, yy, xx);
                 all_items.insert(all_items.end(), one.begin(), one.end());
             }
             return all_items;
         }()},
        {"the driver's RasterIO",
         [&](int threads) {
             auto ds = vorn::test::open_vorn(f.paths[0], f.blobs[0],
                                             {"NUM_THREADS=" + std::to_string(threads)});
             Bytes dst(2 * 2 * h * w);
             int list[] = {2, 1};
             EXPECT_EQ(ds->RasterIO(GF_Read, x, y, w, h, dst.data(), w, h, GDT_UInt16, 2, list,
                                    0, 0, 0, nullptr),
                       CE_None);
             return dst;
         },
         vorn::test::expected_window(f.patterns[0], bands, y, h, x, w, window_layout)},
    };
    for (const Face& face : faces)
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(face.name) + ", threads " + std::to_string(threads));
            Bytes got;
            const Delta d = counted([&] { got = face.read(threads); });
            EXPECT_EQ(d.runs, 1u);
            EXPECT_EQ(d.dispatches, threads == 1 ? 0u : 1u);
            EXPECT_EQ(d.fetched, 0u);
            EXPECT_TRUE(got == face.expected);
        }
}

// A block read plans the block's tile like any other read: the edge tile
// whole, samples past the raster included, in one run.
TEST(OneRoad, ABlockReadIsARunOfItsWholeTile) {
    const Files f;
    auto ds = vorn::test::open_vorn(f.paths[1], f.blobs[1], {"NUM_THREADS=4"});
    ASSERT_NE(ds, nullptr);
    // Tile (3, 2) holds columns 96..127 and rows 64..95 of a 100 x 70 raster.
    Bytes block(32 * 32 * 2, std::byte{0x5A});
    const Delta d = counted(
        [&] { EXPECT_EQ(ds->GetRasterBand(2)->ReadBlock(3, 2, block.data()), CE_None); });
    EXPECT_EQ(d.runs, 1u);
    EXPECT_EQ(d.dispatches, 0u);
    // The raster's part is the pattern; the rest is what the tile stores
    // (the writer's edge fill), not the buffer's old bytes.
    const auto layout = vorn::test::layout_of("b y x", 1, 1, 6, 4);
    const int band[] = {2};
    const Bytes inside = vorn::test::expected_window(f.patterns[1], band, 64, 6, 96, 4, layout);
    for (int r = 0; r < 6; ++r)
        EXPECT_TRUE(std::equal(inside.begin() + r * 8, inside.begin() + r * 8 + 8,
                               block.begin() + r * 64));
    Bytes again(block.size(), std::byte{0xA5});
    ASSERT_EQ(ds->GetRasterBand(2)->ReadBlock(3, 2, again.data()), CE_None);
    EXPECT_TRUE(again == block);
}

// Counts the tiles being handed over at once; each hand-over takes a while,
// so tiles decoding side by side overlap there.
class Overlap final : public vorn::TileSink {
public:
    void take(const vorn::TileJob&, const std::byte*) noexcept override {
        const int now = ++inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        --inside;
    }
    std::atomic<int> inside{0}, peak{0};
};

TEST(OneRoad, AReadNeverHasMoreTilesInFlightThanItsThreads) {
    vorn::test::OpenFixture f(vorn::test::make_pattern(GDT_UInt16, 64, 64, 1), 8, 8);
    (void)vorn::shared_pool(8);  // a pool larger than the reads below ask for
    Bytes dst(64 * 64 * 2);
    const int band[] = {1};
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        Overlap overlap;
        auto plan = vorn::build_plan(f.header, &*f.reader, 0, 0, 64, 64, dst.data(), band, 2, 128, 0);
        ASSERT_EQ(plan.jobs.size(), 64u);
        plan.spec.sink = &overlap;
        EXPECT_TRUE(vorn::Executor::for_threads(threads).run(plan));
        EXPECT_LE(overlap.peak.load(), threads);
        // It does run that many side by side: 64 tiles of 3 ms give every
        // thread time to start.
        EXPECT_GE(overlap.peak.load(), std::min(threads, 2));
        if (threads == 8) {
            EXPECT_GT(overlap.peak.load(), 3);
        }

        // Frames already in memory (the driver's cache of frames fetched
        // over a network) decode within the same count, to the same pixels.
        std::vector<vorn::HeldFrame> held;
        for (const vorn::TileJob& j : plan.jobs) {
            auto frame = std::make_shared<std::vector<std::byte>>(j.compressed_bytes);
            ASSERT_EQ(f.reader->read_at(j.offset, j.compressed_bytes, frame->data()), j.compressed_bytes);
            held.push_back({j, std::move(frame)});
        }
        Overlap from_memory;
        vorn::Plan none;  // every frame held: nothing to fetch
        none.spec = plan.spec;
        none.spec.sink = &from_memory;
        const Bytes first = dst;
        std::fill(dst.begin(), dst.end(), std::byte{0});
        vorn::ThreadPool* const pool = threads < 2 ? nullptr : &vorn::shared_pool(threads);
        vorn::FetchFrames frames;
        frames.held = held;
        EXPECT_TRUE(vorn::run_fetched(none, pool, vorn::FetchCosts::current(), nullptr,
                                      static_cast<unsigned>(threads), frames));
        EXPECT_TRUE(dst == first);
        EXPECT_LE(from_memory.peak.load(), threads);
        EXPECT_GE(from_memory.peak.load(), std::min(threads, 2));
    }
    EXPECT_GE(vorn::shared_pool(1).worker_count(), 8u);
}

}  // namespace
