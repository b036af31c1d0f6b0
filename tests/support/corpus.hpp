// Real rasters from other projects' test data, beside the clone (see its
// SOURCES.md) or where VORN_CORPUS points, with the GDAL driver each needs.
#pragma once

#include <gdal_priv.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace vorn::test {

struct CorpusRaster {
    const char* name;
    const char* driver;
};

// Palettes, RGB and RGBA, UTM, HFA and GRIB metadata, 8 to 32-bit samples.
inline constexpr CorpusRaster CORPUS_RASTERS[] = {
    {"utm.tif", "GTiff"},          {"small_world.tif", "GTiff"}, {"rgb1.tif", "GTiff"},
    {"alpha.tif", "GTiff"},        {"shade.tif", "GTiff"},       {"world.byte.tif", "GTiff"},
    {"IMG_NED_R1C1.TIF", "GTiff"}, {"hfa_float.img", "HFA"},     {"rat.img", "HFA"},
    {"hwrf_truncated.grb2", "GRIB"}};

// The corpus folder, or "" when there is none.
inline std::string corpus_dir() {
    const char* env = std::getenv("VORN_CORPUS");
    const std::string corpus = env != nullptr ? env : VORN_CORPUS_DIR;
    return std::ifstream(corpus + "/SOURCES.md").good() ? corpus : std::string();
}

// Whether this GDAL can read the raster; says so when not (the test
// command's own GDAL build has only GTiff).
inline bool gdal_reads(const CorpusRaster& r) {
    GDALAllRegister();
    if (GetGDALDriverManager()->GetDriverByName(r.driver) != nullptr) return true;
    std::cout << r.name << ": skipped, this GDAL has no " << r.driver << " driver\n";
    return false;
}

}  // namespace vorn::test
