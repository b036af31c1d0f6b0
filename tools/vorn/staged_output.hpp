// The output of `vorn pack`, written under temporary names in the
// destination's folder and renamed into place only once complete: a failed
// or interrupted pack leaves an older output (and its companions) untouched.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vorn::cli {

// The companions a packed file may have beside it, named by suffix: its spec
// blob, and what GDAL keeps beside a raster (mask, overviews, auxiliary
// metadata). Those a pack does not write are removed when it commits, since
// they would describe the older file.
inline constexpr std::array<const char*, 4> COMPANIONS = {".vornspec", ".msk", ".ovr", ".aux.xml"};

// Why the destination may not be written: it is one of the source's files
// (the same device and inode, through any link), or one of its companions is.
std::optional<std::string> same_file_problem(const std::vector<std::string>& source_files,
                                             const std::string& destination);

// One pack's temporary files. While it lives, SIGINT and SIGTERM remove
// them before the process ends as the signal would end it.
class StagedOutput {
public:
    explicit StagedOutput(const std::string& destination);
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    const std::string& data_path() const { return staged[0]; }
    // The temporary name of the companion with this suffix (one of COMPANIONS).
    const std::string& companion_path(const char* suffix) const;
    const std::string& spec_path() const { return companion_path(".vornspec"); }

    // Renames the file into place, then each companion written; removes the
    // older ones not written. Signals wait meanwhile. An error names what
    // could not be replaced.
    std::optional<std::string> commit();

private:
    static constexpr std::size_t COUNT = COMPANIONS.size() + 1;  // the file first
    std::array<std::string, COUNT> final_names, staged;
    bool committed = false;
};

}  // namespace vorn::cli
