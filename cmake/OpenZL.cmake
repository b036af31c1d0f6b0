# Provides the imported target vorn::openzl: OpenZL's static library and headers.
# By default cargo builds them from the crate registry's openzl-sys (pinned in
# deps/openzl/Cargo.toml); VORN_USE_SYSTEM_OPENZL takes an installed OpenZL.
if(VORN_USE_SYSTEM_OPENZL)
  find_path(OPENZL_INCLUDE_DIR openzl/openzl.h REQUIRED)
  find_library(OPENZL_LIBRARY NAMES openzl REQUIRED)
  find_package(zstd QUIET)
  add_library(vorn::openzl INTERFACE IMPORTED)
  target_include_directories(vorn::openzl INTERFACE ${OPENZL_INCLUDE_DIR})
  target_link_libraries(vorn::openzl INTERFACE ${OPENZL_LIBRARY})
  if(TARGET zstd::libzstd_static)
    target_link_libraries(vorn::openzl INTERFACE zstd::libzstd_static)
  endif()
  return()
endif()

find_program(CARGO cargo HINTS $ENV{HOME}/.cargo/bin REQUIRED)
set(VORN_CARGO_TARGET_DIR "${PROJECT_SOURCE_DIR}/.cargo-target" CACHE PATH "cargo's target folder for OpenZL")
set(_crate "${PROJECT_SOURCE_DIR}/deps/openzl")
set(_include "${VORN_CARGO_TARGET_DIR}/openzl-include")
set(_archive "${VORN_CARGO_TARGET_DIR}/release/libvorn_openzl.a")

# Built at configure time, once: the headers must exist before anything compiles.
if(NOT EXISTS "${_archive}" OR NOT EXISTS "${_include}/openzl/openzl.h"
   OR "${_crate}/Cargo.toml" IS_NEWER_THAN "${_archive}")
  message(STATUS "Building OpenZL with cargo (one time)")
  file(MAKE_DIRECTORY "${_include}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env VORN_OPENZL_INCLUDE_OUT=${_include}
            CFLAGS=-O3 CC=gcc
            ${CARGO} build --release --locked --quiet
            --manifest-path ${_crate}/Cargo.toml --target-dir ${VORN_CARGO_TARGET_DIR}
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cargo could not build OpenZL (exit ${_rc})")
  endif()
endif()

add_library(vorn::openzl STATIC IMPORTED GLOBAL)
set_target_properties(vorn::openzl PROPERTIES
  IMPORTED_LOCATION "${_archive}"
  INTERFACE_INCLUDE_DIRECTORIES "${_include}")
# The archive carries Rust's runtime, which needs these at link time.
target_link_libraries(vorn::openzl INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)
