// GDAL's own programs (gdalinfo, gdal_translate, gdaladdo, gdalmanage) run
// as a user runs them, loading gdal_VORN.so from the build through
// GDAL_DRIVER_PATH.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorn::test {

struct Ran {
    int status = -1;
    std::string output;  // stdout and stderr
};

// In a sanitizer build the plug-in needs the sanitizer's runtime loaded
// first in the uninstrumented GDAL program.
inline std::string sanitizer_runtime() {
    for (const char* symbol : {"__asan_init", "__tsan_init"}) {
        Dl_info info{};
        void* p = dlsym(RTLD_DEFAULT, symbol);
        if (p != nullptr && dladdr(p, &info) != 0 && info.dli_fname != nullptr)
            return info.dli_fname;
    }
    return {};
}

// `args` is a shell command line: quote paths.
inline Ran run_gdal(const std::string& args) {
    std::string command = std::string("env GDAL_DRIVER_PATH='") + VORN_PLUGIN_DIR + "'";
    if (const auto runtime = sanitizer_runtime(); !runtime.empty())
        command += " LD_PRELOAD='" + runtime + "' ASAN_OPTIONS=detect_leaks=0";
    command += " " + args + " 2>&1";
    Ran run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> chunk;
    while (std::fgets(chunk.data(), int(chunk.size()), pipe) != nullptr) run.output += chunk.data();
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline std::string in_quotes(const std::string& path) { return "'" + path + "'"; }

// The lines of a program's output that start, after blanks, with one of the prefixes.
inline std::vector<std::string> lines_with(const std::string& text,
                                           std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        line.erase(0, line.find_first_not_of(' '));
        for (const char* p : prefixes)
            if (line.rfind(p, 0) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

}  // namespace vorn::test
