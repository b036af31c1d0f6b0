#include "gdal/thread_option.hpp"

#include <cpl_error.h>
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
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    const bool digits = end != text;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
    const bool well_formed = digits && *end == '\0';
    if (v > INT_MAX) return {false, INT_MAX, well_formed};
    if (v < INT_MIN) return {false, INT_MIN, well_formed};
    return {false, static_cast<int>(v), well_formed};
}

ThreadOption read_thread_option(const char* name, const char* text) {
    const ThreadOption option = parse_thread_option(text);
    if (!option.well_formed)
        CPLError(CE_Warning, CPLE_IllegalArg,
                 "VORN: %s=%s is neither a number of threads nor ALL_CPUS; read as %d", name, text,
                 option.count);
    return option;
}

}  // namespace vorn
