#include "write/sample_type.hpp"

#include "compat/gdal_compat.hpp"

#include <vorn/vorn.hpp>

namespace vorn {

std::optional<SampleType> sample_type_of(GDALDataType dtype) {
    if (dtype == GDT_Unknown) return std::nullopt;
    // Searching the one table keeps writer and reader from drifting apart.
    for (std::uint8_t format : {1, 2, 3, 5, 6})
        for (std::uint8_t bits : {8, 16, 32, 64, 128})
            if (infer_gdal_type(bits, format) == dtype) return SampleType{bits, format};
    return std::nullopt;
}

std::string type_name(GDALDataType dtype) {
    if (dtype == GDT_Int8) return "Int8";
    if (dtype == GDT_Float16) return "Float16";
    if (dtype == GDT_CFloat16) return "CFloat16";
    const bool known = dtype == GDT_Unknown || compat::gdal_knows_type(dtype);
    const char* name = known ? GDALGetDataTypeName(dtype) : nullptr;
    return name != nullptr ? name : "type " + std::to_string(static_cast<int>(dtype));
}

}  // namespace vorn
