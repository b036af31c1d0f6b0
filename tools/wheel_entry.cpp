// The command line inside a libvorn that carries its own GDAL (the
// self-contained wheel, which has no GDAL for a separate program to link):
// the package's `vorn` command runs it through ctypes.
#include "commands.hpp"
#include "platform/bundled_gdal.hpp"

#include <vorn.h>

#include <cstdio>
#include <exception>

extern "C" VORN_EXPORT int vorn_cli_main(int argc, char** argv) {
    vorn::platform::prepare_bundled_gdal();
    int code = 1;
    try {
        code = vorn::cli::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorn: %s\n", e.what());
    }
    std::fflush(nullptr);
    return code;
}
