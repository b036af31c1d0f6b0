#!/usr/bin/env bash
# net_env.sh DIR: a venv in DIR with the S3 server the network tests start
# (moto's server, from PyPI). Default DIR: build/netenv in the clone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build/netenv}"
[ -x "$dir/bin/python" ] || python3 -m venv "$dir"
[ -x "$dir/bin/moto_server" ] || "$dir/bin/pip" install -q "moto[server]==5.*"
