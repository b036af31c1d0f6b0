// Staging files left by packs whose process is gone: a pack killed before its
// commit (SIGKILL, a crash, a power cut) leaves ".NAME.<pid>.tmp" files beside
// its destination. The next pack of the same destination removes them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// The temporary name of `path` for this process: ".NAME.<pid>.tmp" in the
// same folder, so the final rename never copies.
std::string staging_name_for(const std::string& path);

// Removes the staging files of `destination` (the file's own and those of the
// companions in `suffixes`) whose pid names no live process, or a process
// started after the file was last written (its pid was reused). Those of a
// live pack of the same destination, and this process's, stay. Returns how
// many were removed.
std::size_t remove_stale_staging(const std::string& destination,
                                 std::span<const char* const> suffixes);

// The test of remove_stale_staging: whether the process `pid` may own a
// staging file last modified at `modified` (seconds since the epoch).
bool staging_owner_alive(long pid, long long modified);

// Whether `name` (a folder entry) is ".BASE<suffix>.<digits>.tmp"; the
// digits go to `pid`.
bool is_staging_name(std::string_view name, std::string_view base, std::string_view suffix,
                     long& pid);

}  // namespace vorn
