#include "sample_stats.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorn::cli {

namespace {

template <class T>
double load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
}

double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    if (exponent == 31)
        return mantissa ? std::numeric_limits<double>::quiet_NaN()
                        : sign * std::numeric_limits<double>::infinity();
    return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// The value (or real part) of one sample.
double value(const std::byte* p, SampleType t) {
    const bool complex = t.sample_format == 5 || t.sample_format == 6;
    const unsigned bits = complex ? t.bits_per_sample / 2u : t.bits_per_sample;
    switch (t.sample_format) {
        case 1:
            return bits == 8 ? load<std::uint8_t>(p) : bits == 16 ? load<std::uint16_t>(p)
                 : bits == 32 ? load<std::uint32_t>(p) : load<std::uint64_t>(p);
        case 2:
        case 5:
            return bits == 8 ? load<std::int8_t>(p) : bits == 16 ? load<std::int16_t>(p)
                 : bits == 32 ? load<std::int32_t>(p) : load<std::int64_t>(p);
        default: {
            if (bits == 16) {
                std::uint16_t h;
                std::memcpy(&h, p, 2);
                return half_to_double(h);
            }
            return bits == 32 ? load<float>(p) : load<double>(p);
        }
    }
}

}  // namespace

Stats band_stats(const std::byte* data, SampleType type, const std::int64_t (&strides)[4],
                 std::int64_t images, std::int64_t band, std::int64_t rows, std::int64_t cols) {
    const std::int64_t s = type.bits_per_sample / 8;
    Stats st{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
    double sum = 0;
    std::int64_t count = 0;
    for (std::int64_t k = 0; k < images; ++k)
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c) {
                const std::int64_t at =
                    k * strides[0] + band * strides[1] + r * strides[2] + c * strides[3];
                const double v = value(data + at * s, type);
                if (std::isnan(v)) continue;
                st.min = v < st.min ? v : st.min;
                st.max = v > st.max ? v : st.max;
                sum += v;
                ++count;
            }
    if (count == 0) return Stats{};
    st.mean = sum / static_cast<double>(count);
    return st;
}

}  // namespace vorn::cli
