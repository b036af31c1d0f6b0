// What a libvorn that carries its own GDAL (the self-contained wheel) sets in
// that GDAL before its first use: where PROJ looks for its database and which
// CA certificates libcurl trusts. A libvorn on a system GDAL leaves GDAL as the
// process configured it.
#pragma once

namespace vorn::platform {

#if VORN_BUNDLED_GDAL
void prepare_bundled_gdal() noexcept;
#else
inline void prepare_bundled_gdal() noexcept {}
#endif

}  // namespace vorn::platform
