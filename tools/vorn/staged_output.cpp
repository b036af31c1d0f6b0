/*
 * Checks that an output path can be created, and ties a pack's staged files to SIGINT and SIGTERM.
 * The constructor puts the staged names in process-wide buffers, then installs a handler that
 * unlinks them; the destructor empties the buffers and restores the earlier handlers. These
 * globals serve one StagedOutput at a time.
 */
#include "staged_output.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::cli {

namespace {

// The handler may only touch plain memory: the names live in fixed buffers.
std::array<std::array<char, PATH_MAX + 64>, StagedPack::FILES> pending{};
struct sigaction old_int {}, old_term {};

void remove_pending_and_die(int sig) {
    for (const auto& name : pending)
        if (name[0] != '\0') unlink(name.data());
    // The signal is blocked while its handler runs, so the raised one stays pending and ends the
    // process once this returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

void copy_name(std::array<char, PATH_MAX + 64>& to, const std::string& name) {
    const std::size_t n = std::min(name.size(), to.size() - 1);
    std::memcpy(to.data(), name.data(), n);
    to[n] = '\0';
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
    // Restoring the earlier mask, not just unblocking, lets holds nest; a signal that came
    // meanwhile is delivered now.
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }

private:
    sigset_t old;
};

}  // namespace

std::optional<std::string> output_problem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    const auto slash = path.find_last_of('/');
    // "out" gives ".", "/out" gives "/" and "a/b/out" gives "a/b".
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
    if (access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return std::nullopt;
}

StagedOutput::StagedOutput(const std::string& destination) : pack(destination) {
    // Names are filled in before the handler is installed, so it cannot read a half-copied one.
    for (std::size_t i = 0; i < StagedPack::FILES; ++i)
        copy_name(pending[i], pack.staged_paths()[i]);
    struct sigaction on_signal {};
    on_signal.sa_handler = remove_pending_and_die;
    sigemptyset(&on_signal.sa_mask);
    sigaction(SIGINT, &on_signal, &old_int);
    sigaction(SIGTERM, &on_signal, &old_term);
}

StagedOutput::~StagedOutput() {
    {
        const SignalsHeld held;
        // An emptied name is one the handler skips.
        for (auto& name : pending) name[0] = '\0';
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

std::optional<std::string> StagedOutput::commit() {
    const SignalsHeld held;  // the file and its companions change together
    return pack.commit();
}

}  // namespace vorn::cli
