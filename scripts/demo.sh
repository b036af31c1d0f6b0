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
# No overviews: reduced reads below resample the full resolution, as GDAL does the source.
"$vorn" pack -q "$work/sample.tif" "$work/sample.vorn.tif" --tile-size 256 --overviews none \
  >"$work/pack.b64"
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
gdal_translate -q -b 1 -b 2 -b 3 -colorinterp red,green,blue -a_srs EPSG:32633 \
  -a_ullr 500000 4100000 525600 4074400 -a_nodata 0 -co TILED=YES "$work/sample.tif" "$work/geo.tif"
# Its overviews (it is over 1024 pixels a side) are built too, beside it.
"$vorn" pack -q "$work/geo.tif" "$work/geo.vorn.tif" --tile-size 256 --overview-resampling average >/dev/null
# No options: the plug-in knows the file by its first bytes and finds its blob beside it.
gdalinfo "$work/geo.vorn.tif" | grep -E '^(Driver|Size is|Origin|Pixel Size|Band)|NoData|PROJCRS'
# What GDAL reports of both, less the lines that name the file, its driver or its storage.
described() {
  gdalinfo -json -checksum "$1" | python3 -c 'import json, sys
d = json.load(sys.stdin)
for k in ("description", "driverShortName", "driverLongName", "files"): d.pop(k, None)
d.get("metadata", {}).pop("IMAGE_STRUCTURE", None)
for b in d["bands"]:
    b.pop("block", None)
    b.pop("overviews", None)  # the packed file has them, the source not
    b.get("mask", {}).pop("overviews", None)
print(json.dumps(d, sort_keys=True))'
}
[ "$(described "$work/geo.vorn.tif")" = "$(described "$work/geo.tif")" ] ||
  { echo "gdalinfo of the packed file differs from the source's" >&2; exit 1; }
echo "gdalinfo -json of the packed file equals the source's (georeferencing, nodata, colours, checksums)"
gdalwarp -q -overwrite -t_srs EPSG:4326 -of ENVI "$work/geo.vorn.tif" "$work/warp_vorn.raw"
gdalwarp -q -overwrite -t_srs EPSG:4326 -of ENVI "$work/geo.tif" "$work/warp_source.raw"
cmp -s "$work/warp_vorn.raw" "$work/warp_source.raw" &&
  cmp -s <(sed '/description/,/}/d' "$work/warp_vorn.hdr") <(sed '/description/,/}/d' "$work/warp_source.hdr") ||
  { echo "gdalwarp through VORN differs from gdalwarp of the source" >&2; exit 1; }
echo "gdalwarp to EPSG:4326: $(wc -c <"$work/warp_vorn.raw") bytes, identical to the warp of the source"

echo
echo "== overviews and statistics beside the packed file, as GDAL keeps them for GeoTIFF"
cp "$work/geo.tif" "$work/geo_copy.tif"
# vorn pack built geo.vorn.tif.ovr; gdaladdo (the plug-in is read-only: an
# external .ovr) would too.
gdaladdo -q -ro -r average "$work/geo_copy.tif" 2 4 8
gdalinfo "$work/geo.vorn.tif" | awk '/Overviews:/ && !seen++'
# A zoomed-out read (1/8 of each side) comes from the .ovr's third level, for
# the packed file as for GeoTIFF (averaged pixels, where a read of the full
# resolution would pick every eighth).
for f in geo.vorn.tif geo_copy.tif; do
  gdal_translate -q -of ENVI -co INTERLEAVE=BSQ -outsize 12.5% 12.5% "$work/$f" "$work/zoomed_$f.raw"
done
cmp -s "$work/zoomed_geo.vorn.tif.raw" "$work/zoomed_geo_copy.tif.raw" ||
  { echo "a zoomed-out read of the packed file differs from GTiff's" >&2; exit 1; }
echo "gdal_translate -outsize 12.5%: $(wc -c <"$work/zoomed_geo.vorn.tif.raw") bytes from the .ovr, identical to GTiff's read of its own .ovr"
gdalinfo -stats "$work/geo.vorn.tif" >/dev/null
echo "gdalinfo -stats kept the statistics in geo.vorn.tif.aux.xml: $(gdalinfo "$work/geo.vorn.tif" | awk '/Minimum=/ && !seen++')"
gdalmanage copy "$work/geo.vorn.tif" "$work/geo_moved.tif"
echo "gdalmanage copy took along: $(cd "$work" && ls geo_moved.tif* | tr '\n' ' ')"

echo
echo "== written through GDAL: gdal_translate -of VORN, as vorn pack writes"
gdal_translate -of VORN -co BLOCKSIZE=256 -co PROFILE=default "$work/geo.tif" "$work/translated.vorn.tif"
[ "$(described "$work/translated.vorn.tif")" = "$(described "$work/geo.tif")" ] ||
  { echo "gdalinfo of the file gdal_translate wrote differs from the source's" >&2; exit 1; }
echo "gdal_translate -of VORN wrote $(cd "$work" && ls translated.vorn.tif* | tr '\n' ' '); gdalinfo -json equals the source's"
