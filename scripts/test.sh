#!/usr/bin/env bash
# The whole test suite: a normal build, the same build against GDAL 3.12.1
# (built once from the crate registry's source and cached), then the suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, and a short run of every fuzzer. Any failure or
# report fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/net_env.sh" "$root/build/netenv"
jobs=$(nproc)

echo "== normal build"
# The benchmarks are built too (not run: they measure, on a quiet machine),
# so a change that breaks one shows.
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON -DVORN_BUILD_BENCH=ON
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"

echo "== Python package (pip install in a fresh venv, pytest against the installed package)"
"$root/scripts/python_env.sh" "$root/build/pyenv"
# Run from build/, so `import vorn` finds the installed package with its own
# libvorn, not the sources; the CLI only packs the test files. No tests
# collected (exit 5) fails too.
(cd "$root/build" && env -u VORN_LIBRARY VORN_CLI="$root/build/release/tools/vorn" \
  "$root/build/pyenv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests")

echo "== GDAL 3.12.1: the normal build and its tests against it (GDAL built once, cached)"
gdal312="$("$root/scripts/gdal_build.sh")"
(
  # Its programs (the plug-in tests run gdalinfo and gdal_translate), its
  # library and its package come first.
  export PATH="$gdal312/bin:$PATH"
  export LD_LIBRARY_PATH="$gdal312/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export PKG_CONFIG_PATH="$gdal312/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  export GDAL_DATA="$gdal312/share/gdal"
  "$root/scripts/build.sh" "$root/build/gdal312" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORN_WERROR=ON -DGDAL_DIR="$gdal312/lib/cmake/gdal"
  ctest --test-dir "$root/build/gdal312" --output-on-failure -j "$jobs"
)

echo "== address and undefined-behaviour sanitizers"
"$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DVORN_WERROR=ON \
  -DVORN_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" -E install_consumer

echo "== thread sanitizer (concurrency tests)"
"$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DVORN_WERROR=ON \
  -DVORN_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -R 'Concurrency|ThreadPool'

echo "== fuzzers (libFuzzer with ASan and UBSan, 20 s each)"
if command -v clang++-19 >/dev/null; then
  "$root/fuzz/run-long" 20 "$root/build/fuzz"
else
  echo "clang++-19 not found: fuzzers skipped"
fi
