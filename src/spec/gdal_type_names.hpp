// What a GDAL data type is called and which GDAL release first knows it,
// also for the types this GDAL cannot name itself: from the pixel-type table.
#pragma once

#include "compat/gdal_compat.hpp"
#include "spec/pixel_types.hpp"

#include <gdal.h>

namespace vorn {

// The GDAL release that first knows a data type, for messages.
inline const char* gdal_release_for_type(GDALDataType t) {
    const PixelType* p = find_pixel_type(static_cast<int>(t));
    return p != nullptr ? p->gdal_release : "3.5";
}

// A data type's name, also for the types this GDAL cannot name itself.
inline const char* data_type_name(GDALDataType t) {
    if (compat::gdal_knows_type(t)) return GDALGetDataTypeName(t);
    const PixelType* p = find_pixel_type(static_cast<int>(t));
    return p != nullptr ? p->name : "Unknown";
}

}  // namespace vorn
