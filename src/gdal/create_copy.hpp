// The driver's CreateCopy and its creation-option list.
#pragma once

#include <vorn/vorn.hpp>

#include <gdal_priv.h>

#include <optional>

namespace vorn {

extern const char* const CREATION_OPTIONS;

// The creation options as WriteOptions (warnings as CPLError warnings), or
// nothing after a CPLError naming the option that cannot be honoured.
std::optional<WriteOptions> write_options(CSLConstList options);

GDALDataset* create_copy(const char* path, GDALDataset* source, int strict, char** options,
                         GDALProgressFunc progress, void* progress_arg);

}  // namespace vorn
