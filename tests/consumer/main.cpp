/*
 * Prints the versions through the C++ header and checks one error description.
 */
#include <vorn/vorn.hpp>

#include <cstdio>

int main() {
    std::printf("%s %d\n", vorn_version_string(), vorn::openzl_format_version());
    return vorn::describe(vorn::ParseError::bad_magic) == "bad magic" ? 0 : 1;
}
