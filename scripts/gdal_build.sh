#!/usr/bin/env bash
# gdal_build.sh: builds GDAL 3.12.1 (shared library and its programs) once and
# prints its install prefix. The source comes from the crate registry through
# deps/gdal (cargo fetches it; nothing of GDAL is kept in this repository).
# The prefix lives outside the clone, keyed by version and options, and is
# reused when present: ~/.cache/vorn/gdal-3.12.1-<hash>/.
# Everything but the prefix goes to stderr, so callers can write
#   prefix=$(scripts/gdal_build.sh)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export PATH="$HOME/.cargo/bin:$PATH"
# shellcheck source=gdal_common.sh
source "$root/scripts/gdal_common.sh"
version=3.12.1

# Only what vorn's tests use (gdal_common.sh), with Debian's zlib, zstd and PROJ.
options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DBUILD_APPS=ON
  "${gdal_minimal_options[@]}"
  -DGDAL_USE_ZLIB=ON
  -DGDAL_USE_ZSTD=ON
  -DGDAL_USE_CURL=ON
  -DCMAKE_INSTALL_LIBDIR=lib
)
key=$(printf '%s\n' "$version" "${options[@]}" | sha256sum | cut -c1-12)
prefix="${VORN_GDAL_CACHE:-$HOME/.cache/vorn}/gdal-$version-$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# One build at a time per prefix; whoever waited finds it done.
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

echo "Building GDAL $version into $prefix (one time)" >&2
source_dir=$(gdal_source_dir)

build_dir="$prefix.build"
rm -rf "$build_dir" "$prefix"
cmake -S "$source_dir" -B "$build_dir" -G Ninja "${options[@]}" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_RPATH="$prefix/lib" >"$prefix.log" 2>&1 ||
  { tail -n 40 "$prefix.log" >&2; exit 1; }
cmake --build "$build_dir" -j "$(nproc)" >>"$prefix.log" 2>&1 ||
  { tail -n 40 "$prefix.log" >&2; exit 1; }
cmake --install "$build_dir" >>"$prefix.log" 2>&1 ||
  { tail -n 40 "$prefix.log" >&2; exit 1; }
rm -rf "$build_dir"
touch "$prefix/.complete"
echo "$prefix"
