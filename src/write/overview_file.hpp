// Overviews beside a packed file: DST.ovr (and DST.msk.ovr for its mask), the
// files GDAL's default overview manager builds and reads for a read-only
// raster. A conforming file has exactly one image directory, so reduced
// levels live there.
#pragma once

#include <vorn/vorn.hpp>

#include <gdal_priv.h>

#include <expected>
#include <string>
#include <vector>

namespace vorn {

// Whether GDAL knows the resampling; checked before anything is written.
std::expected<void, std::string> check_overview_options(const OverviewOptions& options);

// The levels to build from this source (none: no overview file).
std::vector<int> overview_levels_for(GDALDataset& source, const WriteOptions& options);

// The resampling the overviews take: the caller's, else NEAREST for
// paletted or signed-byte sources and AVERAGE for the rest.
std::string overview_resampling(GDALDataset& source, const WriteOptions& options);

// Builds `path` from `bands` (the source's, or a view of the same pixels)
// through GTIFFBuildOverviews with the pack's settings, which a caller's own
// configuration options override. A file left unfinished is removed.
std::expected<void, std::string> build_overview_file(const std::string& path,
                                                     std::vector<GDALRasterBand*> bands,
                                                     const std::vector<int>& levels,
                                                     const std::string& resampling,
                                                     const WriteOptions& options, double from,
                                                     double to);

// Builds `ovr_path` from the source's bands and, when `mask_path` is not
// null, `mask_ovr_path` from the mask GTiff there (NEAREST). A file left
// unfinished by a failure is removed.
std::expected<void, std::string> write_overviews(GDALDataset& source, const std::vector<int>& levels,
                                                 const std::string& ovr_path, const char* mask_path,
                                                 const std::string& mask_ovr_path,
                                                 const WriteOptions& options);

// The .msk.ovr alone, from the mask GTiff at `mask_path` (NEAREST).
std::expected<void, std::string> write_mask_overviews(const std::vector<int>& levels,
                                                      const char* mask_path,
                                                      const std::string& mask_ovr_path,
                                                      const WriteOptions& options, double from,
                                                      double to);

}  // namespace vorn
