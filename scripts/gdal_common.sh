# gdal_common.sh, sourced by gdal_build.sh and wheel.sh: what their two GDAL
# 3.12.1 builds share. The source comes from the crate registry (gdal-src,
# pinned in deps/gdal; cargo fetches it, nothing of GDAL is kept here).

# GDAL's core with only the GTiff family of its optional parts (internal
# libtiff and libgeotiff); MEM and VRT, which GDAL always builds.
gdal_minimal_options=(
  -DBUILD_TESTING=OFF
  -DBUILD_PYTHON_BINDINGS=OFF
  -DBUILD_JAVA_BINDINGS=OFF
  -DBUILD_CSHARP_BINDINGS=OFF
  -DGDAL_BUILD_OPTIONAL_DRIVERS=OFF
  -DOGR_BUILD_OPTIONAL_DRIVERS=OFF
  -DGDAL_USE_EXTERNAL_LIBS=OFF
  -DGDAL_USE_TIFF_INTERNAL=ON
  -DGDAL_USE_GEOTIFF_INTERNAL=ON
)

# Prints the folder of GDAL's source tree; cargo's progress goes to stderr.
gdal_source_dir() {
  local crate="$root/deps/gdal"
  cargo fetch --locked --manifest-path "$crate/Cargo.toml" >&2
  local dir
  dir=$(cargo metadata --locked --format-version 1 --manifest-path "$crate/Cargo.toml" |
    python3 -c 'import json, os, sys
meta = json.load(sys.stdin)
print(next(os.path.dirname(p["manifest_path"]) for p in meta["packages"] if p["name"] == "gdal-src"))')
  echo "$dir/source"
}
