# What a Python wheel carries (scikit-build-core sets SKBUILD and installs only
# the "python" component): libvorn inside the package, where the loader looks
# first, and the package's version taken from this project's version.
install(FILES $<TARGET_FILE:vorn> DESTINATION vorn RENAME libvorn.so COMPONENT python)
file(WRITE ${PROJECT_BINARY_DIR}/python/_version.py
     "# Written by the build from the project's version.\n__version__ = \"${PROJECT_VERSION}\"\n")
install(FILES ${PROJECT_BINARY_DIR}/python/_version.py DESTINATION vorn COMPONENT python)
