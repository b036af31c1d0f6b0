# GDAL::GDAL from the static prefix that scripts/wheel.sh builds (GDAL with
# PROJ, SQLite, libcurl, OpenSSL, zstd and zlib beside it, all archives), for
# a libvorn that carries its GDAL inside: the self-contained wheel. The
# library's link hides every symbol of these archives (--exclude-libs,ALL), so
# a process may load another GDAL beside it.
set(_lib "${VORN_BUNDLED_GDAL}/lib")
# Order matters to the linker: each archive before those it needs.
set(_deps proj sqlite3 curl ssl crypto zstd z)
foreach(_name IN ITEMS gdal ${_deps})
  if(NOT EXISTS "${_lib}/lib${_name}.a")
    message(FATAL_ERROR "VORN_BUNDLED_GDAL: ${_lib}/lib${_name}.a is missing (made by scripts/wheel.sh)")
  endif()
endforeach()
list(TRANSFORM _deps PREPEND "${_lib}/lib")
list(TRANSFORM _deps APPEND ".a")
add_library(GDAL::GDAL STATIC IMPORTED)
set_target_properties(GDAL::GDAL PROPERTIES
  IMPORTED_LOCATION "${_lib}/libgdal.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VORN_BUNDLED_GDAL}/include"
  INTERFACE_COMPILE_DEFINITIONS VORN_BUNDLED_GDAL=1
  INTERFACE_LINK_LIBRARIES "${_deps};Threads::Threads;${CMAKE_DL_LIBS};m")
file(STRINGS "${VORN_BUNDLED_GDAL}/include/gdal_version.h" _release
     REGEX "^# *define GDAL_RELEASE_NAME")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" GDAL_VERSION "${_release}")
set(GDAL_PLUGINS_DIR "${CMAKE_INSTALL_LIBDIR}/gdalplugins")
set(VORN_GDAL_DIR "")
