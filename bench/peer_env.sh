#!/usr/bin/env bash
# peer_env.sh [DIR]: a fresh venv (default build/peer-venv) for bench/peer_bench.py,
# with the peers it measures vorn against, pinned, from the Python package
# index (zarrs is zarr-python's codec pipeline in Rust; async-geotiff reads
# COGs over obstore for bench/peer_net_bench.py), and vorn's own
# package from python/ on its path (a .pth file; the benchmark loads libvorn
# from the build folder it is given, so nothing is compiled here).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build/peer-venv}"
rm -rf "$dir"
python3 -m venv "$dir"
"$dir/bin/pip" install -q --upgrade pip
"$dir/bin/pip" install -q \
  numpy==2.4.6 \
  tensorstore==0.1.87 \
  zarr==3.1.6 \
  numcodecs==0.16.6 \
  rasterio==1.4.4 \
  tifffile==2026.3.3 \
  imagecodecs==2026.3.6 \
  zarrs==0.2.3 \
  obstore==0.12.1 \
  async-geotiff==0.5.1
"$dir/bin/python" -c 'import site, sys; print(sys.argv[1], file=open(site.getsitepackages()[0] + "/vorn-source.pth", "w"))' "$root/python"
