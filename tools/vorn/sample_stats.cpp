/*
 * Reduces one band slot of a buffer to its minimum, maximum and mean. band_stats finds the pixel
 * type at run time and visit_pixel_type turns it into a C++ type, with which stats_of walks
 * images, rows and columns. When there is nothing to count, the result is all zeros.
 */
#include "sample_stats.hpp"

#include "spec/pixel_types.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace vorn::cli {

namespace {

// C is the type of a sample's first component: a complex sample counts by
// its real part.
template <class C>
Stats stats_of(const std::byte* data, std::int64_t sample_bytes, const std::int64_t (&strides)[4],
               std::int64_t images, std::int64_t band, std::int64_t rows, std::int64_t cols) {
    // Starting from the opposite infinities lets the first counted sample replace both.
    Stats st{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
    double sum = 0;
    std::int64_t count = 0;
    for (std::int64_t k = 0; k < images; ++k)
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c) {
                // With strides 20000, 200 and 1 for b, y and x, band 1, row 2, column 3 is sample
                // 20403, or byte 40806 for 2-byte samples.
                const std::int64_t at =
                    k * strides[0] + band * strides[1] + r * strides[2] + c * strides[3];
                C sample;
                std::memcpy(&sample, data + at * sample_bytes, sizeof sample);
                const double v = static_cast<double>(sample);
                // A single NaN would turn the whole sum into NaN.
                if (std::isnan(v)) continue;
                st.min = v < st.min ? v : st.min;
                st.max = v > st.max ? v : st.max;
                sum += v;
                ++count;
            }
    // An empty window or all-NaN data would otherwise give infinities and 0 / 0.
    if (count == 0) return Stats{};
    st.mean = sum / static_cast<double>(count);
    return st;
}

}  // namespace

Stats band_stats(const std::byte* data, SampleType type, const std::int64_t (&strides)[4],
                 std::int64_t images, std::int64_t band, std::int64_t rows, std::int64_t cols) {
    const PixelType* t = find_pixel_type(type.bits_per_sample, type.sample_format);
    if (t == nullptr) return Stats{};
    Stats st;
    visit_pixel_type(*t, [&]<class C>(std::type_identity<C>) {
        st = stats_of<C>(data, t->bytes(), strides, images, band, rows, cols);
    });
    return st;
}

}  // namespace vorn::cli
