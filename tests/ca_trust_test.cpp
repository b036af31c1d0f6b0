// The CA certificates a self-contained libvorn trusts: the user's bundle or
// folder, whatever a package put into the environment before (certifi's
// bundle, as rasterio and pyogrio do on import), else the system's store.
#include "platform/ca_trust.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <string>

namespace {

using vorn::platform::CaTrust;

// The stubs below are plain functions with no captures, so a case reaches them only through these
// two globals. The loop in the first test overwrites both before it calls choose_ca_trust; setting
// just one would let a case see the files or variables of the case before it.
std::map<std::string, std::string> env_values;
// readable() looks only at whether the key is present, never at the bool, so a case makes a file
// absent by leaving it out.
std::map<std::string, bool> files;

// Like getenv, this tells an unset variable (null) from one set to nothing (a pointer to an empty
// string), which the case with an empty SSL_CERT_FILE depends on. The pointer leads into
// env_values and lasts until the next case replaces the map.
const char* env(const char* name) {
    const auto it = env_values.find(name);
    return it == env_values.end() ? nullptr : it->second.c_str();
}
bool readable(const char* path) { return files.count(path) != 0; }

// The same variable with another value is treated differently: GDAL_CURL_CA_BUNDLE holding
// /ca/gdal.pem wins over everything, holding this path it yields even to the system store.
constexpr const char* CERTIFI = "/venv/lib/python3.11/site-packages/certifi/cacert.pem";
constexpr const char* DEBIAN = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* RHEL = "/etc/pki/tls/certs/ca-bundle.crt";

// The braces of `expected` are bundle, folder and source in that order, where source is the
// deciding variable's name, "the system store", or empty when nothing was found.
struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, bool> files;
    CaTrust expected;
};

}  // namespace

// The bundles under /ca are deliberately absent from `files`, so a bundle named by the user is
// expected back even though readable() denies it. Only SSL_CERT_DIR yields two places: the folder,
// and the system's bundle beside it.
TEST(CaTrust, TheUsersChoiceWinsOverAPackagesDefaultThenTheSystemStore) {
    const Case cases[] = {
        {"nothing named: the system's bundle", {}, {{DEBIAN, true}}, {DEBIAN, "", "the system store"}},
        {"the first system bundle that exists", {}, {{RHEL, true}}, {RHEL, "", "the system store"}},
        {"nothing anywhere", {}, {}, {"", "", ""}},
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", "/ca/private.pem"}}, {{DEBIAN, true}},
         {"/ca/private.pem", "", "SSL_CERT_FILE"}},
        {"SSL_CERT_FILE after rasterio's import put certifi in GDAL_CURL_CA_BUNDLE",
         {{"SSL_CERT_FILE", "/ca/private.pem"}, {"GDAL_CURL_CA_BUNDLE", CERTIFI}}, {{DEBIAN, true}},
         {"/ca/private.pem", "", "SSL_CERT_FILE"}},
        {"CURL_CA_BUNDLE after certifi, before SSL_CERT_FILE",
         {{"GDAL_CURL_CA_BUNDLE", CERTIFI}, {"CURL_CA_BUNDLE", "/ca/curl.pem"}, {"SSL_CERT_FILE", "/ca/ssl.pem"}},
         {}, {"/ca/curl.pem", "", "CURL_CA_BUNDLE"}},
        {"GDAL_CURL_CA_BUNDLE named by the user comes first, as in GDAL",
         {{"GDAL_CURL_CA_BUNDLE", "/ca/gdal.pem"}, {"SSL_CERT_FILE", "/ca/ssl.pem"}}, {{DEBIAN, true}},
         {"/ca/gdal.pem", "", "GDAL_CURL_CA_BUNDLE"}},
        {"certifi alone gives way to the system store", {{"GDAL_CURL_CA_BUNDLE", CERTIFI}}, {{DEBIAN, true}},
         {DEBIAN, "", "the system store"}},
        {"certifi alone where the system has no store", {{"GDAL_CURL_CA_BUNDLE", CERTIFI}}, {},
         {CERTIFI, "", "GDAL_CURL_CA_BUNDLE"}},
        {"an empty value names nothing", {{"SSL_CERT_FILE", ""}}, {{DEBIAN, true}},
         {DEBIAN, "", "the system store"}},
        {"SSL_CERT_DIR with the system's bundle beside it, certifi set aside",
         {{"SSL_CERT_DIR", "/ca/hashed"}, {"GDAL_CURL_CA_BUNDLE", CERTIFI}}, {{DEBIAN, true}},
         {DEBIAN, "/ca/hashed", "SSL_CERT_DIR"}},
        {"a named bundle before SSL_CERT_DIR",
         {{"SSL_CERT_DIR", "/ca/hashed"}, {"SSL_CERT_FILE", "/ca/ssl.pem"}}, {{DEBIAN, true}},
         {"/ca/ssl.pem", "", "SSL_CERT_FILE"}},
    };
    for (const Case& c : cases) {
        env_values = c.env;
        files = c.files;
        const CaTrust got = vorn::platform::choose_ca_trust(&env, &readable);
        EXPECT_EQ(got.bundle, c.expected.bundle) << c.name;
        EXPECT_EQ(got.folder, c.expected.folder) << c.name;
        EXPECT_EQ(got.source, c.expected.source) << c.name;
    }
}

// With both places set the folder is printed before the bundle, the reverse of the order in the
// braces.
TEST(CaTrust, DescriptionNamesWhatWasTried) {
    using vorn::platform::describe_ca_trust;
    EXPECT_EQ(describe_ca_trust({"/ca/private.pem", "", "SSL_CERT_FILE"}),
              "CA certificates: /ca/private.pem (from SSL_CERT_FILE)");
    EXPECT_EQ(describe_ca_trust({DEBIAN, "/ca/hashed", "SSL_CERT_DIR"}),
              std::string("CA certificates: /ca/hashed and ") + DEBIAN + " (from SSL_CERT_DIR)");
    EXPECT_EQ(describe_ca_trust({}), "CA certificates: none found");
}

// Every curl message here starts with "CURL error:", so that prefix cannot decide. "Connection
// reset by peer" counts as TLS because it happened in SSL_connect, while a refused connection does
// not.
TEST(CaTrust, TlsFailuresAreToldFromOtherNetworkFailures) {
    using vorn::platform::is_tls_failure;
    const std::pair<const char*, bool> cases[] = {
        {"CURL error: SSL certificate problem: unable to get local issuer certificate", true},
        {"CURL error: SSL connect error", true},
        {"CURL error: OpenSSL SSL_connect: Connection reset by peer", true},
        {"HTTP response code: 404", false},
        {"CURL error: Failed to connect to 127.0.0.1 port 1: Connection refused", false},
        {"CURL error: Operation timed out after 1000 milliseconds", false},
    };
    for (const auto& [message, tls] : cases) EXPECT_EQ(is_tls_failure(message), tls) << message;
}
