// The one table of pixel types a conforming file can name. The parser, the
// writer, the codec and the command line derive what they know of a type
// from it, so adding or fixing a type happens here once.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorn {

struct PixelType {
    std::uint8_t sample_format;  // TIFF SampleFormat: 1 uint, 2 int, 3 float, 5 complex int, 6 complex float
    std::uint8_t bits_per_sample;
    int gdal_type;               // GDALDataType value; plain int as older GDALs lack some of them
    const char* name;            // as GDAL names it
    std::string_view npy_descr;  // NumPy dtype description, as written in a .npy header
    const char* gdal_release;    // the first GDAL release this build supports that knows the type
    bool openzl;                 // whether OpenZL's numeric type carries the samples whole
    constexpr std::uint8_t bytes() const { return static_cast<std::uint8_t>(bits_per_sample / 8u); }
    constexpr bool complex() const { return sample_format == 5 || sample_format == 6; }
    // A complex sample is two components: real, then imaginary.
    constexpr unsigned component_bits() const {
        return complex() ? bits_per_sample / 2u : bits_per_sample;
    }
};

inline constexpr PixelType PIXEL_TYPES[] = {
    {1, 8, 1, "Byte", "|u1", "3.5", true},
    {1, 16, 2, "UInt16", "<u2", "3.5", true},
    {1, 32, 4, "UInt32", "<u4", "3.5", true},
    {1, 64, 12, "UInt64", "<u8", "3.5", true},
    {2, 8, 14, "Int8", "|i1", "3.7", true},
    {2, 16, 3, "Int16", "<i2", "3.5", true},
    {2, 32, 5, "Int32", "<i4", "3.5", true},
    {2, 64, 13, "Int64", "<i8", "3.5", true},
    {3, 16, 15, "Float16", "<f2", "3.11", true},
    {3, 32, 6, "Float32", "<f4", "3.5", true},
    {3, 64, 7, "Float64", "<f8", "3.5", true},
    {5, 32, 8, "CInt16", "[('re', '<i2'), ('im', '<i2')]", "3.5", true},
    {5, 64, 9, "CInt32", "[('re', '<i4'), ('im', '<i4')]", "3.5", true},
    {6, 32, 16, "CFloat16", "[('re', '<f2'), ('im', '<f2')]", "3.11", true},
    {6, 64, 10, "CFloat32", "<c8", "3.5", true},
    {6, 128, 11, "CFloat64", "<c16", "3.5", false},
};

// Null when no conforming file names this pair.
constexpr const PixelType* find_pixel_type(std::uint8_t bits_per_sample, std::uint8_t sample_format) {
    for (const PixelType& t : PIXEL_TYPES)
        if (t.bits_per_sample == bits_per_sample && t.sample_format == sample_format) return &t;
    return nullptr;
}

// Null for a GDAL type value no conforming file carries.
constexpr const PixelType* find_pixel_type(int gdal_type) {
    for (const PixelType& t : PIXEL_TYPES)
        if (t.gdal_type == gdal_type) return &t;
    return nullptr;
}

// Whether OpenZL carries some pixel type of this many bytes a sample.
constexpr bool openzl_carries_width(std::size_t bytes_per_sample) {
    for (const PixelType& t : PIXEL_TYPES)
        if (t.openzl && t.bytes() == bytes_per_sample) return true;
    return false;
}

// An IEEE half-precision value as stored; C++20 has no type for it.
struct Half {
    std::uint16_t bits;
    explicit operator double() const {
        const int exponent = (bits >> 10) & 0x1F;
        const int mantissa = bits & 0x3FF;
        const double sign = (bits & 0x8000) ? -1.0 : 1.0;
        if (exponent == 0) return sign * std::ldexp(mantissa, -24);
        if (exponent == 31)
            return mantissa ? std::numeric_limits<double>::quiet_NaN()
                            : sign * std::numeric_limits<double>::infinity();
        return sign * std::ldexp(mantissa + 1024, exponent - 25);
    }
};

namespace pixel_detail {

template <unsigned Bits> struct Unsigned;
template <> struct Unsigned<8> { using type = std::uint8_t; };
template <> struct Unsigned<16> { using type = std::uint16_t; };
template <> struct Unsigned<32> { using type = std::uint32_t; };
template <> struct Unsigned<64> { using type = std::uint64_t; };
template <unsigned Bits> struct Float;
template <> struct Float<16> { using type = Half; };
template <> struct Float<32> { using type = float; };
template <> struct Float<64> { using type = double; };

// The C++ type of one component of a row's samples.
template <std::size_t I>
constexpr auto component() {
    constexpr PixelType row = PIXEL_TYPES[I];
    if constexpr (row.sample_format == 3 || row.sample_format == 6)
        return std::type_identity<typename Float<row.component_bits()>::type>{};
    else if constexpr (row.sample_format == 1)
        return std::type_identity<typename Unsigned<row.component_bits()>::type>{};
    else
        return std::type_identity<
            std::make_signed_t<typename Unsigned<row.component_bits()>::type>>{};
}

template <class F, std::size_t... I>
void visit(const PixelType& t, F& f, std::index_sequence<I...>) {
    ((&PIXEL_TYPES[I] == &t ? (f(component<I>()), true) : false) ||
     ...);
}

}  // namespace pixel_detail

// Calls f(std::type_identity<C>{}) with C the C++ type of one component of
// t's samples (the whole sample unless complex); t must be a row of the table.
template <class F>
void visit_pixel_type(const PixelType& t, F&& f) {
    pixel_detail::visit(t, f, std::make_index_sequence<std::size(PIXEL_TYPES)>{});
}

}  // namespace vorn
