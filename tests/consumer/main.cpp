#include <vorn/driver.hpp>
#include <vorn/vorn.hpp>

#include <cstdio>
#include <cstring>

int main() {
    std::printf("%s %d\n", vorn_version_string(), vorn::openzl_format_version());
    // The driver's header is installed and stands on its own with GDAL's C++ framework.
    if (std::strcmp(vorn::Image::OPEN_OPTION_HEADER, "VORN_HEADER") != 0) return 1;
    return vorn::describe(vorn::ParseError::bad_magic) == "bad magic" ? 0 : 1;
}
