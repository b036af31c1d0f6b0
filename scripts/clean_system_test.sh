#!/usr/bin/env bash
# clean_system_test.sh [WHEEL]: installs the self-contained wheel (default: the
# one scripts/wheel.sh builds) into a minimal Debian 12 that has Python and
# nothing else (no GDAL, PROJ, compiler), in a chroot, and runs
# scripts/clean_system_check.py there: packing, index, read, read_stack, a
# read over HTTP from an nginx started outside the chroot, georeferencing, the
# xarray engine and rasterio's wheel in the same process. It also times
# `pip install` of the wheel into a fresh venv with numpy in pip's cache.
#
# Needs root (debootstrap, chroot, mounts). The Debian root is made once by
# debootstrap and cached outside the clone under ~/.cache/vorn (or
# $VORN_GDAL_CACHE); each run works on a fresh copy of it, so runs never see
# each other's leftovers. Slow (minutes); not part of scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${VORN_GDAL_CACHE:-$HOME/.cache/vorn}"
mirror="${VORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
[ "$(id -u)" -eq 0 ] || { echo "clean_system_test.sh: run as root (debootstrap, chroot, mounts)" >&2; exit 1; }

wheel="${1:-}"
if [ -z "$wheel" ]; then
  wheel=$("$root/scripts/wheel.sh")
fi
wheel="$(realpath "$wheel")"

for p in debootstrap nginx; do
  if ! command -v "$p" >/dev/null && ! [ -x "/usr/sbin/$p" ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$( [ "$p" = nginx ] && echo nginx-light || echo "$p")" >/dev/null
  fi
done
export PATH="$PATH:/usr/sbin:/sbin"

# The clean system: Debian 12's minimal base with Python, venv and CA certificates.
include=python3,python3-venv,ca-certificates
key=$(printf '%s\n' bookworm minbase "$include" "$mirror" | sha256sum | cut -c1-12)
base="$cache/debian12-$key"
if [ ! -f "$base/.complete" ]; then
  echo "Making a Debian 12 root in $base with debootstrap (one time)"
  rm -rf "$base.tmp"
  debootstrap --variant=minbase --include="$include" bookworm "$base.tmp" "$mirror" >"$base.log" 2>&1 ||
    { tail -n 30 "$base.log" >&2; exit 1; }
  rm -rf "$base"
  mv "$base.tmp" "$base"
  touch "$base/.complete"
fi

# Under /tmp: nginx's workers (another user) cannot enter root's home.
work=$(mktemp -d /tmp/vorn-clean-system.XXXXXX)
sys="$work/root"
mounted=()
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || umount -l "${mounted[i]}"; done
  # Never remove a tree that still has the host's /dev or pip's cache in it.
  if grep -q " $work/" /proc/mounts; then
    echo "clean_system_test.sh: $work still has mounts; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
cp -a "$base" "$sys"
for m in proc dev; do
  mkdir -p "$sys/$m"
  if [ "$m" = proc ]; then mount -t proc proc "$sys/proc"; else mount --bind /dev "$sys/dev"; fi
  mounted+=("$sys/$m")
done
# pip's cache lives on between runs, so numpy comes from it after the first.
pip_cache="$cache/clean-system-pip-cache"
mkdir -p "$pip_cache" "$sys/root/.cache/pip"
mount --bind "$pip_cache" "$sys/root/.cache/pip"
mounted+=("$sys/root/.cache/pip")
cp /etc/resolv.conf "$sys/etc/resolv.conf"

# What the checks read: a GeoTIFF from the corpus, served over HTTP as well.
mkdir -m 755 "$sys/data"
cp "${VORN_CORPUS:-/work/shared/corpus}/utm.tif" "$sys/data/src.tif"
cp "$wheel" "$sys/tmp/"
cp "$root/scripts/clean_system_check.py" "$sys/tmp/"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp; uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$port; root $sys/data; }
}
EOF
chmod 755 "$work" "$sys"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

# pip reaches PyPI the way this machine does: behind a proxy whose CA the
# host's pip trusts, that CA (only for pip) but not the clean system's store.
pip_env=()
host_cert="${PIP_CERT:-$(pip3 config get global.cert 2>/dev/null || true)}"
if [ -n "$host_cert" ] && [ -f "$host_cert" ]; then
  cp "$host_cert" "$sys/tmp/pip-ca.crt"
  pip_env=(PIP_CERT=/tmp/pip-ca.crt)
fi
in_chroot() {
  chroot "$sys" /usr/bin/env -i HOME=/root PATH=/venv/bin:/usr/bin:/bin LANG=C.UTF-8 "${pip_env[@]}" "$@"
}
name=$(basename "$wheel")
echo "== the clean system: $(in_chroot cat /etc/debian_version), $(in_chroot python3 --version)"
echo "   GDAL, PROJ or a compiler there: $(in_chroot sh -c 'ls /usr/lib/*/libgdal* /usr/lib/*/libproj* /usr/bin/gcc /usr/bin/cc 2>/dev/null | wc -l') files"
# First install: fills pip's cache with numpy (when a run before has not).
in_chroot python3 -m venv /warm
in_chroot /warm/bin/pip install -q --disable-pip-version-check "/tmp/$name"
echo "== pip install of the wheel into a fresh venv (numpy cached)"
in_chroot python3 -m venv /venv
start=$(date +%s.%N)
in_chroot pip install -q --disable-pip-version-check "/tmp/$name"
end=$(date +%s.%N)
python3 -c "print(f'   {$end - $start:.1f} s')"
echo "== the checks' other packages: xarray, dask, rasterio's wheel"
in_chroot pip install -q --disable-pip-version-check xarray "dask[array]" rasterio
echo "== checks"
in_chroot python /tmp/clean_system_check.py /data "http://127.0.0.1:$port"
