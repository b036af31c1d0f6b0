/*
 * Turns a failed open into words: the kind of a local path that is no regular file, the system's
 * reason from errno, and the message that joins either to the path.
 */
#include "platform/regular_file.hpp"

#include "platform/file_handle.hpp"

#include <cpl_vsi.h>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace vorn {

std::optional<std::string_view> not_regular_file(const char* path) {
    VSIStatBufL st;
    // The order matters: a null path never reaches is_remote, a remote one is not statted, and st
    // is read only once VSIStatL has filled it.
    if (path == nullptr || is_remote(path) || VSIStatL(path, &st) != 0 || VSI_ISREG(st.st_mode))
        return std::nullopt;
    if (VSI_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "something other than a file";
}

std::string could_not_open(const char* path, std::string_view cause) {
    std::string message = std::string("could not open: ") + (path != nullptr ? path : "");
    // The path's kind wins; a cause given as well is dropped.
    if (const auto what = not_regular_file(path))
        message.append(" (").append(*what).append(", not a regular file)");
    else if (!cause.empty())
        message.append(": ").append(cause);
    return message;
}

FileHandle open_local_file(const char* path, std::string* cause) {
    // GDAL's local files leave open's errno as it was; a file system of
    // GDAL's own may set none, hence the reset.
    errno = 0;
    FileHandle file(path, "rb");
    // Saved at once, before later calls can change errno. On success *cause is left untouched.
    const int error = errno;
    if (!file && cause != nullptr) *cause = error != 0 ? std::system_category().message(error) : "";
    return file;
}

}  // namespace vorn
