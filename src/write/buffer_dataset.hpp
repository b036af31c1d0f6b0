// A caller's buffer seen as a GDAL in-memory dataset, without a copy, with
// the georeferencing and metadata a written file should carry: what the
// writer's GIS tags and the overview builder read.
#pragma once

#include "geo/gdal_handles.hpp"

#include <vorn/vorn.hpp>

#include <expected>
#include <string>

namespace vorn {

// The view's bands as MEM bands over its samples (strides kept). A type this
// GDAL does not know (half floats before GDAL 3.11) is shown as the integer
// type of the same width: its bits are carried, never converted.
std::expected<geo::DatasetPtr, std::string> buffer_dataset(const RasterView& view,
                                                           const RasterDescription& description);

// The view with its strides filled in (packed band-sequential for zeros).
RasterView with_strides(const RasterView& view);

}  // namespace vorn
