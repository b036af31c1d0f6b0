# wheel_toolchain.sh, sourced by wheel.sh: `wheel_toolchain ARCH CACHE` makes
# (once) the compilers that build the wheel for ARCH (x86_64 or aarch64), so
# that its libvorn runs on glibc 2.28 and later (manylinux_2_28): Debian 12's
# GCC 12 (crossbuild-essential-arm64's for aarch64) over Debian 11's glibc
# 2.31 as the sysroot. Linking against 2.31 asks for no symbol newer than the
# ones libvorn calls; those few that are newer than 2.28 are named in
# src/platform/glibc_compat.c (math functions, libstdc++'s references to glibc
# 2.32 and 2.36) and bits/c++config.h below (libstdc++'s clock waits, 2.30).
#
# Sets: tc_dir (cc, c++ and toolchain.cmake in it), tc_sysroot, tc_triple
# (GNU), tc_rust_target (empty for x86_64: the host's).
#
# The sysroot is Debian 11's libc6-dev and linux-libc-dev, fetched by
# debootstrap's first stage (nothing of it runs) and unpacked.

wheel_toolchain() {
  local arch="$1" cache="$2" mirror="${VORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
  local deb_arch gxx
  case "$arch" in
    x86_64) deb_arch=amd64; tc_triple=x86_64-linux-gnu; gxx=g++-12; tc_rust_target="" ;;
    aarch64) deb_arch=arm64; tc_triple=aarch64-linux-gnu; gxx=aarch64-linux-gnu-g++-12
             tc_rust_target=aarch64-unknown-linux-gnu ;;
    *) echo "wheel_toolchain: no toolchain for $arch (x86_64, aarch64)" >&2; return 1 ;;
  esac
  local include=libc6-dev,linux-libc-dev
  local key
  key=$(printf '%s\n' bullseye "$deb_arch" "$include" "$mirror" "$(cat "${BASH_SOURCE[0]}")" |
        sha256sum | cut -c1-12)
  tc_dir="$cache/toolchain-$arch-$key"
  tc_sysroot="$tc_dir/sysroot"
  [ -f "$tc_dir/.complete" ] && return 0
  echo "Making the $arch toolchain over Debian 11's glibc in $tc_dir (one time)" >&2
  rm -rf "$tc_dir" "$tc_dir.debs"
  mkdir -p "$tc_dir/bin" "$tc_dir/compat/bits" "$tc_sysroot"
  local sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo debootstrap --variant=minbase --foreign --arch="$deb_arch" --include="$include" \
    bullseye "$tc_dir.debs" "$mirror" >"$tc_dir/debootstrap.log" 2>&1 ||
    { tail -n 20 "$tc_dir/debootstrap.log" >&2; return 1; }
  local deb
  for deb in "$tc_dir.debs"/var/cache/apt/archives/*.deb; do
    dpkg-deb -x "$deb" "$tc_sysroot"
    basename "$deb" >>"$tc_dir/packages.txt"
  done
  $sudo rm -rf "$tc_dir.debs"
  # Absolute links (/lib64/ld-linux-x86-64.so.2 -> /lib/...) made relative, so
  # the linker finds their targets inside the sysroot.
  local link target
  while IFS= read -r link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tc_sysroot$target")" "$link"
  done < <(find "$tc_sysroot" -type l -lname '/*')
  # GCC 12's libstdc++ headers were configured for Debian 12's glibc; these
  # three clock waits came with 2.30: without them the headers wait with
  # pthread_cond_timedwait and friends on the system clock, converted.
  local config
  config=$(echo '#include <bits/c++config.h>' | "$gxx" -x c++ -E -H - 2>&1 >/dev/null | awk 'NR == 1 {print $2}')
  sed -e '/#define _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT 1/d' \
      -e '/#define _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK 1/d' \
      -e '/#define _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK 1/d' "$config" >"$tc_dir/compat/bits/c++config.h"
  local lib="$tc_sysroot/usr/lib/$tc_triple" flags
  flags="--sysroot=$tc_sysroot -B$lib -L$lib -L$tc_sysroot/lib/$tc_triple -pthread"
  local cc="${gxx/g++/gcc}"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$cc" "$flags" >"$tc_dir/bin/cc"
  printf '#!/bin/sh\nexec %s -isystem %s %s "$@"\n' "$gxx" "$tc_dir/compat" "$flags" >"$tc_dir/bin/c++"
  chmod +x "$tc_dir/bin/cc" "$tc_dir/bin/c++"
  {
    if [ -n "$tc_rust_target" ]; then
      echo "set(CMAKE_SYSTEM_NAME Linux)"
      echo "set(CMAKE_SYSTEM_PROCESSOR $arch)"
      echo "set(CMAKE_CROSSCOMPILING_EMULATOR qemu-$arch-static -L $tc_sysroot)"
      echo "set(CMAKE_AR $(command -v "$tc_triple-ar"))"
      echo "set(CMAKE_RANLIB $(command -v "$tc_triple-ranlib"))"
      echo "set(CMAKE_NM $(command -v "$tc_triple-nm"))"
      echo "set(CMAKE_OBJCOPY $(command -v "$tc_triple-objcopy"))"
      echo "set(CMAKE_STRIP $(command -v "$tc_triple-strip"))"
    fi
    echo "set(CMAKE_C_COMPILER $tc_dir/bin/cc)"
    echo "set(CMAKE_CXX_COMPILER $tc_dir/bin/c++)"
    echo "set(CMAKE_SYSROOT $tc_sysroot)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)"
  } >"$tc_dir/toolchain.cmake"
  touch "$tc_dir/.complete"
}
