// The packs with the cause of a failure, for the faces that map it (the C
// entry points); <vorn/vorn.hpp>'s pack_dataset, pack_file and write_file
// are these with the message alone. Arguments and messages as there.
#pragma once

#include "platform/error.hpp"

#include <vorn/vorn.hpp>

#include <expected>
#include <string_view>

namespace vorn {

// `source_name` names the source in messages ("could not read rows 0 to 15
// of NAME: ..."): its path, or "the source" when the caller has none.
std::expected<std::vector<std::byte>, Error> try_pack_dataset(GDALDatasetH source,
                                                              std::string_view source_name,
                                                              const StagedPack& output,
                                                              const WriteOptions& options);

std::expected<std::vector<std::byte>, Error> try_pack_file(const char* source,
                                                           const char* destination,
                                                           const WriteOptions& options);

std::expected<std::vector<std::byte>, Error> try_write_file(const char* destination,
                                                            const RasterView& raster,
                                                            const RasterDescription& description,
                                                            const WriteOptions& options);

}  // namespace vorn
