// The command line: its table of subcommands (each in its own file) and the
// choice of one by its name.
#include "commands.hpp"

#include <vorn.h>

#include <gdal.h>

#include <cstdio>
#include <cstring>

namespace {

struct Command {
    const char* name;
    const char* summary;
    int (*run)(int, char**);
};

// A command whose file has not arrived yet is listed with a null run.
const Command COMMANDS[] = {
    {"pack", "convert any GDAL-readable raster into a conforming file", vorn::cli::run_pack},
    {"index", "print the spec blob of a conforming file", vorn::cli::run_index},
    {"info", "describe a conforming file or a spec blob", vorn::cli::run_info},
    {"read", "read a window into a NumPy .npy file", vorn::cli::run_read},
};

void usage(std::FILE* out) {
    std::fprintf(out, "Usage: vorn <command> [options]\n       vorn --version\n\nCommands:\n");
    for (const auto& c : COMMANDS)
        if (c.run) std::fprintf(out, "  %-6s %s\n", c.name, c.summary);
    std::fprintf(out, "\nRun 'vorn <command> --help' for a command's options.\n");
}

}  // namespace

int vorn::cli::run(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 1;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("vorn %s (OpenZL format %d, GDAL %s)\n", vorn_version_string(),
                    vorn_openzl_format_version(), GDALVersionInfo("RELEASE_NAME"));
        return 0;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage(stdout);
        return 0;
    }
    for (const auto& c : COMMANDS)
        if (c.run && std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    std::fprintf(stderr, "vorn: unknown command '%s'\n\n", argv[1]);
    usage(stderr);
    return 1;
}
