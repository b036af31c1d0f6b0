#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds vorn in DIR.
# OpenZL is built once by cargo and shared by every build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
export PATH="$HOME/.cargo/bin:$PATH"
cmake -S "$root" -B "$dir" -G Ninja -DVORN_CARGO_TARGET_DIR="$root/.cargo-target" "$@" >/dev/null
cmake --build "$dir"
