// Local paths that are not files to read (a directory, a FIFO, a device) are
// refused before they are opened: opening a FIFO waits for a writer, and a
// device such as /dev/zero never ends.
#pragma once

#include "platform/file_handle.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// What a local path is when it is not a regular file ("a directory", "a
// FIFO", ...). Nothing for a regular file, for a path that does not exist
// (its open says so) and for a path GDAL does not call local (/vsicurl/,
// /vsis3/, ...), whose nature only its server knows.
std::optional<std::string_view> not_regular_file(const char* path);

// "could not open: PATH", then what the path is when it is not a regular
// file ("could not open: /tmp (a directory, not a regular file)"), or
// ": CAUSE" when the open gave one (a network file's HTTP status, curl's
// message).
std::string could_not_open(const char* path, std::string_view cause = {});

// A local file opened to read. When it cannot be, *cause (when given) holds
// the system's reason ("No such file or directory", "Permission denied"),
// or stays empty where the file system gave none (GDAL's in-memory files).
FileHandle open_local_file(const char* path, std::string* cause);

}  // namespace vorn
