#!/usr/bin/env bash
# clean_system_test.sh [SYSTEM...]: installs the self-contained wheels into
# minimal Debian systems that have Python and nothing else (no GDAL, PROJ,
# compiler), each in a chroot, and runs scripts/clean_system_check.py there:
# packing with the wheel's `vorn` command, index, read, read_stack, reads over
# HTTP and over HTTPS (a private CA named by SSL_CERT_FILE, rasterio imported
# first) from an nginx, from /vsis3/ of a moto_server, both started outside
# the chroot, georeferencing, the xarray engine and rasterio's wheel in the
# same process. It also times `pip install` of the wheel into a fresh venv
# with numpy in pip's cache.
#
# SYSTEM: debian12 (x86-64, glibc 2.36), debian11 (x86-64, glibc 2.31),
# debian12-arm64 (aarch64 under qemu-user-static); default: all three. The
# wheels: $VORN_WHEEL_X86_64 and $VORN_WHEEL_AARCH64, else built by
# scripts/wheel.sh.
#
# Needs root (debootstrap, chroot, mounts, binfmt_misc for qemu). The Debian
# roots are made once by debootstrap and cached outside the clone under
# ~/.cache/vorn (or $VORN_GDAL_CACHE); each run works on a fresh copy of one,
# so runs never see each other's leftovers. Slow (minutes; the arm64 system
# under emulation, tens of minutes): not part of scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${VORN_GDAL_CACHE:-$HOME/.cache/vorn}"
mirror="${VORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
[ "$(id -u)" -eq 0 ] || { echo "clean_system_test.sh: run as root (debootstrap, chroot, mounts)" >&2; exit 1; }
systems=("$@")
((${#systems[@]})) || systems=(debian12 debian11 debian12-arm64)
export PATH="$PATH:/usr/sbin:/sbin"

need=(debootstrap nginx-light openssl)
[[ " ${systems[*]} " == *arm64* ]] && need+=(qemu-user-static binfmt-support)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The wheel for an architecture: given, or built.
wheel_for() {
  local arch="$1" var="VORN_WHEEL_${1^^}"
  if [ -n "${!var:-}" ]; then realpath "${!var}"; return; fi
  if [ "$arch" = "$(uname -m)" ]; then "$root/scripts/wheel.sh"; else "$root/scripts/wheel.sh" --arch "$arch"; fi
}

# A Debian root (release, architecture) with Python, venv and CA
# certificates; prints its folder.
base_root() {
  local release="$1" deb_arch="$2" include=python3,python3-venv,ca-certificates
  local key base
  key=$(printf '%s\n' "$release" "$deb_arch" minbase "$include" "$mirror" | sha256sum | cut -c1-12)
  base="$cache/debian-$release-$deb_arch-$key"
  if [ ! -f "$base/.complete" ]; then
    echo "Making a Debian $release $deb_arch root in $base with debootstrap (one time)" >&2
    rm -rf "$base.tmp"
    if [ "$deb_arch" = "$(dpkg --print-architecture)" ]; then
      debootstrap --variant=minbase --include="$include" "$release" "$base.tmp" "$mirror" >"$base.log" 2>&1 ||
        { tail -n 30 "$base.log" >&2; exit 1; }
    else
      debootstrap --variant=minbase --foreign --arch="$deb_arch" --include="$include" \
        "$release" "$base.tmp" "$mirror" >"$base.log" 2>&1 || { tail -n 30 "$base.log" >&2; exit 1; }
      cp /usr/bin/qemu-aarch64-static "$base.tmp/usr/bin/"
      chroot "$base.tmp" /debootstrap/debootstrap --second-stage >>"$base.log" 2>&1 ||
        { tail -n 30 "$base.log" >&2; exit 1; }
    fi
    rm -rf "$base"
    mv "$base.tmp" "$base"
    touch "$base/.complete"
  fi
  echo "$base"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Under /tmp: nginx's workers (another user) cannot enter root's home.
work=$(mktemp -d /tmp/vorn-clean-system.XXXXXX)
mounted=()
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || umount -l "${mounted[i]}"; done
  # Never remove a tree that still has the host's /dev or pip's cache in it.
  if grep -q " $work/" /proc/mounts; then
    echo "clean_system_test.sh: $work still has mounts; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
chmod 755 "$work"

# A private CA and a certificate of it for 127.0.0.1: what an internal S3 or
# a company's TLS proxy shows, trusted only through SSL_CERT_FILE.
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vorn clean-system CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/ext.cnf"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/ext.cnf" -out "$tls/server.crt" 2>/dev/null
chmod 644 "$tls"/*

# moto_server, pinned, in a venv of its own outside the clone.
moto="$cache/moto-server-5.2.7"
if [ ! -x "$moto/bin/moto_server" ]; then
  python3 -m venv "$moto"
  "$moto/bin/pip" install -q "moto[server]==5.2.7"
fi
s3_port=$(free_port)
"$moto/bin/moto_server" -H 127.0.0.1 -p "$s3_port" >"$work/moto.log" 2>&1 &
pids+=($!)

# pip reaches PyPI the way this machine does: behind a proxy whose CA the
# host's pip trusts, that CA (only for pip) but not the clean system's store.
pip_env=()
host_cert="${PIP_CERT:-$(pip3 config get global.cert 2>/dev/null || true)}"
[ -n "$host_cert" ] && [ -f "$host_cert" ] && pip_env=(PIP_CERT=/tmp/pip-ca.crt)

run_system() {
  local system="$1" release deb_arch arch
  case "$system" in
    debian12) release=bookworm; deb_arch=amd64; arch=x86_64 ;;
    debian11) release=bullseye; deb_arch=amd64; arch=x86_64 ;;
    debian12-arm64) release=bookworm; deb_arch=arm64; arch=aarch64 ;;
    *) echo "clean_system_test.sh: no system $system (debian12, debian11, debian12-arm64)" >&2; exit 1 ;;
  esac
  if [ "$deb_arch" = arm64 ] && [ "$(uname -m)" != aarch64 ]; then
    [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
  fi
  local wheel base sys
  wheel=$(wheel_for "$arch")
  base=$(base_root "$release" "$deb_arch")
  sys="$work/$system"
  cp -a "$base" "$sys"
  chmod 755 "$sys"
  mkdir -p "$sys/proc" "$sys/dev"
  mount -t proc proc "$sys/proc"; mounted+=("$sys/proc")
  mount --bind /dev "$sys/dev"; mounted+=("$sys/dev")
  # pip's cache lives on between runs, so numpy comes from it after the first.
  local pip_cache="$cache/clean-system-pip-cache-$release-$deb_arch"
  mkdir -p "$pip_cache" "$sys/root/.cache/pip"
  mount --bind "$pip_cache" "$sys/root/.cache/pip"; mounted+=("$sys/root/.cache/pip")
  cp /etc/resolv.conf "$sys/etc/resolv.conf"
  [ -n "$host_cert" ] && [ -f "$host_cert" ] && cp "$host_cert" "$sys/tmp/pip-ca.crt"

  # What the checks read: a GeoTIFF from the corpus, served over HTTP and HTTPS.
  mkdir -m 755 "$sys/data"
  cp "${VORN_CORPUS:-/work/shared/corpus}/utm.tif" "$sys/data/src.tif"
  cp "$wheel" "$root/scripts/clean_system_check.py" "$tls/ca.crt" "$sys/tmp/"
  local http_port https_port
  http_port=$(free_port)
  https_port=$(free_port)
  mkdir -p "$work/nginx-$system/tmp"
  cat >"$work/nginx-$system/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx-$system/nginx.pid;
error_log $work/nginx-$system/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx-$system/tmp; proxy_temp_path $work/nginx-$system/tmp;
  fastcgi_temp_path $work/nginx-$system/tmp; uwsgi_temp_path $work/nginx-$system/tmp;
  scgi_temp_path $work/nginx-$system/tmp;
  server { listen 127.0.0.1:$http_port; root $sys/data; }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $tls/server.crt; ssl_certificate_key $tls/server.key;
    root $sys/data;
  }
}
EOF
  nginx -c "$work/nginx-$system/nginx.conf" -p "$work/nginx-$system" &
  pids+=($!)

  in_chroot() {
    chroot "$sys" /usr/bin/env -i HOME=/root PATH=/venv/bin:/usr/bin:/bin LANG=C.UTF-8 "${pip_env[@]}" "$@"
  }
  local name
  name=$(basename "$wheel")
  echo "== $system: Debian $(in_chroot cat /etc/debian_version), $(in_chroot uname -m)," \
       "$(in_chroot sh -c 'ldd --version | head -n 1'), $(in_chroot python3 --version)"
  echo "   GDAL, PROJ or a compiler there: $(in_chroot sh -c 'ls /usr/lib/*/libgdal* /usr/lib/*/libproj* /usr/bin/gcc /usr/bin/cc 2>/dev/null | wc -l') files"
  echo "   wheel: $name ($(du -k "$wheel" | cut -f1) KiB)"
  # First install: fills pip's cache with numpy (when a run before has not).
  in_chroot python3 -m venv /warm
  in_chroot /warm/bin/pip install -q --disable-pip-version-check "/tmp/$name"
  echo "== $system: pip install of the wheel into a fresh venv (numpy cached)"
  in_chroot python3 -m venv /venv
  local start end
  start=$(date +%s.%N)
  in_chroot pip install -q --disable-pip-version-check "/tmp/$name"
  end=$(date +%s.%N)
  python3 -c "print(f'   {$end - $start:.1f} s')"
  echo "== $system: the checks' other packages: xarray, dask, rasterio's wheel"
  in_chroot pip install -q --disable-pip-version-check xarray "dask[array]" rasterio
  echo "== $system: checks"
  in_chroot python /tmp/clean_system_check.py /data "http://127.0.0.1:$http_port" \
    "https://127.0.0.1:$https_port" /tmp/ca.crt "127.0.0.1:$s3_port"
}

# The first failure ends the run (set -e), the checks' own included.
for system in "${systems[@]}"; do
  run_system "$system"
done
echo "== passed on: ${systems[*]}"
