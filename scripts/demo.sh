#!/usr/bin/env bash
# The main job end to end: install what is missing, build, and run the demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin="$root/build/release"

echo "== a spec blob, parsed through the C interface"
"$bin/tools/vorn_spec_demo"
