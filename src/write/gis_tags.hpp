// What GIS users see of a GDAL source, as the descriptive tags of the file
// packed from it, and warnings for what a conforming file has no place for.
#pragma once

#include "tiff/directory_writer.hpp"

#include <vorn/vorn.hpp>

#include <gdal_priv.h>

#include <vector>

namespace vorn {

// The source's georeferencing, GCPs, RPCs, nodata, colour interpretation and
// palette, descriptions, scale/offset/unit and metadata in the tags GDAL's
// GTiff driver writes for them. What cannot be kept is told to the options'
// warning callback; failing all else the geotransform and CRS are kept.
std::vector<TiffEntry> gis_entries(GDALDataset& source, const WriteOptions& options);

// One warning for each kind of companion data the file cannot keep: masks,
// overviews, raster attribute tables, subdatasets.
void warn_unkept(GDALDataset& source, const WriteOptions& options);

}  // namespace vorn
