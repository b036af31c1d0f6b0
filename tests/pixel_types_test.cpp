#include "compat/gdal_compat.hpp"
#include "spec/pixel_types.hpp"
#include "write/sample_type.hpp"

#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <type_traits>
#include <utility>

// Each row agrees with GDAL where this GDAL knows the type, and the parser's
// and writer's views of it are each other's inverse.
TEST(PixelTypes, RowsAgreeWithGdalAndRoundTrip) {
    std::set<std::pair<int, int>> pairs;
    std::set<int> gdal_types;
    for (const vorn::PixelType& t : vorn::PIXEL_TYPES) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(pairs.insert({t.sample_format, t.bits_per_sample}).second);
        EXPECT_TRUE(gdal_types.insert(t.gdal_type).second);
        const GDALDataType dtype = vorn::infer_gdal_type(t.bits_per_sample, t.sample_format);
        EXPECT_EQ(static_cast<int>(dtype), t.gdal_type);
        const auto back = vorn::sample_type_of(dtype);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->bits_per_sample, t.bits_per_sample);
        EXPECT_EQ(back->sample_format, t.sample_format);
        EXPECT_EQ(vorn::type_name(dtype), t.name);
        if (vorn::compat::gdal_knows_type(dtype)) {
            EXPECT_EQ(GDALGetDataTypeSizeBytes(dtype), t.bytes());
            EXPECT_STREQ(GDALGetDataTypeName(dtype), t.name);
        }
    }
}

// The C++ type each row visits with holds one component of its samples:
// its size, signedness and kind match the row's width and sample format.
TEST(PixelTypes, VisitedTypeMatchesTheRow) {
    for (const vorn::PixelType& t : vorn::PIXEL_TYPES) {
        SCOPED_TRACE(t.name);
        bool visited = false;
        vorn::visit_pixel_type(t, [&]<class C>(std::type_identity<C>) {
            visited = true;
            EXPECT_EQ(sizeof(C) * (t.complex() ? 2 : 1), t.bytes());
            const bool floating = std::is_floating_point_v<C> || std::is_same_v<C, vorn::Half>;
            EXPECT_EQ(floating, t.sample_format == 3 || t.sample_format == 6);
            if (!floating) {
                EXPECT_EQ(std::is_signed_v<C>, t.sample_format == 2 || t.sample_format == 5);
            }
        });
        EXPECT_TRUE(visited);
    }
    const std::pair<std::uint16_t, double> halves[] = {
        {0x3C00, 1.0}, {0xC000, -2.0}, {0x0001, 5.960464477539063e-08}, {0x7C00, INFINITY}};
    for (const auto& [bits, value] : halves) EXPECT_EQ(static_cast<double>(vorn::Half{bits}), value);
    EXPECT_TRUE(std::isnan(static_cast<double>(vorn::Half{0x7E00})));
}
