// The core's error: a cause finer than the C interface's result codes, and
// the message a user reads, which names the file and what went wrong. Each
// face maps the cause, never the message's wording: the C frame to a result
// code (src/capi/frame.hpp), the driver to a GDAL error number.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace vorn {

enum class Cause : std::uint8_t {
    invalid_argument,  // the caller's arguments (a null path, ...)
    out_of_memory,     // an allocation the message names could not be had
    cannot_open,       // the file could not be opened, or is not a regular file
    unreadable,        // a read of the file failed or ended before the bytes it needs
    not_conforming,    // the file or its directory breaks the profile vorn reads
    out_of_range,      // a band, image or window that the files do not have
    mismatch,          // images of a stack or items of a batch that do not agree
    corrupt_tile,      // a tile that does not decode to what its spec promises
    cannot_write,      // a write of the destination failed
    cannot_compress,   // the codec failed on a tile, or its frame does not fit the file
    interrupted,       // the caller's progress callback asked to stop
};

struct Error {
    Cause cause = Cause::invalid_argument;
    std::string message;
};

inline std::unexpected<Error> fail(Cause cause, std::string message) {
    return std::unexpected(Error{cause, std::move(message)});
}

// The message alone: the public functions' shape (<vorn/vorn.hpp>).
template <class T>
std::expected<T, std::string> message_only(std::expected<T, Error>&& result) {
    if (!result) return std::unexpected(std::move(result.error().message));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace vorn
