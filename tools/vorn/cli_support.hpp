// What the vorn subcommands share: option values, blobs as text and files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

// A whole number from min to max, the entire text; empty otherwise.
std::optional<long> parse_number(const char* text, long min, long max);

std::string to_base64(const std::vector<std::byte>& bytes);

bool write_file(const std::string& path, const std::vector<std::byte>& bytes);

bool is_help(const char* arg);

// "vorn <command>: <message>" on stderr; returns the exit code 1.
int report(const char* command, const std::string& message);

// The message, then the usage's synopsis (its text up to the first blank
// line), on stderr; returns 1.
int usage_error(const char* usage, const std::string& message);

}  // namespace vorn::cli
