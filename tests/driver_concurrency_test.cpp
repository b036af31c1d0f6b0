// Several threads reading one "VORN" dataset at once get the bytes that one
// thread gets: dataset and band RasterIO (direct and staged), block reads and
// block-cache lookups, with and without the worker pool.
#include "gdal/band.hpp"
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"

#include <gtest/gtest.h>

#include <gdal_priv.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

// Each read fills its own buffer; all of them together cover every road.
std::vector<std::function<CPLErr(Bytes&)>> reads(GDALDataset& ds) {
    // The closures hold the dataset by reference and must not outlive it. Each one sizes the
    // buffer itself, so a caller may pass the same buffer to different reads in turn.
    std::vector<std::function<CPLErr(Bytes&)>> out;
    out.push_back([&ds](Bytes& b) {
        b.resize(600 * 450 * 2 * 3);
        return ds.RasterIO(GF_Read, 0, 0, 600, 450, b.data(), 600, 450, GDT_UInt16, 3, nullptr,
                           0, 0, 0, nullptr);
    });
    out.push_back([&ds](Bytes& b) {  // pixel-interleaved, bands reordered
        // An array local to the call, so threads share no band list.
        int bands[] = {3, 1};
        b.resize(333 * 222 * 2 * 2);
        // Spacings in bytes: 4 from pixel to pixel (two 16-bit samples), 1332 from line to line,
        // and 2 from band to band.
        return ds.RasterIO(GF_Read, 101, 77, 333, 222, b.data(), 333, 222, GDT_UInt16, 2, bands,
                           4, 4 * 333, 2, nullptr);
    });
    out.push_back([&ds](Bytes& b) {  // staged: resampled and converted
        b.resize(150 * 100 * 8 * 3);
        return ds.RasterIO(GF_Read, 0, 0, 600, 450, b.data(), 150, 100, GDT_Float64, 3, nullptr,
                           0, 0, 0, nullptr);
    });
    out.push_back([&ds](Bytes& b) {
        b.resize(500 * 300 * 2);
        return ds.GetRasterBand(2)->RasterIO(GF_Read, 50, 100, 500, 300, b.data(), 500, 300,
                                             GDT_UInt16, 0, 0, nullptr);
    });
    out.push_back([&ds](Bytes& b) {  // every block of band 1
        // 600 by 450 pixels in blocks of 128 make 5 columns and 4 rows. Edge blocks take full size
        // here too: the last column has only 88 real pixels across. Each block fills 32768 bytes,
        // so block (2, 1) is number 7 and starts at byte 229376.
        b.resize(5 * 4 * 128 * 128 * 2);
        for (int by = 0; by < 4; ++by)
            for (int bx = 0; bx < 5; ++bx)
                if (ds.GetRasterBand(1)->ReadBlock(bx, by, b.data() + (by * 5 + bx) * 128 * 128 * 2) !=
                    CE_None)
                    return CE_Failure;
        return CE_None;
    });
    out.push_back([&ds](Bytes& b) {  // band 3's blocks through its block cache
        // The cast is unchecked and holds only for a dataset opened by this driver.
        auto* band = static_cast<vorn::Band*>(ds.GetRasterBand(3));
        b.resize(5 * 4 * 128 * 128 * 2);
        for (int by = 0; by < 4; ++by)
            for (int bx = 0; bx < 5; ++bx) {
                GDALRasterBlock* block = band->GetLockedBlockRef(bx, by);
                if (block == nullptr) return CE_Failure;
                // The copy has to come before DropLock, since the cache may evict the block once
                // the lock is gone.
                std::memcpy(b.data() + (by * 5 + bx) * 128 * 128 * 2, block->GetDataRef(),
                            128 * 128 * 2);
                block->DropLock();
            }
        return CE_None;
    });
    return out;
}

// The parameter is the value of the NUM_THREADS open option.
class DriverConcurrency : public testing::TestWithParam<const char*> {};

TEST_P(DriverConcurrency, ThreadsReadingOneDatasetGetTheBytesOfOneThread) {
    const vorn::test::TempDir dir;
    const std::string path = dir.file("shared.tif");
    const auto pattern = vorn::test::make_pattern(GDT_UInt16, 600, 450, 3);
    const auto blob = vorn::test::write_fixture(path, pattern, 128, 128);
    auto ds = vorn::test::open_vorn(path, blob, {std::string("NUM_THREADS=") + GetParam()});
    ASSERT_NE(ds, nullptr);

    const auto work = reads(*ds);
    std::vector<Bytes> expected(work.size());
    // One thread runs every read first, and its results are what the threads are held to later.
    for (std::size_t i = 0; i < work.size(); ++i) ASSERT_EQ(work[i](expected[i]), CE_None);
    // Ties the baseline to the pixels written; without it, reads that are wrong in the same way
    // each time would still agree.
    EXPECT_TRUE(std::memcmp(expected[0].data(), pattern.data.data(), pattern.data.size()) == 0);

    constexpr int THREADS = 6, ROUNDS = 3;
    // One list per thread: vector<bool> packs its flags into shared words, so threads writing to a
    // common one would race.
    std::vector<std::vector<bool>> same(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            Bytes got;
            for (int round = 0; round < ROUNDS; ++round)
                for (std::size_t k = 0; k < work.size(); ++k) {
                    // Thread t starts at read t: with six reads, thread 2 runs 2, 3, 4, 5, 0, 1,
                    // so different reads overlap.
                    const std::size_t i = (k + std::size_t(t)) % work.size();  // mixed roads at once
                    same[t].push_back(work[i](got) == CE_None && got == expected[i]);
                }
        });
    // The flags are read only after all threads have ended, and the expectations run on the main
    // thread. The number k printed below counts across rounds: k = 13 on thread 2 is its third
    // round, read (13 + 2) % 6 = 3.
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t)
        for (std::size_t k = 0; k < same[t].size(); ++k)
            EXPECT_TRUE(same[t][k]) << "thread " << t << " read " << k;
}

INSTANTIATE_TEST_SUITE_P(Inline, DriverConcurrency, testing::Values("1"));
INSTANTIATE_TEST_SUITE_P(Pooled, DriverConcurrency, testing::Values("2"));

}  // namespace
