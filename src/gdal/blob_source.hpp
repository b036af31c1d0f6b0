// Where an open finds a file's spec blob: the "VORN_HEADER" option (base64
// text, or the name of a file holding the blob raw or in base64), else the
// ".vornspec" file beside the raster when it matches, else the raster's own
// directory. Each function raises its failure as a CPLError and returns
// nothing.
#pragma once

#include <vorn/vorn.hpp>

#include <gdal_priv.h>

#include <optional>

namespace vorn {

// Whether GDAL's first bytes of the file show a conforming file: a
// little-endian BigTIFF whose first directory, within those bytes, says
// compression 60000.
bool looks_conforming(const GDALOpenInfo& info);

std::optional<Header> header_from_option(const char* value);

std::optional<Header> header_for_file(GDALOpenInfo& info);

}  // namespace vorn
