#include "platform/ca_trust.hpp"

#include <string_view>

namespace vorn::platform {
namespace {

// Where Linux systems keep their CA bundle (Debian and Ubuntu, Fedora and
// RHEL, openSUSE, Alpine).
constexpr const char* SYSTEM_BUNDLES[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// In GDAL's order of looking.
constexpr const char* BUNDLE_OPTIONS[] = {"GDAL_CURL_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"};

// certifi's bundle, as rasterio and pyogrio set it on import: .../certifi/cacert.pem.
bool is_certifi_bundle(std::string_view path) {
    constexpr std::string_view tail = "/certifi/cacert.pem";
    return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
}

const char* named(EnvLookup env, const char* name) {
    const char* value = env(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

CaTrust choose_ca_trust(EnvLookup env, Readable readable) {
    CaTrust package_default;
    for (const char* option : BUNDLE_OPTIONS) {
        const char* value = named(env, option);
        if (value == nullptr) continue;
        if (!is_certifi_bundle(value)) return {value, {}, option};
        if (package_default.bundle.empty()) package_default = {value, {}, option};
    }
    CaTrust system;
    for (const char* bundle : SYSTEM_BUNDLES) {
        if (readable(bundle)) {
            system = {bundle, {}, "the system store"};
            break;
        }
    }
    if (const char* folder = named(env, "SSL_CERT_DIR")) {
        // The user's folder, with the system's bundle (or the package's when
        // the system has none) as OpenSSL's default file beside it.
        const CaTrust& file = system.bundle.empty() ? package_default : system;
        return {file.bundle, folder, "SSL_CERT_DIR"};
    }
    if (!system.bundle.empty()) return system;
    return package_default;
}

std::string describe_ca_trust(const CaTrust& trust) {
    if (trust.bundle.empty() && trust.folder.empty()) return "CA certificates: none found";
    std::string text = "CA certificates: ";
    if (!trust.folder.empty()) {
        text += trust.folder;
        if (!trust.bundle.empty()) text += " and " + trust.bundle;
    } else {
        text += trust.bundle;
    }
    return text + " (from " + trust.source + ")";
}

bool is_tls_failure(std::string_view message) {
    for (std::string_view mark : {"SSL", "TLS", "certificate"}) {
        if (message.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace vorn::platform
