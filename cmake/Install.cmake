# cmake --install: the library, both headers, a CMake package, vorn.pc, the
# command-line tool and the GDAL plug-in link.
include(CMakePackageConfigHelpers)

set(VORN_GDAL_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/gdalplugins" CACHE STRING
    "Where the GDAL plug-in is installed (relative to the prefix, or absolute)")

install(TARGETS vorn EXPORT vornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vorn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vorn/vorn.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn)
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
  if(NOT IS_ABSOLUTE \"\${_dir}\")
    set(_dir \"\${CMAKE_INSTALL_PREFIX}/\${_dir}\")
  endif()
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${_dir}\")
  file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vorn>\"
       \"\$ENV{DESTDIR}\${_dir}/gdal_VORN.so\" SYMBOLIC)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${_dir}/gdal_VORN.so\")
")
