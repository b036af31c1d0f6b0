#include "gdal/thread_option.hpp"

#include <cpl_string.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vorn {

ThreadOption parse_thread_option(const char* text) {
    if (text == nullptr) return {};
    if (EQUAL(text, "ALL_CPUS")) return {true, 0};
    // Like atoi (leading blanks, sign, leading digits), but saturating
    // instead of overflowing, so a hostile value still lands in a clamp.
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return {false, INT_MAX};
    if (v < INT_MIN) return {false, INT_MIN};
    return {false, static_cast<int>(v)};
}

}  // namespace vorn
