#include "staged_output.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::cli {

namespace {

// The handler may only touch plain memory: the names live in fixed buffers.
std::array<char, PATH_MAX + 64> pending_data{};
std::array<char, PATH_MAX + 64> pending_spec{};
struct sigaction old_int {}, old_term {};

void remove_pending_and_die(int sig) {
    if (pending_data[0] != '\0') unlink(pending_data.data());
    if (pending_spec[0] != '\0') unlink(pending_spec.data());
    signal(sig, SIG_DFL);
    raise(sig);
}

void copy_name(std::array<char, PATH_MAX + 64>& to, const std::string& name) {
    const std::size_t n = std::min(name.size(), to.size() - 1);
    std::memcpy(to.data(), name.data(), n);
    to[n] = '\0';
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An existing symbolic link is followed, so its target is what gets replaced.
std::string resolved(const std::string& path) {
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out(real);
    std::free(real);
    return out;
}

// ".name.<pid>.tmp" beside the final name: a rename within one folder never
// copies.
std::string temporary_for(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + base + "." + std::to_string(getpid()) + ".tmp";
}

class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }

private:
    sigset_t old;
};

}  // namespace

std::optional<std::string> same_file_problem(const std::vector<std::string>& source_files,
                                             const std::string& destination) {
    for (const std::string& target : {destination, destination + ".vornspec"}) {
        struct stat dst;
        if (stat(target.c_str(), &dst) != 0) continue;
        for (const std::string& file : source_files) {
            struct stat src;
            if (stat(file.c_str(), &src) == 0 && same_inode(src, dst))
                return "refusing to overwrite the source: " + target + " is the same file as " +
                       file;
        }
    }
    return std::nullopt;
}

StagedOutput::StagedOutput(const std::string& destination)
    : data_final(resolved(destination)),
      spec_final(resolved(destination + ".vornspec")),
      data_tmp(temporary_for(data_final)),
      spec_tmp(temporary_for(spec_final)) {
    copy_name(pending_data, data_tmp);
    copy_name(pending_spec, spec_tmp);
    struct sigaction on_signal {};
    on_signal.sa_handler = remove_pending_and_die;
    sigemptyset(&on_signal.sa_mask);
    sigaction(SIGINT, &on_signal, &old_int);
    sigaction(SIGTERM, &on_signal, &old_term);
}

StagedOutput::~StagedOutput() {
    {
        const SignalsHeld held;
        pending_data[0] = pending_spec[0] = '\0';
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    if (!committed) {
        unlink(data_tmp.c_str());
        unlink(spec_tmp.c_str());
    }
}

std::optional<std::string> StagedOutput::commit() {
    const SignalsHeld held;  // the file and its spec change together
    if (std::rename(data_tmp.c_str(), data_final.c_str()) != 0)
        return "could not replace " + data_final + ": " + std::strerror(errno);
    committed = true;
    if (std::rename(spec_tmp.c_str(), spec_final.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        unlink(spec_final.c_str());  // an older spec would describe another file
        unlink(spec_tmp.c_str());
        return "could not replace " + spec_final + ": " + why;
    }
    return std::nullopt;
}

}  // namespace vorn::cli
