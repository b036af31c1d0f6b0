// The output of `vorn pack`: the library's StagedPack, whose temporary files
// are also removed when SIGINT or SIGTERM ends the process.
#pragma once

#include <vorn/vorn.hpp>

#include <optional>
#include <string>

namespace vorn::cli {

// While it lives, SIGINT and SIGTERM remove the temporary files before the
// process ends as the signal would end it.
// Why a file cannot be created at path, in the operating system's words
// ("No such file or directory", "Is a directory", ...), checked before a
// command does its work; nothing when it may be.
std::optional<std::string> output_problem(const std::string& path);

class StagedOutput {
public:
    explicit StagedOutput(const std::string& destination);
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    const StagedPack& files() const { return pack; }
    const std::string& data_path() const { return pack.data_path(); }
    const std::string& spec_path() const { return pack.companion_path(".vornspec"); }

    // StagedPack::commit, with signals held meanwhile.
    std::optional<std::string> commit();

private:
    StagedPack pack;
};

}  // namespace vorn::cli
