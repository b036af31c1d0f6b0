// The output of `vorn pack`, written under temporary names in the
// destination's folder and renamed into place only once complete: a failed
// or interrupted pack leaves an older output (and its .vornspec) untouched.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorn::cli {

// Why the destination may not be written: it is one of the source's files
// (the same device and inode, through any link), or its .vornspec is.
std::optional<std::string> same_file_problem(const std::vector<std::string>& source_files,
                                             const std::string& destination);

// One pack's two temporary files. While it lives, SIGINT and SIGTERM remove
// them before the process ends as the signal would end it.
class StagedOutput {
public:
    explicit StagedOutput(const std::string& destination);
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    const std::string& data_path() const { return data_tmp; }
    const std::string& spec_path() const { return spec_tmp; }

    // Renames both into place, the file first; signals wait meanwhile. An
    // error names what could not be replaced.
    std::optional<std::string> commit();

private:
    std::string data_final, spec_final, data_tmp, spec_tmp;
    bool committed = false;
};

}  // namespace vorn::cli
