// The TIFF description of a GDAL pixel type: the inverse of infer_gdal_type.
#pragma once

#include <gdal.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

struct SampleType {
    std::uint8_t bits_per_sample = 0;
    std::uint8_t sample_format = 0;
    std::size_t bytes() const { return bits_per_sample / 8u; }
};

// Empty for types a conforming file cannot name.
std::optional<SampleType> sample_type_of(GDALDataType dtype);

// "Float32", "Float16", ... also for types this GDAL does not know.
std::string type_name(GDALDataType dtype);

}  // namespace vorn
