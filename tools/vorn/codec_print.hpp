// The tile codec lines of vorn info.
#pragma once

#include <vorn/vorn.hpp>

namespace vorn::cli {

// Prints how many tiles use each OpenZL graph and how many carry checksums.
void print_tile_codecs(const char* path, const Header& header);

}  // namespace vorn::cli
