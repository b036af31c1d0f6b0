#include "write/stale_staging.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {

namespace {

// A process's start in seconds since the epoch, from /proc (its start in
// clock ticks after boot, and the boot time); -1 where /proc cannot say.
long long process_start(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields after the name start at the state (3rd); the start time is the 22nd.
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return -1;
    std::ifstream boot("/proc/stat");
    for (std::string line; std::getline(boot, line);)
        if (line.rfind("btime ", 0) == 0) {
            const long hz = sysconf(_SC_CLK_TCK);
            return std::stoll(line.substr(6)) + static_cast<long long>(ticks / (hz > 0 ? hz : 100));
        }
    return -1;
}

}  // namespace

std::string staging_name_for(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + base + "." + std::to_string(getpid()) + ".tmp";
}

bool is_staging_name(std::string_view name, std::string_view base, std::string_view suffix,
                     long& pid) {
    if (name.size() < 1 + base.size() + suffix.size() + 6 || name[0] != '.') return false;
    name.remove_prefix(1);
    if (!name.starts_with(base)) return false;
    name.remove_prefix(base.size());
    if (!name.starts_with(suffix)) return false;
    name.remove_prefix(suffix.size());
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
    const std::string_view digits = name.substr(1, name.size() - 5);
    if (digits.empty() || digits.size() > 9) return false;
    long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pid = value;
    return value > 0;
}

bool staging_owner_alive(long pid, long long modified) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // Alive (or not ours to signal): the owner only if it started before the
    // file was last written; a second of slack for the clocks' rounding.
    const long long started = process_start(pid);
    return started < 0 || started <= modified + 1;
}

std::size_t remove_stale_staging(const std::string& destination,
                                 std::span<const char* const> suffixes) {
    const auto slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : destination.substr(0, slash);
    const std::string base = slash == std::string::npos ? destination : destination.substr(slash + 1);
    DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
    if (dir == nullptr) return 0;
    std::size_t removed = 0;
    const long self = static_cast<long>(getpid());
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        long pid = 0;
        // ".stage": the pixels the driver's Create stages.
        bool staged = is_staging_name(name, base, "", pid) || is_staging_name(name, base, ".stage", pid);
        for (const char* suffix : suffixes)
            staged = staged || is_staging_name(name, base, suffix, pid);
        if (!staged || pid == self) continue;
        const std::string path = (folder.empty() ? "" : folder) + "/" + std::string(name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (staging_owner_alive(pid, static_cast<long long>(st.st_mtime))) continue;
        if (unlink(path.c_str()) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

}  // namespace vorn
