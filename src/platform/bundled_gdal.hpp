// What a libvorn that carries its own GDAL (the self-contained wheel) sets in
// that GDAL before its first use: where PROJ looks for its database and which
// CA certificates libcurl trusts (platform/ca_trust.hpp), the latter again on
// every call. A libvorn on a system GDAL leaves GDAL as the process configured
// it.
#pragma once

#include <string>

namespace vorn::platform {

#if VORN_BUNDLED_GDAL
void prepare_bundled_gdal() noexcept;
// What the last prepare_bundled_gdal() handed libcurl, for a TLS failure's
// message: "CA certificates: PATH (from SOURCE)".
std::string bundled_ca_trust();
// message, and when it tells of a failed TLS handshake or certificate check,
// "; " and the CA certificates tried: for the texts of network failures.
std::string with_ca_trust(std::string message);
#else
inline void prepare_bundled_gdal() noexcept {}
// A system GDAL's libcurl trusts what that GDAL was configured with.
inline std::string bundled_ca_trust() { return {}; }
inline std::string with_ca_trust(std::string message) { return message; }
#endif

}  // namespace vorn::platform
