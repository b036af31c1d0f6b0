#!/usr/bin/env bash
# The main job end to end: install what is missing, build, and run the demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin="$root/build/release"

echo "== a spec blob, parsed through the C interface"
"$bin/tools/vorn_spec_demo"

echo
echo "== a sample raster packed into a conforming file, indexed, described"
vorn="$bin/tools/vorn"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
icon=/usr/share/gdal/gdalicon.png  # shipped with Debian's gdal-data
if [ -r "$icon" ]; then
  gdal_translate -q -of GTiff -outsize 4000% 4000% -r bilinear "$icon" "$work/sample.tif"
else
  gdal_create -q -of GTiff -outsize 1280 1280 -bands 3 -ot UInt16 -burn 7 -burn 300 -burn 9000 \
    "$work/sample.tif"
fi
"$vorn" pack -q "$work/sample.tif" "$work/sample.vorn.tif" --tile-size 256 >"$work/pack.b64"
"$vorn" index "$work/sample.vorn.tif" >"$work/index.b64"
"$vorn" index --raw "$work/sample.vorn.tif" >"$work/index.blob"
cmp -s "$work/pack.b64" "$work/index.b64" && cmp -s "$work/sample.vorn.tif.vornspec" "$work/index.blob" ||
  { echo "the writer's and the indexer's blobs differ" >&2; exit 1; }
echo "pack and index give the same spec blob ($(wc -c <"$work/index.blob") bytes)"
"$vorn" info "$work/sample.vorn.tif"

echo
echo "== windows read back into NumPy files: shape, per-band min, max, mean, time"
"$vorn" read "$work/sample.vorn.tif" --spec "$work/index.blob" --window 128,768,64,1024 \
  --threads 1 -o "$work/window.npy"
"$vorn" read "$work/sample.vorn.tif" --spec "$work/index.blob" --window 128,768,64,1024 \
  --bands 3,1 --layout "y x b" --threads 2 -o "$work/window_yxb.npy"
"$vorn" read --stack "$work/sample.vorn.tif" "$work/sample.vorn.tif" --select 1,2 --bands 2 \
  --threads 2 -o "$work/stack.npy"

echo
echo "== the sample read by GDAL's own programs through the VORN plug-in"
export GDAL_DRIVER_PATH="$bin/gdalplugins"
gdalinfo --formats | grep VORN
oo=(-if VORN -oo "VORN_HEADER=$(cat "$work/index.b64")")
gdalinfo "${oo[@]}" "$work/sample.vorn.tif" | grep -E '^(Driver|Size is|Band)'
# Raw band-sequential pixels (ENVI) of GDAL's output through the plug-in and
# of GDAL's output from the source, compared byte for byte.
same_pixels() {  # label, gdal_translate options...
  local label="$1"; shift
  gdal_translate -q -of ENVI -co INTERLEAVE=BSQ "$@" "${oo[@]}" "$work/sample.vorn.tif" "$work/via_vorn.raw"
  gdal_translate -q -of ENVI -co INTERLEAVE=BSQ "$@" "$work/sample.tif" "$work/via_source.raw"
  cmp -s "$work/via_vorn.raw" "$work/via_source.raw" ||
    { echo "$label: pixels through VORN differ from the source" >&2; exit 1; }
  echo "$label: $(wc -c <"$work/via_vorn.raw") bytes of pixels, identical to the source's"
}
same_pixels "gdal_translate"
same_pixels "gdal_translate -outsize 37% 37%" -outsize 37% 37%
same_pixels "gdal_translate -ot Float64 -srcwin 100 200 300 250" -ot Float64 -srcwin 100 200 300 250

echo
echo "== a georeferenced RGB raster with nodata: packed, opened by name, warped"
# The sample on a UTM grid with a CRS, nodata 0 and RGB bands, as a GIS user
# would bring it; vorn pack keeps all of it.
gdal_translate -q -b 1 -b 2 -b 3 -colorinterp red,green,blue -a_nodata 0 -a_srs EPSG:32633 \
  -a_ullr 300000 5012800 312800 5000000 "$work/sample.tif" "$work/geo.tif"
"$vorn" pack -q "$work/geo.tif" "$work/geo.vorn.tif" >/dev/null
gdalinfo "$work/geo.vorn.tif" |
  grep -E '^(Driver|Size is|Origin|Pixel Size)|^    ID\["EPSG"|NoData|ColorInterp' | tail -n 12
# gdalwarp to geographic coordinates from the packed file and from the source:
# pixels and georeferencing of the two results compared.
gdalwarp -q -t_srs EPSG:4326 -of ENVI "$work/geo.vorn.tif" "$work/warped_geo_vorn.raw"
gdalwarp -q -t_srs EPSG:4326 -of ENVI "$work/geo.tif" "$work/warped_geo_src.raw"
cmp -s "$work/warped_geo_vorn.raw" "$work/warped_geo_src.raw" ||
  { echo "gdalwarp: pixels from the packed file differ from the source's" >&2; exit 1; }
described() { gdalinfo "$1" | grep -vE "^Files:|^ +/|warped_geo"; }
diff <(described "$work/warped_geo_vorn.raw") <(described "$work/warped_geo_src.raw") ||
  { echo "gdalwarp: georeferencing from the packed file differs from the source's" >&2; exit 1; }
echo "gdalwarp -t_srs EPSG:4326: $(wc -c <"$work/warped_geo_vorn.raw") bytes of pixels and the" \
  "georeferencing, identical to GDAL's result from the source"
