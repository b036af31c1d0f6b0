// The core's error: a cause finer than the C interface's result codes, and
// the message a user reads, which names the file and what went wrong. Each
// face maps the cause, never the message's wording: the C frame to a result
// code (src/capi/frame.hpp), the driver to a GDAL error number.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

enum class Cause : std::uint8_t {
    invalid_argument,  // the caller's arguments (a null path, ...)
    out_of_memory,     // an allocation the message names could not be had
    cannot_open,       // the file could not be opened, or is not a regular file
    unreadable,        // a read of the file failed or ended before the bytes it needs
    not_conforming,    // the file or its directory breaks the profile vorn reads
};

struct Error {
    Cause cause = Cause::invalid_argument;
    std::string message;
};

}  // namespace vorn
