/*
 * Turns option text into checked numbers, blobs into base64 text or files, and failures into
 * stderr messages with exit code 1. The functions share no state.
 */
#include "cli_support.hpp"

#include "platform/file_handle.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::cli {

std::optional<long> parse_number(const char* text, long min, long max) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    // strtol reports overflow only through errno, which it never clears itself. The end pointer
    // then refuses trailing text such as "12x".
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
    return v;
}

std::string to_base64(const std::vector<std::byte>& bytes) {
    // CPLBase64Encode takes an int length, so a larger blob gives an empty string.
    if (bytes.size() > INT_MAX) return {};
    char* text = CPLBase64Encode(static_cast<int>(bytes.size()),
                                 reinterpret_cast<const GByte*>(bytes.data()));
    std::string out = text != nullptr ? text : "";
    CPLFree(text);
    return out;
}

bool write_file(const std::string& path, const std::vector<std::byte>& bytes) {
    FileHandle f(path.c_str(), "wb");
    if (!f) return false;
    const bool written = f.write(bytes.data(), bytes.size());
    // close() stands first so that it runs even after a failed write, and its own failure counts
    // too.
    return f.close() && written;
}

bool is_help(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

int report(const char* command, const std::string& message) {
    std::fprintf(stderr, "vorn %s: %s\n", command, message.c_str());
    return 1;
}

int usage_error(const char* usage, const std::string& message) {
    const std::string_view text(usage);
    // Without a blank line, find gives npos and the whole text is printed.
    const std::string_view synopsis = text.substr(0, text.find("\n\n"));
    std::fprintf(stderr, "%s\n\n%.*s\n(--help for the options)\n", message.c_str(),
                 static_cast<int>(synopsis.size()), synopsis.data());
    return 1;
}

}  // namespace vorn::cli
