// Minimum, maximum and mean of one band slot of a read buffer, for the
// summary that vorn read prints. Complex samples count by their real part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::cli {

struct SampleType {
    std::uint8_t bits_per_sample;
    std::uint8_t sample_format;
};

struct Stats {
    double min = 0;
    double max = 0;
    double mean = 0;
};

// Samples of band slot `band` of every image, at the layout's strides (in
// samples, axis order n, b, y, x).
Stats band_stats(const std::byte* data, SampleType type, const std::int64_t (&strides)[4],
                 std::int64_t images, std::int64_t band, std::int64_t rows, std::int64_t cols);

}  // namespace vorn::cli
