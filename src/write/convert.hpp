// convert_dataset with a StripSink that sees each strip read from the source
// (the overviews built in the same pass), recording in the file the overview
// levels (reduction factors) the caller builds beside it; a failed read of
// the source names it `source_name` ("could not read rows 0 to 15 of NAME: ...").
#pragma once

#include "platform/error.hpp"
#include "write/strip_source.hpp"

#include <vorn/vorn.hpp>

#include <string_view>
#include <vector>

namespace vorn {

std::expected<std::vector<std::byte>, Error> convert_dataset_into(
    GDALDatasetH source, const char* path, const WriteOptions& options, StripSink* sink,
    const std::vector<int>& overview_levels, std::string_view source_name);

}  // namespace vorn
