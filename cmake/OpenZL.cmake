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
  # The writer then compresses with the same OpenZL.
  add_library(vorn::openzl_writer INTERFACE IMPORTED)
  target_link_libraries(vorn::openzl_writer INTERFACE vorn::openzl)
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
# The wheel's toolchain (scripts/wheel_toolchain.sh) names its own compiler
# and, when it cross-compiles, the Rust target.
set(VORN_OPENZL_CC gcc CACHE STRING "C compiler that cargo builds OpenZL with")
set(VORN_CARGO_TARGET "" CACHE STRING "Rust target of OpenZL's build (empty: the host's)")
set(_cc ${VORN_OPENZL_CC})
set(_cargo_target "")
set(_release_dir release)
if(VORN_CARGO_TARGET)
  set(_cargo_target --target ${VORN_CARGO_TARGET})
  set(_release_dir ${VORN_CARGO_TARGET}/release)
endif()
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
# Builds the crate with CFLAGS into a cargo target folder of its own per
# compiler and flags, so builds with different flags never rebuild over each
# other. Sets <prefix>_ARCHIVE, <prefix>_INCLUDE and <prefix>_DIR. CRATE: the
# reader's OpenZL (deps/openzl) by default, or another folder of deps/
# whose archive is lib<its package name>.a.
function(vorn_cargo_openzl prefix cflags)
  set(_crate_dir "${_crate}")
  set(_lib vorn_openzl)
  set(_tag openzl)
  if(ARGC GREATER 2)
    set(_crate_dir "${PROJECT_SOURCE_DIR}/deps/${ARGV2}")
    string(REPLACE "-" "_" _lib "vorn_${ARGV2}")
    set(_tag "${ARGV2}")
  endif()
  string(SHA1 _key "${_cc} ${cflags}${VORN_CARGO_TARGET}")
  string(SUBSTRING "${_key}" 0 12 _key)
  set(_dir "${VORN_CARGO_TARGET_DIR}/${_tag}-${_key}")
  message(STATUS "OpenZL flags: ${cflags} (cargo target ${_dir})")
  set(_include "${_dir}/openzl-include")
  set(_archive "${_dir}/${_release_dir}/lib${_lib}.a")
  # Built at configure time, once: the headers must exist before anything compiles.
  if(NOT EXISTS "${_archive}" OR NOT EXISTS "${_include}/openzl/openzl.h"
     OR "${_crate_dir}/Cargo.toml" IS_NEWER_THAN "${_archive}")
    message(STATUS "Building OpenZL with cargo (one time)")
    file(MAKE_DIRECTORY "${_include}")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env VORN_OPENZL_INCLUDE_OUT=${_include}
              "CFLAGS=${cflags}" CC=${_cc}
              ${CARGO} build --release --locked --quiet ${_cargo_target}
              --manifest-path ${_crate_dir}/Cargo.toml --target-dir ${_dir}
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cargo could not build OpenZL (exit ${_rc})")
    endif()
  endif()
  set(${prefix}_ARCHIVE "${_archive}" PARENT_SCOPE)
  set(${prefix}_INCLUDE "${_include}" PARENT_SCOPE)
  set(${prefix}_DIR "${_dir}" PARENT_SCOPE)
endfunction()

vorn_cargo_openzl(_base "${_cflags}")
add_library(vorn::openzl STATIC IMPORTED GLOBAL)
set_target_properties(vorn::openzl PROPERTIES
  IMPORTED_LOCATION "${_base_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${_base_INCLUDE}")
# The archive carries Rust's runtime, which needs these at link time.
target_link_libraries(vorn::openzl INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)

# Renames every global symbol of ARCHIVE (OpenZL, zstd, lz4 and Rust's
# runtime alike) with PREFIX, so that the archive links beside another
# OpenZL, and writes vorn_openzl_<TAG>_names.h, which maps OpenZL's names to
# the prefixed ones for the sources that call that build. Sets OUT_ARCHIVE
# to the renamed archive and OUT_NAMES to the header's folder.
function(vorn_prefix_openzl archive dir prefix tag out_archive out_names)
  set(_renamed "${dir}/libvorn_openzl_${tag}.a")
  set(_names_dir "${dir}/${tag}-names")
  if(NOT EXISTS "${_renamed}" OR "${archive}" IS_NEWER_THAN "${_renamed}"
     OR "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" IS_NEWER_THAN "${_renamed}")
    execute_process(COMMAND ${CMAKE_NM} --defined-only --extern-only --format=posix "${archive}"
                    OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "nm could not list ${archive}")
    endif()
    string(REGEX MATCHALL "[^\n]+" _lines "${_nm}")
    set(_pairs "")
    set(_defines "// Generated by cmake/OpenZL.cmake: OpenZL's names in its ${tag} build.\n#pragma once\n")
    foreach(_line IN LISTS _lines)
      # "name type [value size]"; member headers ("archive[member]:") have no type.
      # In an AddressSanitizer build, the flag that has a binary's globals
      # registered once keeps its name: renamed, every global would be
      # registered twice (and reported as an ODR violation).
      set(_sym "")
      if(_line MATCHES "^([^ ]+) [A-Za-z] ")
        set(_sym "${CMAKE_MATCH_1}")
      endif()
      if(_sym AND NOT _sym MATCHES "^_+asan_globals_registered$")
        string(APPEND _pairs "${_sym} ${prefix}${_sym}\n")
        if(_sym MATCHES "^ZL_[A-Za-z0-9_]+$")
          string(APPEND _defines "#define ${_sym} ${prefix}${_sym}\n")
        endif()
      endif()
    endforeach()
    file(WRITE "${dir}/${tag}-symbols.txt" "${_pairs}")
    file(MAKE_DIRECTORY "${_names_dir}")
    file(WRITE "${_names_dir}/vorn_openzl_${tag}_names.h" "${_defines}")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${dir}/${tag}-symbols.txt
                            "${archive}" "${_renamed}.tmp"
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "objcopy could not rename the ${tag} OpenZL's symbols")
    endif()
    file(RENAME "${_renamed}.tmp" "${_renamed}")
  endif()
  set(${out_archive} "${_renamed}" PARENT_SCOPE)
  set(${out_names} "${_names_dir}" PARENT_SCOPE)
endfunction()

# The writer's OpenZL: a newer release (deps/openzl-writer) whose frames, at
# the format version the reader reports, its OpenZL decodes. Renamed with the
# prefix vorn_writer_ so it links beside the reader's; src/write/tile_codec.cpp
# alone includes its headers, after the generated names header.
option(VORN_OPENZL_WRITER_OWN "The writer compresses with deps/openzl-writer's OpenZL (OFF: the reader's, to compare)" ON)
if(NOT VORN_OPENZL_WRITER_OWN)
  add_library(vorn::openzl_writer INTERFACE IMPORTED)
  target_link_libraries(vorn::openzl_writer INTERFACE vorn::openzl)
else()
  vorn_cargo_openzl(_writer "${_cflags}" openzl-writer)
  vorn_prefix_openzl("${_writer_ARCHIVE}" "${_writer_DIR}" vorn_writer_ writer _writer_renamed
                     _writer_names_dir)
  add_library(vorn::openzl_writer STATIC IMPORTED GLOBAL)
  set_target_properties(vorn::openzl_writer PROPERTIES
    IMPORTED_LOCATION "${_writer_renamed}"
    INTERFACE_INCLUDE_DIRECTORIES "${_writer_names_dir};${_writer_INCLUDE}"
    INTERFACE_COMPILE_DEFINITIONS VORN_OPENZL_WRITER=1)
  target_link_libraries(vorn::openzl_writer INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)
endif()

# A second OpenZL for x86-64-v3 CPUs (AVX2, BMI2, ...), where its delta and
# other decoders take their vector paths; the reader picks it at load time.
# Every global symbol of that build gets the prefix vorn_v3_, so the two
# builds link side by side; a generated header maps OpenZL's names to the
# prefixed ones for the one source that calls it. Checked builds
# (sanitizers, fuzzers) keep one OpenZL.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT VORN_OPENZL_NATIVE
   AND NOT VORN_SANITIZE AND NOT VORN_BUILD_FUZZERS)
  set(_dispatch_default ON)
else()
  set(_dispatch_default OFF)
endif()
option(VORN_OPENZL_DISPATCH "Also build OpenZL for x86-64-v3 and decode with it on CPUs that have it"
       ${_dispatch_default})
if(NOT VORN_OPENZL_DISPATCH)
  return()
endif()
vorn_cargo_openzl(_v3 "${_cflags} -march=x86-64-v3")
vorn_prefix_openzl("${_v3_ARCHIVE}" "${_v3_DIR}" vorn_v3_ v3 _v3_renamed _v3_names_dir)
add_library(vorn::openzl_v3 STATIC IMPORTED GLOBAL)
set_target_properties(vorn::openzl_v3 PROPERTIES
  IMPORTED_LOCATION "${_v3_renamed}"
  INTERFACE_INCLUDE_DIRECTORIES "${_v3_names_dir}"
  INTERFACE_COMPILE_DEFINITIONS VORN_OPENZL_DISPATCH=1)
target_link_libraries(vorn::openzl_v3 INTERFACE vorn::openzl)
