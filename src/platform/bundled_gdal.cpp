#include "platform/bundled_gdal.hpp"

#if VORN_BUNDLED_GDAL

#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace vorn::platform {
namespace {

// Where Linux systems keep their CA bundle (Debian and Ubuntu, Fedora and
// RHEL, openSUSE, Alpine): the static OpenSSL inside knows none of them.
constexpr const char* CA_BUNDLES[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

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
    // The caller's own choice, in GDAL's order of looking, wins.
    for (const char* option : {"GDAL_CURL_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        if (CPLGetConfigOption(option, nullptr) != nullptr) return;
    }
    for (const char* bundle : CA_BUNDLES) {
        if (access(bundle, R_OK) == 0) {
            CPLSetConfigOption("GDAL_CURL_CA_BUNDLE", bundle);
            return;
        }
    }
}

}  // namespace

void prepare_bundled_gdal() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, prepare);
    } catch (...) {
        // Without them GDAL keeps its defaults; reads of local files still work.
    }
}

}  // namespace vorn::platform

#endif
