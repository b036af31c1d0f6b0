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
# The environment may name a shared target folder, so a build that starts from
# scratch (a pip build, another checkout) reuses an OpenZL cargo already built.
if(DEFINED ENV{VORN_CARGO_TARGET_DIR} AND NOT "$ENV{VORN_CARGO_TARGET_DIR}" STREQUAL "")
  set(_default_target_dir "$ENV{VORN_CARGO_TARGET_DIR}")
else()
  set(_default_target_dir "${PROJECT_SOURCE_DIR}/.cargo-target")
endif()
set(VORN_CARGO_TARGET_DIR "${_default_target_dir}" CACHE PATH "cargo's target folder for OpenZL")
option(VORN_OPENZL_NATIVE "Build OpenZL for this machine's CPU (-march=native); the result may not run elsewhere" OFF)
set(_crate "${PROJECT_SOURCE_DIR}/deps/openzl")
set(_cc gcc)
if(VORN_BUILD_FUZZERS)
  # The decoder is where hostile tile bytes go: fuzzers see its coverage and
  # AddressSanitizer checks its memory; its assertions count as findings.
  set(_cc ${CMAKE_C_COMPILER})
  set(_cflags "-O2 -g -fsanitize=address,fuzzer-no-link")
elseif(VORN_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Checked builds keep OpenZL's internal assertions: one firing is a finding.
  set(_cflags "-O2 -g")
else()
  # Without NDEBUG OpenZL keeps its assertions and debug logging live, which
  # costs decode time and lets some inputs abort the process.
  set(_cflags "-O3 -DNDEBUG")
endif()
if(VORN_OPENZL_NATIVE)
  string(APPEND _cflags " -march=native")
endif()
# One cargo target folder per compiler and flags, so builds with different
# flags never rebuild over each other.
string(SHA1 _flags_key "${_cc} ${_cflags}")
string(SUBSTRING "${_flags_key}" 0 12 _flags_key)
set(_target_dir "${VORN_CARGO_TARGET_DIR}/openzl-${_flags_key}")
message(STATUS "OpenZL flags: ${_cflags} (cargo target ${_target_dir})")
set(_include "${_target_dir}/openzl-include")
set(_archive "${_target_dir}/release/libvorn_openzl.a")

# Built at configure time, once: the headers must exist before anything compiles.
if(NOT EXISTS "${_archive}" OR NOT EXISTS "${_include}/openzl/openzl.h"
   OR "${_crate}/Cargo.toml" IS_NEWER_THAN "${_archive}")
  message(STATUS "Building OpenZL with cargo (one time)")
  file(MAKE_DIRECTORY "${_include}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env VORN_OPENZL_INCLUDE_OUT=${_include}
            "CFLAGS=${_cflags}" CC=${_cc}
            ${CARGO} build --release --locked --quiet
            --manifest-path ${_crate}/Cargo.toml --target-dir ${_target_dir}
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
