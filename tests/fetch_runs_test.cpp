// Grouping a plan's jobs into byte runs: adjacent tiles join, small gaps are
// bridged, runs stop at their bound, files never mix.
#include "read/fetch.hpp"
#include "read/pool.hpp"
#include "read/runs.hpp"
#include "support/fixtures.hpp"
#include "support/read_check.hpp"

#include <vorn/engine.hpp>

#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>
#include <gtest/gtest.h>

#include <random>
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
    using vorn::RUN_MAX_BYTES;
    using vorn::RUN_MERGE_GAP;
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
        const auto plan = vorn::plan_runs(jobs);
        ASSERT_EQ(plan.runs.size(), c.runs.size());
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(plan.runs[i].reader, reader(c.runs[i].reader)) << i;
            EXPECT_EQ(plan.runs[i].offset, c.runs[i].offset) << i;
            EXPECT_EQ(plan.runs[i].size, c.runs[i].size) << i;
            EXPECT_EQ(plan.runs[i].count, c.runs[i].count) << i;
        }
    }
}

// A fetched read gives the pixels of a read from disk whatever its budget,
// also when the budget admits one run at a time and every later run reuses
// a finished run's buffer.
TEST(FetchConcurrency, FetchedReadMatchesTheDiskAtAnyBudget) {
    // Noise hardly compresses: tiles of 128 KiB, 7 to a run, 7 runs.
    auto pattern = vorn::test::make_pattern(GDT_UInt16, 1024, 1024, 3);
    std::mt19937_64 noise(7);
    for (auto& b : pattern.data) b = static_cast<std::byte>(noise());
    vorn::test::TempDir dir;
    const std::string path = dir.file("noise.tif");
    const auto header = vorn::test::header_of(vorn::test::write_fixture(path, pattern, 256, 256));
    VSILFILE* file = VSIFOpenL(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    auto* handle = reinterpret_cast<VSIVirtualHandle*>(file);
    vorn::FileReader local(handle);
    // Remote by its name, which is what decides: the fetching path without a server.
    const char* remote_name = "/vsicurl/http://127.0.0.1:9/noise.tif";
    if (VSIIsLocal(remote_name)) {
        VSIFCloseL(file);
        GTEST_SKIP() << "this GDAL has no /vsicurl/ (built without curl)";
    }
    vorn::FileReader remote(handle, remote_name);
    ASSERT_TRUE(remote.remote());

    const std::size_t band_bytes = std::size_t{1024} * 1024 * 2;
    const int bands[] = {1, 2, 3};
    const auto read = [&](vorn::FileReader& reader, std::vector<std::byte>& dst) {
        dst.assign(3 * band_bytes, std::byte{0});
        return vorn::build_plan(header, &reader, 0, 0, 1024, 1024, dst.data(), bands, 2, 2048,
                                static_cast<std::int64_t>(band_bytes));
    };
    std::vector<std::byte> want, got;
    ASSERT_TRUE(vorn::Executor(nullptr).run(read(local, want)));
    ASSERT_EQ(vorn::plan_runs(read(remote, got).jobs).runs.size(), 7u);
    vorn::ThreadPool pool(2);
    for (vorn::ThreadPool* decoders : {static_cast<vorn::ThreadPool*>(nullptr), &pool})
        for (const std::uint64_t budget : {vorn::RUN_MAX_BYTES, 3 * vorn::RUN_MAX_BYTES, vorn::FETCH_BUDGET}) {
            SCOPED_TRACE(::testing::Message() << "budget " << budget << (decoders ? ", pool" : ", inline"));
            const auto plan = read(remote, got);
            ASSERT_TRUE(vorn::run_fetched(plan, decoders, budget));
            EXPECT_TRUE(got == want);
        }
    VSIFCloseL(file);
}

}  // namespace
