#include "compat/gdal_compat.hpp"
#include "spec/pixel_types.hpp"
#include "write/sample_type.hpp"

#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <set>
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
