// printf-style messages of at most 255 characters.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vorn {

[[gnu::format(printf, 1, 2)]] inline std::string format_message(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace vorn
