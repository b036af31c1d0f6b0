// The reads of the soak: each picks its file, window, bands and layout at
// random, reads through one of the library's roads and compares the result
// with the pixels that were written.
#pragma once

#include "support/fixtures.hpp"
#include "support/read_check.hpp"

#include <gdal_priv.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorn::soak {

// One written file with everything the roads share: its spec handle and
// datasets opened inline and on the pool.
struct SharedFile {
    std::string path;
    test::Pattern pattern;
    test::Bytes blob;
    Header header;
    test::SpecHandle spec;
    GDALDatasetUniquePtr inline_ds;
    GDALDatasetUniquePtr pooled_ds;
};

// Files of one shape read together as a stack.
struct Stack {
    std::vector<const SharedFile*> images;
};

enum class Road { window, stack, dataset_io, band_io, converted_io, block, cached_block, count };

constexpr std::array<const char*, static_cast<int>(Road::count)> ROAD_NAMES{
    "window", "stack", "dataset RasterIO", "band RasterIO", "converted RasterIO", "block",
    "cached block"};

struct Outcome {
    enum Kind { ok, mismatch, failed } kind = ok;
    std::string what;  // the read and what went wrong, when not ok
};

// One random read on `road`, compared with the written pixels.
Outcome read_once(Road road, const std::vector<SharedFile>& files, const Stack& stack,
                  std::mt19937_64& rng);

}  // namespace vorn::soak
