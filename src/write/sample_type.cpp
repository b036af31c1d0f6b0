/*
 * Turns a GDAL pixel type into TIFF's bits per sample and sample format through the pixel type
 * table, and into a name for messages.
 */
#include "write/sample_type.hpp"

#include "compat/gdal_compat.hpp"
#include "spec/pixel_types.hpp"

#include <vorn/vorn.hpp>

namespace vorn {

std::optional<SampleType> sample_type_of(GDALDataType dtype) {
    if (dtype == GDT_Unknown) return std::nullopt;
    const PixelType* t = find_pixel_type(static_cast<int>(dtype));
    if (t == nullptr) return std::nullopt;
    return SampleType{t->bits_per_sample, t->sample_format};
}

std::string type_name(GDALDataType dtype) {
    const PixelType* t = find_pixel_type(static_cast<int>(dtype));
    // The table names a type only where this GDAL does not know it; a type neither knows is shown
    // by its number.
    if (t != nullptr && !compat::gdal_knows_type(dtype)) return std::string(t->name);
    const bool known = dtype == GDT_Unknown || compat::gdal_knows_type(dtype);
    const char* name = known ? GDALGetDataTypeName(dtype) : nullptr;
    return name != nullptr ? name : "type " + std::to_string(static_cast<int>(dtype));
}

}  // namespace vorn
