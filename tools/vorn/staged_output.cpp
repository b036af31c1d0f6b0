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

constexpr std::size_t STAGED_FILES = COMPANIONS.size() + 1;

// The handler may only touch plain memory: the names live in fixed buffers.
std::array<std::array<char, PATH_MAX + 64>, STAGED_FILES> pending{};
struct sigaction old_int {}, old_term {};

void remove_pending_and_die(int sig) {
    for (const auto& name : pending)
        if (name[0] != '\0') unlink(name.data());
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
    std::vector<std::string> targets{destination};
    for (const char* suffix : COMPANIONS) targets.push_back(destination + suffix);
    for (const std::string& target : targets) {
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

StagedOutput::StagedOutput(const std::string& destination) {
    for (std::size_t i = 0; i < COUNT; ++i) {
        final_names[i] = resolved(i == 0 ? destination : destination + COMPANIONS[i - 1]);
        staged[i] = temporary_for(final_names[i]);
        copy_name(pending[i], staged[i]);
    }
    struct sigaction on_signal {};
    on_signal.sa_handler = remove_pending_and_die;
    sigemptyset(&on_signal.sa_mask);
    sigaction(SIGINT, &on_signal, &old_int);
    sigaction(SIGTERM, &on_signal, &old_term);
}

StagedOutput::~StagedOutput() {
    {
        const SignalsHeld held;
        for (auto& name : pending) name[0] = '\0';
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    if (!committed)
        for (const std::string& name : staged) unlink(name.c_str());
}

const std::string& StagedOutput::companion_path(const char* suffix) const {
    for (std::size_t i = 0; i < COMPANIONS.size(); ++i)
        if (std::strcmp(COMPANIONS[i], suffix) == 0) return staged[i + 1];
    return staged[0];  // not a companion: callers pass one of COMPANIONS
}

std::optional<std::string> StagedOutput::commit() {
    const SignalsHeld held;  // the file and its companions change together
    if (std::rename(staged[0].c_str(), final_names[0].c_str()) != 0)
        return "could not replace " + final_names[0] + ": " + std::strerror(errno);
    committed = true;
    std::optional<std::string> failed;
    for (std::size_t i = 1; i < COUNT; ++i) {
        struct stat st;
        if (stat(staged[i].c_str(), &st) != 0) {
            unlink(final_names[i].c_str());  // an older one would describe another file
            continue;
        }
        if (std::rename(staged[i].c_str(), final_names[i].c_str()) != 0) {
            if (!failed) failed = "could not replace " + final_names[i] + ": " + std::strerror(errno);
            unlink(final_names[i].c_str());
            unlink(staged[i].c_str());
        }
    }
    return failed;
}

}  // namespace vorn::cli
