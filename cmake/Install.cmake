# cmake --install: the library, both headers, a CMake package, vorn.pc, the
# command-line tool and the GDAL plug-in link.
include(CMakePackageConfigHelpers)

set(VORN_GDAL_PLUGIN_DIR "" CACHE STRING
    "Where the GDAL plug-in is installed (relative to the prefix, or absolute); empty: \
GDAL's own plug-in folder when installing into GDAL's prefix, else <libdir>/gdalplugins")

# GDAL's own plug-in folder: the one its package names, else gdalplugins beside
# libgdal (where GDAL looks when GDAL_DRIVER_PATH is not set).
if(DEFINED GDAL_PLUGINS_DIR)
  set(_vorn_gdal_plugins "${GDAL_PLUGINS_DIR}")
else()
  get_target_property(_vorn_gdal_lib GDAL::GDAL LOCATION)
  get_filename_component(_vorn_gdal_lib "${_vorn_gdal_lib}" REALPATH)
  get_filename_component(_vorn_gdal_libdir "${_vorn_gdal_lib}" DIRECTORY)
  set(_vorn_gdal_plugins "${_vorn_gdal_libdir}/gdalplugins")
endif()

install(TARGETS vorn EXPORT vornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vorn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vorn/vorn.hpp include/vorn/engine.hpp include/vorn/driver.hpp
  src/compat/gdal_compat.hpp ${PROJECT_BINARY_DIR}/include/vorn/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn)
if(TARGET vorn_cli)
  install(TARGETS vorn_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
configure_package_config_file(cmake/vornConfig.cmake.in
  ${CMAKE_BINARY_DIR}/vornConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vornConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vornConfig.cmake ${CMAKE_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)

configure_file(cmake/vorn.pc.in ${CMAKE_BINARY_DIR}/vorn.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vorn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The plug-in is the same library under the name GDAL's loader looks for.
install(CODE "
  set(_dir \"${VORN_GDAL_PLUGIN_DIR}\")
  if(_dir STREQUAL \"\")
    # Installing into GDAL's own prefix: GDAL's plug-in folder; elsewhere a
    # private one (point GDAL_DRIVER_PATH at it).
    string(REGEX REPLACE \"/+$\" \"\" _prefix \"\${CMAKE_INSTALL_PREFIX}\")
    string(FIND \"${_vorn_gdal_plugins}\" \"\${_prefix}/\" _at)
    if(_at EQUAL 0)
      set(_dir \"${_vorn_gdal_plugins}\")
    else()
      set(_dir \"${CMAKE_INSTALL_LIBDIR}/gdalplugins\")
    endif()
  endif()
  if(NOT IS_ABSOLUTE \"\${_dir}\")
    set(_dir \"\${CMAKE_INSTALL_PREFIX}/\${_dir}\")
  endif()
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${_dir}\")
  file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vorn>\"
       \"\$ENV{DESTDIR}\${_dir}/gdal_VORN.so\" SYMBOLIC)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${_dir}/gdal_VORN.so\")
")
