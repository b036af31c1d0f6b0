// The indexer with its cause: what build_blob_from_file does, for the faces
// that map a refusal's cause (the C frame) rather than only show its text.
#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <expected>
#include <vector>

namespace vorn {

// The spec blob of the conforming file at path, or the first rule it breaks
// (or the failed open or read), then the file and the cause.
std::expected<std::vector<std::byte>, Error> index_file(const char* path);

}  // namespace vorn
