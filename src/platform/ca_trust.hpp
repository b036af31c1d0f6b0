// Which CA certificates a libvorn carrying its own libcurl and OpenSSL (the
// self-contained wheel) trusts for HTTPS. That OpenSSL knows no system's
// store, and the environment it reads is shared with every package in the
// process: importing rasterio or pyogrio puts certifi's bundle into
// GDAL_CURL_CA_BUNDLE, which GDAL reads before anything the user named. The
// choice, first that applies:
//   1. a bundle the user named, in GDAL's order: GDAL_CURL_CA_BUNDLE,
//      CURL_CA_BUNDLE, SSL_CERT_FILE; a value naming certifi's own bundle
//      (certifi/cacert.pem) counts as a package's default, not a choice;
//   2. a folder the user named, SSL_CERT_DIR (OpenSSL's hashed folder), with
//      the system's bundle beside it, as OpenSSL reads the two;
//   3. the system's bundle (where Debian, RHEL, openSUSE, Alpine keep it);
//   4. the package's certifi bundle of step 1, when the system has none.
// Pure: the environment and the file system come in as functions, so the
// order is tested without either.
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform {

struct CaTrust {
    std::string bundle;  // a PEM file for libcurl's CAINFO, or empty
    std::string folder;  // a hashed folder for CAPATH, or empty
    std::string source;  // what named it: "SSL_CERT_FILE", ..., "the system store"
};

using EnvLookup = const char* (*)(const char* name);
using Readable = bool (*)(const char* path);

CaTrust choose_ca_trust(EnvLookup env, Readable readable);

// "CA certificates: PATH (from SOURCE)" for a TLS failure's message, or
// "CA certificates: none found" when nothing applied.
std::string describe_ca_trust(const CaTrust& trust);

// True for libcurl's and OpenSSL's texts of a failed TLS handshake or
// certificate check ("SSL certificate problem: ...", "SSL connect error").
bool is_tls_failure(std::string_view message);

}  // namespace vorn::platform
