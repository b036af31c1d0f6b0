// Turning a tile job's failure into the caller's message.
#pragma once

#include "platform/gdal_errors.hpp"

#include <vorn/vorn.hpp>

#include <cpl_error.h>

namespace vorn {

// Raises one CE_Failure on the calling thread: prefix, then describe(failure).
void raise_failure(const TileFailure& failure, const char* prefix) noexcept;

// Copies GDAL's last failure message kept on this thread (if any) into
// failure.detail.
void fill_detail(TileFailure& failure, const KeepLastFailure& kept) noexcept;

}  // namespace vorn
