// What older GDAL releases lack, supplied in one place. This is the only file
// that looks at GDAL_VERSION_NUM.
#pragma once

#include <gdal.h>
#include <gdal_priv.h>
#include <gdal_version.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vorn::compat {

// A data type value carried as is, also one this GDAL's enumeration does not
// name (its range ends at 15 before GDAL 3.11, so no constant cast may make 16).
inline GDALDataType data_type_from_value(int value) {
    GDALDataType t;
    static_assert(sizeof t == sizeof value);
    std::memcpy(&t, &value, sizeof t);
    return t;
}

}  // namespace vorn::compat

#if GDAL_VERSION_NUM < 3070000
// GDAL 3.7 added signed 8-bit samples.
inline constexpr GDALDataType GDT_Int8 = static_cast<GDALDataType>(14);
#endif

#if GDAL_VERSION_NUM < 3110000
// GDAL 3.11 added half-precision samples.
inline const GDALDataType GDT_Float16 = vorn::compat::data_type_from_value(15);
inline const GDALDataType GDT_CFloat16 = vorn::compat::data_type_from_value(16);
#endif

#ifndef GDAL_OF_THREAD_SAFE
#define GDAL_OF_THREAD_SAFE 0x800
#endif

namespace vorn::compat {

// Whether GDALOpenEx knows GDAL_OF_THREAD_SAFE (GDAL 3.10 added it; before,
// the flag's bit means nothing to GDAL).
inline constexpr bool HAS_THREAD_SAFE_OPEN = GDAL_VERSION_NUM >= 3100000;

}  // namespace vorn::compat

// GDAL 3.10 made GDALRasterBand's block-cache entry points (GetLockedBlockRef,
// TryGetLockedBlockRef, FlushBlock) virtual: a band that wraps them says
// override there, so the compiler checks that it still does.
#if GDAL_VERSION_NUM >= 3100000
#define VORN_BLOCK_CACHE_OVERRIDE override
#else
#define VORN_BLOCK_CACHE_OVERRIDE
#endif

namespace vorn::compat {

// Whether this GDAL knows a data type value by itself (used where a type
// must be handed to GDAL's own machinery, not just stored).
inline bool gdal_knows_type(GDALDataType t) {
    return static_cast<int>(t) > 0 && static_cast<int>(t) < static_cast<int>(GDT_TypeCount);
}

}  // namespace vorn::compat

namespace vorn::compat {

// Whether a band holds signed bytes shown as Byte, as GDAL before 3.7 shows
// them (marked PIXELTYPE=SIGNEDBYTE). From 3.7 such bands are Int8, and
// asking a Byte band for PIXELTYPE only draws GDAL's deprecation warning.
inline bool byte_band_marked_signed(GDALRasterBand& band) {
#if GDAL_VERSION_NUM >= 3070000
    (void)band;
    return false;
#else
    if (band.GetRasterDataType() != GDT_Byte) return false;
    const char* pixel_type = band.GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    return pixel_type != nullptr && EQUAL(pixel_type, "SIGNEDBYTE");
#endif
}

}  // namespace vorn::compat

namespace vorn::compat {

// A dataset's geotransform as six numbers. GDAL 3.12 carries it as a
// GDALGeoTransform and deprecates the double* methods; older releases have
// only those.
using GeoTransform = std::array<double, 6>;

inline CPLErr get_geotransform(GDALDataset& ds, GeoTransform& gt) {
#if GDAL_VERSION_NUM >= 3120000
    GDALGeoTransform g;
    const CPLErr result = ds.GetGeoTransform(g);
    std::copy_n(g.data(), gt.size(), gt.begin());
    return result;
#else
    return ds.GetGeoTransform(gt.data());
#endif
}

inline CPLErr set_geotransform(GDALDataset& ds, const GeoTransform& gt) {
#if GDAL_VERSION_NUM >= 3120000
    return ds.SetGeoTransform(GDALGeoTransform(gt.data()));
#else
    return ds.SetGeoTransform(const_cast<double*>(gt.data()));
#endif
}

}  // namespace vorn::compat

// GDAL 3.12 hands a dataset's geotransform out through a GDALGeoTransform
// and made the getter const. A driver declares its getter with
//   CPLErr GetGeoTransform(compat::GeoTransformOut gt) VORN_GEOTRANSFORM_CONST override;
// and fills compat::coefficients(gt), six doubles in GDAL's order.
namespace vorn::compat {
#if GDAL_VERSION_NUM >= 3120000
using GeoTransformOut = GDALGeoTransform&;
inline double* coefficients(GDALGeoTransform& gt) { return gt.data(); }
#define VORN_GEOTRANSFORM_CONST const
#else
using GeoTransformOut = double*;
inline double* coefficients(double* gt) { return gt; }
#define VORN_GEOTRANSFORM_CONST
#endif
// The setter likewise: CPLErr SetGeoTransform(compat::GeoTransformIn gt) override;
#if GDAL_VERSION_NUM >= 3120000
using GeoTransformIn = const GDALGeoTransform&;
inline const double* coefficients(const GDALGeoTransform& gt) { return gt.data(); }
#else
using GeoTransformIn = double*;
#endif
}  // namespace vorn::compat

