#!/usr/bin/env bash
# python_env.sh DIR: a venv in DIR with the vorn package (from python/),
# NumPy and pytest from PyPI.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"
[ -x "$dir/bin/python" ] || python3 -m venv "$dir"
"$dir/bin/pip" install -q --upgrade "$root/python[test]"
