#!/usr/bin/env bash
# Installs what vorn needs on Debian 12 when it is missing: compilers, CMake,
# GDAL (with Debian's Python GDAL and rasterio, which the plug-in tests drive,
# and what a second GDAL is built against), GoogleTest, Google Benchmark,
# clang for the fuzzers, and a Rust toolchain (cargo builds OpenZL from the
# crate registry and fetches GDAL 3.12.1's source).
set -euo pipefail

# libproj-dev, libzstd-dev, zlib1g-dev and libcurl4-openssl-dev: what
# scripts/gdal_build.sh builds GDAL 3.12.1 against (curl for /vsicurl/ and
# /vsis3/, so the network tests run against it too). python3-qgis: QGIS's
# writers, driven headless by tests/gis_write (its QGIS library, without the
# desktop application).
packages=(build-essential cmake ninja-build pkg-config libgdal-dev gdal-bin
          libgtest-dev libbenchmark-dev clang-19 libclang-rt-19-dev python3 python3-venv
          python3-gdal python3-rasterio python3-qgis libproj-dev libzstd-dev zlib1g-dev
          libcurl4-openssl-dev
          nginx-light)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export PATH="$HOME/.cargo/bin:$PATH"
if ! command -v cargo >/dev/null; then
  echo "Installing cargo from Debian"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq cargo >/dev/null
fi
