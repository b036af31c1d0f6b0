#!/usr/bin/env bash
# python_env.sh DIR: a fresh venv in DIR with the vorn package built by pip
# from python/ (libvorn compiled by the project's CMake into build/python/,
# OpenZL from the shared cargo target folder), plus the test extras from PyPI
# (pytest, xarray, dask, distributed).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"
export PATH="$HOME/.cargo/bin:$PATH"
export VORN_CARGO_TARGET_DIR="${VORN_CARGO_TARGET_DIR:-$root/.cargo-target}"
rm -rf "$dir"
python3 -m venv "$dir"
"$dir/bin/pip" install -q --upgrade pip
"$dir/bin/pip" install -q "$root/python[test]"
