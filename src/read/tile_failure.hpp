// Turning a tile job's failure into the caller's message.
#pragma once

#include "platform/error.hpp"
#include "platform/gdal_errors.hpp"

#include <vorn/engine.hpp>

#include <cpl_error.h>

namespace vorn {

// GDAL's error number for the failure (out of memory, file I/O or corrupt data).
CPLErrorNum error_number(const TileFailure& failure);

// Every face tells a failed tile the same way: "vorn: ", then describe().
inline constexpr const char* TILE_MESSAGE_PREFIX = "vorn: ";
std::string tile_message(const TileFailure& failure);

// The read's error for a failed tile: its cause (out of memory, unreadable,
// corrupt) and tile_message.
Error read_error(const TileFailure& failure);

// Raises one CE_Failure on the calling thread: tile_message(failure).
void raise_failure(const TileFailure& failure) noexcept;

// Copies GDAL's last failure message kept on this thread (if any) into
// failure.detail.
void fill_detail(TileFailure& failure, const KeepLastFailure& kept) noexcept;

}  // namespace vorn
