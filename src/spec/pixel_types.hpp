// The one table of pixel types a conforming file can name. The parser, the
// writer and the command line derive what they know of a type from it, so
// adding or fixing a type happens here once.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn {

struct PixelType {
    std::uint8_t sample_format;  // TIFF SampleFormat: 1 uint, 2 int, 3 float, 5 complex int, 6 complex float
    std::uint8_t bits_per_sample;
    int gdal_type;               // GDALDataType value; plain int as older GDALs lack some of them
    const char* name;            // as GDAL names it
    std::string_view npy_descr;  // NumPy dtype description, as written in a .npy header
    const char* gdal_release;    // the first GDAL release this build supports that knows the type
    constexpr std::uint8_t bytes() const { return static_cast<std::uint8_t>(bits_per_sample / 8u); }
};

inline constexpr PixelType PIXEL_TYPES[] = {
    {1, 8, 1, "Byte", "|u1", "3.5"},
    {1, 16, 2, "UInt16", "<u2", "3.5"},
    {1, 32, 4, "UInt32", "<u4", "3.5"},
    {1, 64, 12, "UInt64", "<u8", "3.5"},
    {2, 8, 14, "Int8", "|i1", "3.7"},
    {2, 16, 3, "Int16", "<i2", "3.5"},
    {2, 32, 5, "Int32", "<i4", "3.5"},
    {2, 64, 13, "Int64", "<i8", "3.5"},
    {3, 16, 15, "Float16", "<f2", "3.11"},
    {3, 32, 6, "Float32", "<f4", "3.5"},
    {3, 64, 7, "Float64", "<f8", "3.5"},
    {5, 32, 8, "CInt16", "[('re', '<i2'), ('im', '<i2')]", "3.5"},
    {5, 64, 9, "CInt32", "[('re', '<i4'), ('im', '<i4')]", "3.5"},
    {6, 32, 16, "CFloat16", "[('re', '<f2'), ('im', '<f2')]", "3.11"},
    {6, 64, 10, "CFloat32", "<c8", "3.5"},
    {6, 128, 11, "CFloat64", "<c16", "3.5"},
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

}  // namespace vorn
