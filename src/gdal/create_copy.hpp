// The driver's CreateCopy and its creation-option list.
#pragma once

#include <gdal_priv.h>

namespace vorn {

extern const char* const CREATION_OPTIONS;

GDALDataset* create_copy(const char* path, GDALDataset* source, int strict, char** options,
                         GDALProgressFunc progress, void* progress_arg);

}  // namespace vorn
