#include "platform/bundled_gdal.hpp"

#if VORN_BUNDLED_GDAL

#include "platform/ca_trust.hpp"

#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace vorn::platform {
namespace {

void prepare() {
    // PROJ's database is compiled into PROJ, which reads it when no proj.db
    // lies on its search path: the path is this library's folder, which has
    // none, so PROJ_DATA or a PROJ_DATA of another PROJ in the process never
    // hands it a database of another version.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&prepare_bundled_gdal), &info) != 0 && info.dli_fname != nullptr) {
        std::string dir = info.dli_fname;
        dir.erase(dir.find_last_of('/') + 1);
        const char* const paths[] = {dir.c_str(), nullptr};
        OSRSetPROJSearchPaths(paths);
    }
}

const char* environment(const char* name) { return std::getenv(name); }
bool readable(const char* path) { return access(path, R_OK) == 0; }

std::mutex trust_mutex;
CaTrust trust_applied;  // guarded by trust_mutex

// The CA choice (platform/ca_trust.hpp) made again on every entry, as the
// environment may have changed since (a user setting SSL_CERT_FILE, a
// package imported since), and handed to GDAL as its own options only when
// it differs: set as options they come before anything in the environment.
void apply_ca_trust() {
    CaTrust trust = choose_ca_trust(&environment, &readable);
    const std::lock_guard lock(trust_mutex);
    if (trust.bundle == trust_applied.bundle && trust.folder == trust_applied.folder) return;
    CPLSetConfigOption("GDAL_CURL_CA_BUNDLE", trust.bundle.empty() ? nullptr : trust.bundle.c_str());
    CPLSetConfigOption("GDAL_HTTP_CAPATH", trust.folder.empty() ? nullptr : trust.folder.c_str());
    trust_applied = std::move(trust);
}

}  // namespace

void prepare_bundled_gdal() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, prepare);
        apply_ca_trust();
    } catch (...) {
        // Without them GDAL keeps its defaults; reads of local files still work.
    }
}

std::string bundled_ca_trust() {
    const std::lock_guard lock(trust_mutex);
    return describe_ca_trust(trust_applied);
}

std::string with_ca_trust(std::string message) {
    if (is_tls_failure(message)) message += "; " + bundled_ca_trust();
    return message;
}

}  // namespace vorn::platform

#endif
