#!/usr/bin/env bash
# qgis_render.sh [BUILD] [ARGS...]: renders a big packed raster through QGIS
# headless against GeoTIFFs (bench/qgis_render.py). Installs Debian's QGIS
# and its Python bindings when missing; uses the plug-in of BUILD (default
# build/release), which must be built against Debian's GDAL, as QGIS is.
# Debian's Python runs it: its QGIS and GDAL bindings live there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
shift || true
if ! /usr/bin/python3 -c 'import qgis.core, osgeo.gdal' 2>/dev/null; then
  echo "Installing QGIS from Debian (one time)" >&2
  sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    qgis python3-qgis python3-gdal >&2
fi
export GDAL_DRIVER_PATH="$build/gdalplugins" QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
exec /usr/bin/python3 "$root/bench/qgis_render.py" "$build" "$@"
