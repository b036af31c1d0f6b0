// The driver's Create: a writable dataset packed when it is closed.
#pragma once

#include <gdal_priv.h>

#include <string>

namespace vorn {

// The staging file's suffix, before ".<pid>.tmp".
inline constexpr const char* STAGE_SUFFIX = ".stage";

GDALDataset* create(const char* path, int width, int height, int bands, GDALDataType type,
                    char** options);

// The pixel types Create offers (DMD_CREATIONDATATYPES).
std::string creation_data_types();

}  // namespace vorn
