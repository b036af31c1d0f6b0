// Proves OpenZL is really linked: a numeric array through its compressor and
// back through ZL_DCtx_decompressTyped, at the format version we report.
#include "write/tile_codec.hpp"

#include <vorn/vorn.hpp>

#include <openzl/openzl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

// Compresses arrays with the writer's TileCompressor and decodes them by calling OpenZL directly,
// so the frames are checked without the project's own reader. One compressor and one frame vector
// serve all four widths in turn, which also exercises their reuse. A width of 16 bytes must come
// back as an error value whose text lists the accepted widths.
TEST(OpenZL, RoundTripsNumericSamplesOfEverySupportedWidth) {
    vorn::TileCompressor compressor;
    std::vector<std::byte> frame;
    for (std::size_t width : {1u, 2u, 4u, 8u}) {
        const std::size_t count = 4096;
        std::vector<std::byte> samples(width * count);
        // Gives 0, 1, 2, 4, 5, 7 and so on, cut to the low 8 bits: regular enough that the frame
        // must come out smaller than the input.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::byte(static_cast<unsigned char>((i * 7) / 5));
        const auto done = compressor.compress(samples.data(), width, count, frame);
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_LT(frame.size(), samples.size());

        auto r = ZL_getFormatVersionFromFrame(frame.data(), frame.size());
        ASSERT_FALSE(ZL_isError(r));
        EXPECT_EQ(ZL_validResult(r), static_cast<std::size_t>(vorn::openzl_format_version()));

        ZL_DCtx* dctx = ZL_DCtx_create();
        ASSERT_NE(dctx, nullptr);
        // 64-bit elements align the buffer for the widest samples. The extra element only rounds
        // up; the capacity passed below is the exact sample size.
        std::vector<std::uint64_t> out(samples.size() / 8 + 1);
        ZL_OutputInfo info{};
        r = ZL_DCtx_decompressTyped(dctx, &info, out.data(), samples.size(), frame.data(),
                                    frame.size());
        ASSERT_FALSE(ZL_isError(r)) << ZL_DCtx_getErrorContextString(dctx, r);
        EXPECT_EQ(info.type, ZL_Type_numeric);
        EXPECT_EQ(info.fixedWidth, width);
        EXPECT_EQ(info.decompressedByteSize, samples.size());
        EXPECT_EQ(std::memcmp(out.data(), samples.data(), samples.size()), 0);
        ZL_DCtx_free(dctx);
    }
}

TEST(OpenZL, RefusesSampleWidthsItsNumericTypeCannotCarry) {
    vorn::TileCompressor compressor;
    std::vector<std::byte> samples(16 * 8), frame;
    EXPECT_FALSE(vorn::numeric_width_supported(16));
    const auto r = compressor.compress(samples.data(), 16, 8, frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("1, 2, 4 or 8"), std::string::npos);
}
