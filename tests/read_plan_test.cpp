// Read plans run against real files, and the executor: inline stops at the
// first failure, the pool path returns only when every task has finished.
#include "platform/pool.hpp"
#include "support/blob_builder.hpp"
#include "support/read_check.hpp"

#include <vorn/engine.hpp>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <tuple>
#include <thread>

namespace {

using vorn::test::Bytes;

// A 10 x 10 raster of 4 x 4 tiles (3 x 3 positions), three 16-bit bands,
// tile t holding 10 + t bytes.
vorn::Header small_header() {
    // Tiles are numbered by position and then band: (tile row * 3 + tile column) * 3 + band - 1.
    // The byte counts all differ, so a job's compressed size tells which tile it took.
    vorn::test::BlobFields f;
    f.width = f.height = 10;
    f.tile_width = f.tile_height = 4;
    f.counts.resize(27);
    for (std::uint32_t t = 0; t < 27; ++t) f.counts[t] = 10 + t;
    return vorn::test::header_of(vorn::test::make_blob(f));
}

// Destination for the plans that are built but not decoded; the tests look at addresses inside it.
// The alignment makes the base fit for 16-bit samples and `dst_area + 1` certain to be misaligned.
alignas(16) std::byte dst_area[4096];

TEST(ReadPlan, EmptyBandListPlansNothingAndRunsTrue) {
    const auto h = small_header();
    // The four numbers after the reader are x, y, width and height; the last three are the byte
    // steps between pixels, rows and bands. The reader may be null because no job will run. With
    // no bands there is nothing to fail, so run() must report success.
    const auto plan = vorn::build_plan(h, nullptr, 0, 0, 10, 10, dst_area, {}, 2, 20, 200);
    EXPECT_TRUE(plan.jobs.empty());
    EXPECT_TRUE(vorn::Executor(nullptr).run(plan));
    EXPECT_EQ(plan.spec.tile_bytes, 32u);
}

// The same geometry as a real file: a plan run against it places each
// window sample where the strides say, leaves every other byte alone, hands
// each tile it decodes to the sink once, and decodes in place (the sink sees
// the destination itself) exactly where the rows fit and the address suits.
TEST(ReadPlan, PlansPlaceTheWindowByTheStridesAndDecodeInPlaceWhereRowsFit) {
    vorn::test::OpenFixture f(vorn::test::make_pattern(GDT_UInt16, 10, 10, 3), 4, 4);
    const auto& pattern = f.pattern;

    struct Taken final : vorn::TileSink {
        const std::byte* begin = nullptr;
        const std::byte* end = nullptr;
        std::vector<std::tuple<int, int, int, bool>> tiles;  // band, row, column, in place
        void take(const vorn::TileJob& j, const std::byte* tile) noexcept override {
            tiles.emplace_back(j.band, j.tile_row, j.tile_col, tile >= begin && tile < end);
        }
    };
    const struct Case {
        const char* name;
        int x, y, w, h;
        std::vector<int> bands;
        std::int64_t pixel, line, band;  // strides in bytes
        std::size_t shift;               // of the destination from an aligned address
        bool in_place;
        int tiles_per_band;
    } cases[] = {
        {"a whole tile with tile rows", 4, 4, 4, 4, {1, 2, 3}, 2, 8, 32, 0, true, 1},
        {"a whole tile into wider rows", 4, 4, 4, 4, {1, 2, 3}, 2, 10, 40, 0, false, 1},
        {"a whole tile at an odd address", 4, 4, 4, 4, {1, 2, 3}, 2, 8, 32, 1, false, 1},
        {"the clipped edge tile", 8, 8, 2, 2, {2}, 2, 4, 8, 0, false, 1},
        {"one pixel, bands reordered", 5, 7, 1, 1, {3, 1}, 2, 2, 2, 0, false, 1},
        {"across 3 x 3 tiles, two bands", 3, 1, 7, 8, {2, 3}, 2, 14, 112, 0, false, 9},
        {"interleaved by band", 0, 0, 10, 10, {1, 2}, 4, 40, 2, 0, false, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = c.bands.size() * c.band + c.h * c.line + 16;
        std::vector<std::byte> area(size + 16, std::byte{0x77});
        std::byte* const dst = area.data() + c.shift;
        auto plan = vorn::build_plan(f.header, &*f.reader, c.x, c.y,
                                     c.w, c.h, dst, c.bands, c.pixel, c.line, c.band);
        Taken sink;
        sink.begin = area.data();
        sink.end = area.data() + area.size();
        plan.spec.sink = &sink;
        ASSERT_TRUE(vorn::Executor(nullptr).run(plan));

        std::vector<bool> written(area.size());
        for (std::size_t i = 0; i < c.bands.size(); ++i)
            for (int r = 0; r < c.h; ++r)
                for (int col = 0; col < c.w; ++col) {
                    const std::size_t at = c.shift + i * c.band + r * c.line + col * c.pixel;
                    EXPECT_EQ(std::memcmp(area.data() + at,
                                          pattern.sample(c.bands[i] - 1, c.y + r, c.x + col), 2),
                              0)
                        << "band slot " << i << ", row " << r << ", column " << col;
                    written[at] = written[at + 1] = true;
                }
        for (std::size_t k = 0; k < area.size(); ++k) {
            if (!written[k]) {
                EXPECT_EQ(area[k], std::byte{0x77}) << "byte " << k;
            }
        }

        // Each tile of each band once, in place or not as the rows decide.
        std::set<std::tuple<int, int, int>> seen;
        for (const auto& [band, row, col, in_place] : sink.tiles) {
            EXPECT_TRUE(seen.emplace(band, row, col).second);
            EXPECT_EQ(in_place, c.in_place);
        }
        EXPECT_EQ(seen.size(), c.bands.size() * c.tiles_per_band);
    }
}

// A real file of 3 x 3 tiles in one band whose first tile is damaged.
struct DamagedFile {
    // Members initialise in this order, and the later ones depend on it: the path needs the
    // directory, and the header's initialiser writes the file from the path and the pattern, then
    // damages it. The header comes from the blob written before the damage, so its offsets and
    // sizes stay correct.
    vorn::test::TempDir dir;
    std::string path = dir.file("damaged.tif");
    vorn::test::Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 12, 12, 1);
    vorn::Header header = [&] {
        auto h = vorn::test::header_of(vorn::test::write_fixture(path, pattern, 4, 4));
        vorn::test::damage_file(path, h.tile_offsets[0], h.tile_byte_counts[0]);
        return h;
    }();
};

TEST(Executor, InlineStopsAtTheFirstFailure) {
    DamagedFile f;
    VSILFILE* file = VSIFOpenL(f.path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    vorn::FileReader reader(reinterpret_cast<VSIVirtualHandle*>(file));
    // The fill value marks untouched bytes. Tile 0, the damaged one, is the first job, so if the
    // run went on after it the other eight tiles would overwrite parts of this buffer.
    Bytes dst(12 * 12 * 2, std::byte{0x77});
    const int band[] = {1};
    const auto plan = vorn::build_plan(f.header, &reader, 0, 0, 12, 12, dst.data(), band, 2, 24,
                                       0);
    // The failure is expected, so its error message is kept out of the test output. The handler
    // must be popped again or it would silence later tests on this thread.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    EXPECT_FALSE(vorn::Executor(nullptr).run(plan));
    CPLPopErrorHandler();
    VSIFCloseL(file);
    for (const auto b : dst) EXPECT_EQ(b, std::byte{0x77});  // later jobs never ran
}

// Positioned-read-free access to a file whose reads take a little while and
// are counted in and out.
class SlowHandle : public VSIVirtualHandle {
public:
    explicit SlowHandle(VSILFILE* f) : inner(reinterpret_cast<VSIVirtualHandle*>(f)) {}
    int Seek(vsi_l_offset offset, int whence) override { return inner->Seek(offset, whence); }
    vsi_l_offset Tell() override { return inner->Tell(); }
    size_t Read(void* dst, size_t size, size_t count) override {
        // Counted before the sleep, while `finished` is counted after the inner read, so a read
        // still under way shows as a difference between the two. The pause widens the time in
        // which an early return would be caught; the counters are atomic because pool threads call
        // this.
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const size_t n = inner->Read(dst, size, count);
        ++finished;
        return n;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    int Eof() override { return 0; }
    // Leaves the inner handle open: the test closes the file itself.
    int Close() override { return 0; }
    // Without `override`, this and ClearErr compile whether or not the base class declares them.
    int Error() { return 0; }
    void ClearErr() {}

    std::atomic<int> started{0}, finished{0};

private:
    VSIVirtualHandle* inner;
};

TEST(Executor, PoolRunReturnsFalseOnlyAfterEveryTaskHasFinished) {
    DamagedFile f;
    VSILFILE* file = VSIFOpenL(f.path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    SlowHandle slow(file);
    vorn::FileReader reader(&slow);
    // One pool serves all three rounds, so a failed run must leave it able to take the next.
    vorn::ThreadPool pool(2);
    Bytes dst(12 * 12 * 2);
    const int band[] = {1};
    for (int round = 0; round < 3; ++round) {
        const auto plan = vorn::build_plan(f.header, &reader, 0, 0, 12, 12, dst.data(), band, 2,
                                           24, 0);
        EXPECT_FALSE(vorn::Executor(&pool).run(plan));
        // Taken right after run() returns. A task still reading would make `finished` lag behind,
        // and one still queued would raise `started` during the wait below, which is five times as
        // long as one delayed read.
        const int started = slow.started.load();
        EXPECT_EQ(slow.finished.load(), started);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(slow.started.load(), started);  // nothing of this run starts later
    }
    // The file closes while the pool and the reader still exist, which relies on run() having left
    // no read behind.
    VSIFCloseL(file);
}

}  // namespace
