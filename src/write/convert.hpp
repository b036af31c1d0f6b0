// convert_dataset with a StripSink that sees each strip read from the source
// (the overviews built in the same pass), recording in the file the overview
// levels (reduction factors) the caller builds beside it.
#pragma once

#include "write/strip_source.hpp"

#include <vorn/vorn.hpp>

#include <vector>

namespace vorn {

std::expected<std::vector<std::byte>, std::string> convert_dataset_into(GDALDatasetH source,
                                                                        const char* path,
                                                                        const WriteOptions& options,
                                                                        StripSink* sink,
                                                                        const std::vector<int>& overview_levels);

}  // namespace vorn
