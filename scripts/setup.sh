#!/usr/bin/env bash
# Installs what vorn needs on Debian 12 when it is missing: compilers, CMake,
# GDAL, GoogleTest, Google Benchmark, clang for the fuzzers, and a Rust
# toolchain (cargo builds OpenZL from the crate registry).
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libgdal-dev gdal-bin
          libgtest-dev libbenchmark-dev clang-19 libclang-rt-19-dev python3 python3-venv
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
