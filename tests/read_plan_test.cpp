// Read plans against a spec alone, and the executor on real files: inline
// stops at the first failure, the pool path returns only when every task
// has finished.
#include "read/pool.hpp"
#include "support/blob_builder.hpp"
#include "support/read_check.hpp"

#include <vorn/engine.hpp>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using vorn::test::Bytes;

// A 10 x 10 raster of 4 x 4 tiles (3 x 3 positions), three 16-bit bands,
// tile t holding 10 + t bytes.
vorn::Header small_header() {
    vorn::test::BlobFields f;
    f.width = f.height = 10;
    f.tile_width = f.tile_height = 4;
    f.counts.resize(27);
    for (std::uint32_t t = 0; t < 27; ++t) f.counts[t] = 10 + t;
    return vorn::test::header_of(vorn::test::make_blob(f));
}

alignas(16) std::byte dst_area[4096];

TEST(ReadPlan, EmptyBandListPlansNothingAndRunsTrue) {
    const auto h = small_header();
    const auto plan = vorn::build_plan(h, nullptr, 0, 0, 10, 10, dst_area, {}, 2, 20, 200);
    EXPECT_TRUE(plan.jobs.empty());
    EXPECT_TRUE(vorn::Executor(nullptr).run(plan));
    EXPECT_EQ(plan.spec.tile_bytes, 32u);
}

TEST(ReadPlan, WholeTileWithTileRowsIsDecodedInPlace) {
    const auto h = small_header();
    const int bands[] = {1, 2, 3};
    const auto plan = vorn::build_plan(h, nullptr, 4, 4, 4, 4, dst_area, bands, 2, 8, 32);
    ASSERT_EQ(plan.jobs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& j = plan.jobs[i];
        const std::uint32_t t = 4 * 3 + static_cast<std::uint32_t>(i);  // position (1, 1)
        EXPECT_EQ(j.direct_dst, dst_area + i * 32);
        EXPECT_EQ(j.copy_dst, nullptr);
        EXPECT_EQ(j.offset, h.tile_offsets[t]);
        EXPECT_EQ(j.compressed_bytes, h.tile_byte_counts[t]);
        EXPECT_EQ(j.cols + j.rows + j.col_in_tile + j.row_in_tile, 0u);
        EXPECT_EQ(j.line_stride + j.pixel_stride, 0);
    }

    // Wider destination rows: the same tile through scratch, whole.
    const auto wide = vorn::build_plan(h, nullptr, 4, 4, 4, 4, dst_area, bands, 2, 10, 40);
    ASSERT_EQ(wide.jobs.size(), 3u);
    for (const auto& j : wide.jobs) {
        EXPECT_EQ(j.direct_dst, nullptr);
        EXPECT_EQ(j.col_in_tile, 0u);
        EXPECT_EQ(j.row_in_tile, 0u);
        EXPECT_EQ(j.cols, 4u);
        EXPECT_EQ(j.rows, 4u);
        EXPECT_EQ(j.line_stride, 10);
    }

    // An address OpenZL cannot write 16-bit samples to: through scratch too.
    const auto odd = vorn::build_plan(h, nullptr, 4, 4, 4, 4, dst_area + 1, bands, 2, 8, 32);
    for (const auto& j : odd.jobs) {
        EXPECT_EQ(j.direct_dst, nullptr);
        EXPECT_EQ(j.cols, 4u);
    }
}

TEST(ReadPlan, EdgeTilesAreClippedAndNeverInPlace) {
    const auto h = small_header();
    const int band[] = {2};
    // The last tile column and row hold 2 x 2 pixels of the raster.
    const auto plan = vorn::build_plan(h, nullptr, 8, 8, 2, 2, dst_area, band, 2, 4, 8);
    ASSERT_EQ(plan.jobs.size(), 1u);
    const auto& j = plan.jobs[0];
    EXPECT_EQ(j.direct_dst, nullptr);
    EXPECT_EQ(j.copy_dst, dst_area);
    EXPECT_EQ(j.cols, 2u);
    EXPECT_EQ(j.rows, 2u);
    EXPECT_EQ(j.offset, h.tile_offsets[8 * 3 + 1]);
}

TEST(ReadPlan, SinglePixelAndBandOrder) {
    const auto h = small_header();
    const int bands[] = {3, 1};
    const auto plan = vorn::build_plan(h, nullptr, 5, 7, 1, 1, dst_area, bands, 2, 2, 2);
    ASSERT_EQ(plan.jobs.size(), 2u);
    const std::uint32_t position = 1 * 3 + 1;
    EXPECT_EQ(plan.jobs[0].offset, h.tile_offsets[position * 3 + 2]);
    EXPECT_EQ(plan.jobs[1].offset, h.tile_offsets[position * 3 + 0]);
    EXPECT_EQ(plan.jobs[0].copy_dst, dst_area);
    EXPECT_EQ(plan.jobs[1].copy_dst, dst_area + 2);
    for (const auto& j : plan.jobs) {
        EXPECT_EQ(j.col_in_tile, 1u);
        EXPECT_EQ(j.row_in_tile, 3u);
        EXPECT_EQ(j.cols, 1u);
        EXPECT_EQ(j.rows, 1u);
    }
}

TEST(ReadPlan, JobsComeByTileRowColumnThenBandAndCoverTheWindowOnce) {
    const auto h = small_header();
    const int bands[] = {2, 3};
    // Window 3..9 x 1..8: tile columns 0..2, tile rows 0..2.
    const int x = 3, y = 1, w = 7, hh = 8;
    const auto plan = vorn::build_plan(h, nullptr, x, y, w, hh, dst_area, bands, 2, 2 * w,
                                       2 * w * hh);
    ASSERT_EQ(plan.jobs.size(), 18u);
    std::vector<int> covered(2 * w * hh);
    for (std::size_t k = 0; k < plan.jobs.size(); ++k) {
        const auto& j = plan.jobs[k];
        const std::uint32_t position = static_cast<std::uint32_t>(k / 2);
        EXPECT_EQ(j.offset, h.tile_offsets[position * 3 + bands[k % 2] - 1]);
        ASSERT_EQ(j.direct_dst, nullptr);
        for (std::uint32_t r = 0; r < j.rows; ++r)
            for (std::uint32_t c = 0; c < j.cols; ++c)
                ++covered.at((j.copy_dst - dst_area + r * j.line_stride + c * j.pixel_stride) / 2);
    }
    for (const int c : covered) EXPECT_EQ(c, 1);
}

// A real file of 3 x 3 tiles in one band whose first tile is damaged.
struct DamagedFile {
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
    Bytes dst(12 * 12 * 2, std::byte{0x77});
    const int band[] = {1};
    const auto plan = vorn::build_plan(f.header, &reader, 0, 0, 12, 12, dst.data(), band, 2, 24,
                                       0);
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
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const size_t n = inner->Read(dst, size, count);
        ++finished;
        return n;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    int Eof() override { return 0; }
    int Close() override { return 0; }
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
    vorn::ThreadPool pool(2);
    Bytes dst(12 * 12 * 2);
    const int band[] = {1};
    for (int round = 0; round < 3; ++round) {
        const auto plan = vorn::build_plan(f.header, &reader, 0, 0, 12, 12, dst.data(), band, 2,
                                           24, 0);
        EXPECT_FALSE(vorn::Executor(&pool).run(plan));
        const int started = slow.started.load();
        EXPECT_EQ(slow.finished.load(), started);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(slow.started.load(), started);  // nothing of this run starts later
    }
    VSIFCloseL(file);
}

}  // namespace
