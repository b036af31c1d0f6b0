// The georeferencing lines of vorn info.
#pragma once

namespace vorn::cli {

// Prints the CRS name, geotransform and raster type of a conforming file
// when it has them; prints nothing for a file without georeferencing.
void print_georeference(const char* path);

}  // namespace vorn::cli
