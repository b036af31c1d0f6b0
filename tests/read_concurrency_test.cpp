// Reads from many threads at once share the one pool and one file's tiles;
// each gets exactly its own window, and a failing read beside them does not
// disturb them.
#include "support/read_check.hpp"

#include <vorn.h>
#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::test::Bytes;

TEST(ReadConcurrency, ThreadsReadingThroughOnePoolEachGetTheirWindow) {
    vorn::test::TempDir dir;
    const auto pattern = vorn::test::make_pattern(GDT_UInt16, 120, 90, 3);
    const std::string path = dir.file("shared.tif");
    const std::string broken = dir.file("broken.tif");
    const auto blob = vorn::test::write_fixture(path, pattern, 32, 16);
    vorn::test::write_fixture(broken, pattern, 32, 16);
    const auto header = vorn::test::header_of(blob);
    // Every band at tile row 0, tile column 2.
    vorn::test::damage_file(broken, header.tile_offsets[6],
                            header.tile_offsets[9] - header.tile_offsets[6]);
    const auto spec = vorn::test::spec_of(blob);

    std::atomic<int> mismatches{0}, wrong_failures{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 4; ++k)
        readers.emplace_back([&, k] {
            const int y = 3 * k, h = 60, x = 5 * k, w = 90;
            const std::vector<int> bands{3 - k % 3, 1};
            const char* pattern_text = k % 2 ? "y x b" : "b y x";
            const auto layout = vorn::test::layout_of(pattern_text, 1, 2, h, w);
            const Bytes expected = vorn::test::expected_window(pattern, bands, y, h, x, w, layout);
            Bytes dst(expected.size());
            for (int round = 0; round < 10; ++round) {
                // The last reader's every other read fails on the damaged copy.
                const bool fail = k == 3 && round % 2 == 1;
                const int rc = vorn_read(fail ? broken.c_str() : path.c_str(), spec.get(),
                                         bands.data(), bands.size(), y, h, x, w, pattern_text, 2,
                                         dst.data(), dst.size());
                if (fail) {
                    if (rc != VORN_ERR_READ) ++wrong_failures;
                } else if (rc != VORN_OK || dst != expected) {
                    ++mismatches;
                }
            }
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(wrong_failures.load(), 0);
}

}  // namespace
