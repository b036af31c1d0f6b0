// Grouping a plan's jobs into byte runs: adjacent tiles join, small gaps are
// bridged, runs stop at their bound, files never mix.
#include "read/fetch.hpp"
#include "platform/pool.hpp"
#include "read/runs.hpp"
#include "support/fixtures.hpp"
#include "support/read_check.hpp"

#include <vorn/engine.hpp>

#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

namespace {

struct Range {
    int reader;  // 0 or 1: which of two readers
    std::uint64_t offset;
    std::uint32_t size;
};

struct Expect {
    int reader;
    std::uint64_t offset, size;
    std::uint32_t count;
};

TEST(FetchRuns, JoinAdjacentBridgeSmallGapsAndStopAtTheBound) {
    constexpr std::uint64_t RUN_MAX_BYTES = vorn::MIN_PIECE_BYTES;
    constexpr std::uint64_t RUN_MERGE_GAP = vorn::RUN_MERGE_GAP;
    constexpr vorn::RunShape SHAPE{RUN_MERGE_GAP, RUN_MAX_BYTES};
    constexpr std::uint32_t MAX = static_cast<std::uint32_t>(RUN_MAX_BYTES);
    struct Case {
        const char* name;
        std::vector<Range> jobs;
        std::vector<Expect> runs;
    };
    const Case cases[] = {
        {"adjacent tiles, any order", {{0, 300, 100}, {0, 100, 200}}, {{0, 100, 300, 2}}},
        {"a gap of the merge size is bridged",
         {{0, 0, 100}, {0, 100 + RUN_MERGE_GAP, 50}},
         {{0, 0, 150 + RUN_MERGE_GAP, 2}}},
        {"a larger gap is not",
         {{0, 0, 100}, {0, 101 + RUN_MERGE_GAP, 50}},
         {{0, 0, 100, 1}, {0, 101 + RUN_MERGE_GAP, 50, 1}}},
        {"runs stop at the bound",
         {{0, 0, MAX - 100}, {0, MAX - 100, 100}, {0, MAX, 1}},
         {{0, 0, RUN_MAX_BYTES, 2}, {0, MAX, 1, 1}}},
        {"a tile above the bound is a run of its own",
         {{0, 0, 10}, {0, 10, MAX + 1}},
         {{0, 0, 10, 1}, {0, 10, MAX + 1, 1}}},
        {"the same tile twice is fetched once", {{0, 500, 80}, {0, 500, 80}}, {{0, 500, 80, 2}}},
        {"files never share a run",
         {{1, 0, 100}, {0, 100, 100}, {0, 0, 100}},
         {{0, 0, 200, 2}, {1, 0, 100, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Jobs only carry their reader as an identity here; no read happens.
        alignas(vorn::FileReader) static std::byte identity[2][sizeof(vorn::FileReader)];
        const auto reader = [](int r) { return reinterpret_cast<vorn::FileReader*>(identity[r]); };
        std::vector<vorn::TileJob> jobs;
        for (const Range& r : c.jobs) {
            vorn::TileJob j;
            j.reader = reader(r.reader);
            j.offset = r.offset;
            j.compressed_bytes = r.size;
            jobs.push_back(j);
        }
        const auto plan = vorn::plan_runs(jobs, SHAPE);
        ASSERT_EQ(plan.runs.size(), c.runs.size());
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(plan.runs[i].reader, reader(c.runs[i].reader)) << i;
            EXPECT_EQ(plan.runs[i].offset, c.runs[i].offset) << i;
            EXPECT_EQ(plan.runs[i].size, c.runs[i].size) << i;
            EXPECT_EQ(plan.runs[i].count, c.runs[i].count) << i;
        }
    }
}

// The shape by cost: a gap is read through where that saves rounds of
// requests at the latency for less than its bytes cost; pieces are sized so
// that a read's requests go out at once as far as the budget allows.
TEST(FetchRuns, ShapeFollowsTheCosts) {
    alignas(vorn::FileReader) static std::byte identity[sizeof(vorn::FileReader)];
    auto* reader = reinterpret_cast<vorn::FileReader*>(identity);
    // count tiles of size bytes, each followed by a gap of gap bytes.
    const auto tiles = [&](std::uint32_t count, std::uint32_t size, std::uint64_t gap) {
        std::vector<vorn::TileJob> jobs(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            jobs[i].reader = reader;
            jobs[i].offset = i * (size + gap);
            jobs[i].compressed_bytes = size;
        }
        return jobs;
    };
    const auto costs = [](double latency, std::uint64_t budget = vorn::FetchCosts::DEFAULT_BUDGET) {
        vorn::FetchCosts c;
        c.latency = latency;
        c.budget = budget;
        return c;
    };
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<vorn::TileJob> jobs;
        vorn::FetchCosts costs;
        bool bridged;               // the gaps between the tiles are read through
        std::size_t most_runs;      // at most this many requests
        std::uint64_t piece_at_least;
    };
    const Case cases[] = {
        {"another band's frames between 200 small tiles, at 20 ms: one round instead of four",
         tiles(200, 30000, 90000), costs(0.020), true, 64, vorn::MIN_PIECE_BYTES},
        {"the same at 0.1 ms: each tile alone", tiles(200, 30000, 90000), costs(0.0001), false, 200,
         vorn::MIN_PIECE_BYTES},
        {"one band of a whole file, the others' large frames between: that band only",
         tiles(64, 128 * 1024, 3 * 128 * 1024), costs(0.020), false, 64, vorn::MIN_PIECE_BYTES},
        {"100 MiB in a row, at 20 ms: the largest pieces, one round", tiles(100, MiB, 0), costs(0.020),
         false, 25, vorn::MAX_PIECE_BYTES},
        {"the same within a 16 MiB budget: the smallest pieces", tiles(100, MiB, 0), costs(0.020, 16 * MiB),
         false, 100, vorn::MIN_PIECE_BYTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vorn::RunShape shape = vorn::choose_shape(c.jobs, c.costs);
        const auto plan = vorn::plan_runs(c.jobs, shape);
        const std::uint64_t gap = c.jobs.size() > 1 ? c.jobs[1].offset - c.jobs[0].compressed_bytes : 0;
        if (gap > 0) {
            EXPECT_EQ(shape.bridge_gap >= gap, c.bridged) << shape.bridge_gap;
        }
        EXPECT_LE(plan.runs.size(), c.most_runs);
        EXPECT_GE(shape.max_piece, c.piece_at_least);
        EXPECT_LE(shape.max_piece, std::max(vorn::MAX_PIECE_BYTES, vorn::MIN_PIECE_BYTES));
        EXPECT_LE(shape.max_piece, std::max(c.costs.budget / c.costs.in_flight, vorn::MIN_PIECE_BYTES));
    }
}

// A packed file read twice over: from disk, and by a reader remote by its
// name, which is what decides: the fetching path without a server.
struct LocalAndRemote {
    LocalAndRemote(const vorn::test::Pattern& pattern, const char* name) {
        const std::string path = dir.file(name);
        header = vorn::test::header_of(vorn::test::write_fixture(path, pattern, 256, 256));
        file = VSIFOpenL(path.c_str(), "rb");
        auto* handle = reinterpret_cast<VSIVirtualHandle*>(file);
        local.emplace(handle);
        remote.emplace(handle, std::string("/vsicurl/http://127.0.0.1:9/") + name);
    }
    ~LocalAndRemote() {
        local.reset();
        remote.reset();
        if (file != nullptr) VSIFCloseL(file);
    }
    // Whether this GDAL has /vsicurl/ (one built without curl does not).
    bool fetches() const { return !VSIIsLocal(remote->path().c_str()); }
    // A plan of the whole raster of these UInt16 bands, band after band into dst.
    vorn::Plan whole(vorn::FileReader& reader, std::vector<std::byte>& dst, std::span<const int> bands) const {
        const std::size_t band_bytes = std::size_t{header.width} * header.height * 2;
        dst.assign(bands.size() * band_bytes, std::byte{0});
        return vorn::build_plan(header, &reader, 0, 0, int(header.width), int(header.height), dst.data(),
                                bands, 2, 2 * std::int64_t{header.width}, static_cast<std::int64_t>(band_bytes));
    }

    vorn::test::TempDir dir;
    vorn::Header header;
    VSILFILE* file = nullptr;
    std::optional<vorn::FileReader> local, remote;
};

// A fetched read gives the pixels of a read from disk whatever its budget,
// also when the budget admits one run at a time and every later run reuses
// a finished run's buffer.
TEST(FetchConcurrency, FetchedReadMatchesTheDiskAtAnyBudget) {
    // Noise hardly compresses: tiles of 128 KiB, 7 to a run, 7 runs.
    auto pattern = vorn::test::make_pattern(GDT_UInt16, 1024, 1024, 3);
    std::mt19937_64 noise(7);
    for (auto& b : pattern.data) b = static_cast<std::byte>(noise());
    LocalAndRemote f(pattern, "noise.tif");
    ASSERT_NE(f.file, nullptr);
    if (!f.fetches()) GTEST_SKIP() << "this GDAL has no /vsicurl/ (built without curl)";
    const vorn::Header& header = f.header;
    vorn::FileReader &local = *f.local, &remote = *f.remote;
    ASSERT_TRUE(remote.remote());
    const int bands[] = {1, 2, 3};
    const auto read = [&](vorn::FileReader& reader, std::vector<std::byte>& dst) {
        return f.whole(reader, dst, bands);
    };
    std::vector<std::byte> want, got;
    ASSERT_TRUE(vorn::Executor(nullptr).run(read(local, want)));
    ASSERT_EQ(vorn::plan_runs(read(remote, got).jobs, {vorn::RUN_MERGE_GAP, vorn::MIN_PIECE_BYTES}).runs.size(), 7u);
    vorn::ThreadPool pool(2);
    for (vorn::ThreadPool* decoders : {static_cast<vorn::ThreadPool*>(nullptr), &pool})
        for (const std::uint64_t budget :
             {vorn::MIN_PIECE_BYTES, 3 * vorn::MIN_PIECE_BYTES, vorn::FetchCosts::DEFAULT_BUDGET}) {
            SCOPED_TRACE(::testing::Message() << "budget " << budget << (decoders ? ", pool" : ", inline"));
            const auto plan = read(remote, got);
            vorn::FetchCosts costs;
            costs.budget = budget;
            vorn::FetchStats stats;
            ASSERT_TRUE(vorn::run_fetched(plan, decoders, costs, &stats));
            EXPECT_TRUE(got == want);
            // The memory bound: never more fetched bytes held than the
            // budget (its pieces are cut to fit it), and every byte asked once.
            EXPECT_LE(stats.peak_held, budget);
            EXPECT_EQ(stats.bytes, header.tile_offsets.back() + header.tile_byte_counts.back() -
                                       header.tile_offsets.front());
        }
}

// Counts the decoded tiles handed over, and which.
struct Decoded final : vorn::TileSink {
    void take(const vorn::TileJob& job, const std::byte*) noexcept override {
        ++count;
        const std::lock_guard lock(mutex);
        offsets.insert(job.offset);
    }
    std::atomic<int> count{0};
    std::mutex mutex;
    std::set<std::uint64_t> offsets;
};

// A tile that several jobs of a fetched read need (a band asked twice, as
// crops of a batch that overlap need it) is fetched and decoded once, and
// every job gets its pixels, on the calling thread and on the pool.
TEST(FetchConcurrency, ATileSeveralJobsNeedIsDecodedOnce) {
    LocalAndRemote f(vorn::test::make_pattern(GDT_UInt16, 512, 512, 2), "shared.tif");
    ASSERT_NE(f.file, nullptr);
    if (!f.fetches()) GTEST_SKIP() << "this GDAL has no /vsicurl/ (built without curl)";
    const vorn::Header& header = f.header;
    vorn::FileReader &local = *f.local, &remote = *f.remote;
    const int bands[] = {2, 1, 2};
    const auto read = [&](vorn::FileReader& reader, std::vector<std::byte>& dst) {
        return f.whole(reader, dst, bands);
    };
    std::vector<std::byte> want, got;
    ASSERT_TRUE(vorn::Executor(nullptr).run(read(local, want)));
    vorn::ThreadPool pool(2);
    for (vorn::ThreadPool* decoders : {static_cast<vorn::ThreadPool*>(nullptr), &pool}) {
        SCOPED_TRACE(decoders ? "pool" : "inline");
        auto plan = read(remote, got);
        ASSERT_EQ(plan.jobs.size(), 12u);
        Decoded decoded;
        plan.spec.sink = &decoded;
        vorn::FetchStats stats;
        ASSERT_TRUE(vorn::run_fetched(plan, decoders, vorn::FetchCosts::current(), &stats));
        EXPECT_TRUE(got == want);
        EXPECT_EQ(decoded.count.load(), 8);  // 2 bands x 4 tiles
        EXPECT_EQ(decoded.offsets.size(), 8u);
        EXPECT_EQ(stats.bytes, header.tile_offsets.back() + header.tile_byte_counts.back() -
                                   header.tile_offsets.front());
    }
}

}  // namespace
