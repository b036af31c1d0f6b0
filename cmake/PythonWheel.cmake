# What a Python wheel carries (scikit-build-core sets SKBUILD and installs only
# the "python" component): libvorn inside the package, where the loader looks
# first, and the package's version taken from this project's version.
install(FILES $<TARGET_FILE:vorn> DESTINATION vorn RENAME libvorn.so COMPONENT python)
if(VORN_BUNDLED_GDAL)
  # The self-contained wheel (scripts/wheel.sh). The command line, compiled into libvorn (no GDAL is left for a program to
  # link) and run by the wheel's `vorn` script through ctypes.
  file(GLOB _cli_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/vorn/*.cpp)
  list(FILTER _cli_sources EXCLUDE REGEX "/main\\.cpp$")
  target_sources(vorn PRIVATE ${_cli_sources} ${PROJECT_SOURCE_DIR}/tools/wheel_entry.cpp)
  target_include_directories(vorn PRIVATE ${PROJECT_SOURCE_DIR}/tools/vorn)
  target_link_libraries(vorn PRIVATE vorn_tool_headers)
  file(WRITE ${PROJECT_BINARY_DIR}/python/vorn
       "#!python\nimport sys\n\nfrom vorn._cli import main\n\nsys.exit(main())\n")
  install(PROGRAMS ${PROJECT_BINARY_DIR}/python/vorn DESTINATION ${SKBUILD_SCRIPTS_DIR} COMPONENT python)
endif()
file(WRITE ${PROJECT_BINARY_DIR}/python/_version.py
     "# Written by the build from the project's version.\n__version__ = \"${PROJECT_VERSION}\"\n")
install(FILES ${PROJECT_BINARY_DIR}/python/_version.py DESTINATION vorn COMPONENT python)
