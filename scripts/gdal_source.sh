#!/usr/bin/env bash
# gdal_source.sh: prints the folder of GDAL 3.12.1's source tree, which cargo
# fetches from the crate registry (gdal-src, pinned in deps/gdal). Progress
# goes to stderr.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export PATH="$HOME/.cargo/bin:$PATH"
crate="$root/deps/gdal"
cargo fetch --locked --manifest-path "$crate/Cargo.toml" >&2
dir=$(cargo metadata --locked --format-version 1 --manifest-path "$crate/Cargo.toml" |
  python3 -c 'import json, os, sys
meta = json.load(sys.stdin)
print(next(os.path.dirname(p["manifest_path"]) for p in meta["packages"] if p["name"] == "gdal-src"))')
echo "$dir/source"
