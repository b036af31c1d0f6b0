// Runs the vorn command line as a script would and keeps what it said.
#pragma once

#include "support/fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace vorn::test {

struct CliRun {
    int status;
    std::string out, err;
};

inline std::string slurp_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// `vorn <args>` with stdout and stderr captured in files of dir.
inline CliRun vorn_cli(const TempDir& dir, const std::string& args) {
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    const int raw =
        std::system((std::string(VORN_CLI) + " " + args + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp_text(out), slurp_text(err)};
}

}  // namespace vorn::test
