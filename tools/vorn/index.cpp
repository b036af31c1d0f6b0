// vorn index: the spec blob of a conforming file, in base64 or raw.
#include "cli_support.hpp"
#include "commands.hpp"

#include <vorn/vorn.hpp>

#include <cstdio>
#include <cstring>

namespace vorn::cli {

namespace {

constexpr const char* USAGE =
    "Usage: vorn index [--help] [--raw] <filename>\n"
    "\n"
    "Prints the spec blob of a conforming file in base64 on one line, or its\n"
    "bytes with --raw. A file outside the profile is named on stderr with the\n"
    "first rule it breaks, and the exit code is 1.\n"
    "\n"
    "Options:\n"
    "  --raw       write the blob's bytes instead of base64\n"
    "  -h, --help  this help\n";

}  // namespace

// Arguments are handled from left to right, so help ends the run at once, but a mistake standing
// before it is reported first. No file is touched until the whole line has been accepted.
int run_index(int argc, char** argv) {
    bool raw = false;
    const char* path = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (is_help(a)) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        // A lone "-" is not an option and is taken as the file name.
        if (std::strcmp(a, "--raw") == 0)
            raw = true;
        else if (a[0] == '-' && a[1] != '\0')
            return usage_error(USAGE, std::string("unknown option ") + a);
        else if (path != nullptr)
            return usage_error(USAGE, "expected one file");
        else
            path = a;
    }
    if (path == nullptr) return usage_error(USAGE, "expected one file");

    const auto blob = build_blob_from_file(path);
    if (!blob) return report("index", blob.error());
    // Raw output gets no trailing newline, so stdout holds exactly the blob. stdout is buffered,
    // and the flush brings a late write failure, such as a full disk, into the exit code.
    if (raw) {
        if (std::fwrite(blob->data(), 1, blob->size(), stdout) != blob->size())
            return report("index", "could not write the blob");
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::printf("%s\n", to_base64(*blob).c_str());
    return 0;
}

}  // namespace vorn::cli
