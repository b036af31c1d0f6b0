#!/usr/bin/env bash
# native_decode.sh [BUILD_ROOT] [graph_bench options...]: decode speed of the
# machine-specific build (OpenZL built with -march=native) against the
# portable one, in one run. Builds graph_bench twice under BUILD_ROOT (default
# build/native-decode), each over its own OpenZL build (the native one in a
# cargo folder of its own; the portable one shares the checkout's), runs the two by
# turns (rounds: $ROUNDS, default 3) and prints per raster and as geometric
# means the decode speed of
#   native new / portable old   default-profile frames, machine-specific build,
#                               against the earlier packer's files today
#   native new / portable new   what the machine-specific build alone brings
#   portable new / portable old the portable build's own ratio
#   native new / native old     the machine-specific build's own ratio
# The last two compare within one process, so they are the least noisy.
# Times are medians over rounds of each build's median seconds per pass.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/native-decode}"
shift || true
rounds="${ROUNDS:-3}"

export PATH="$HOME/.cargo/bin:$PATH"
build() {  # build DIR cmake-options...: only the benchmark
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_BENCH=ON "$@" >/dev/null
    cmake --build "$dir" --target graph_bench >/dev/null
}
build "$out/portable" -DVORN_OPENZL_NATIVE=OFF -DVORN_CARGO_TARGET_DIR="$root/.cargo-target"
build "$out/native" -DVORN_OPENZL_NATIVE=ON -DVORN_CARGO_TARGET_DIR="$out/native/cargo"

times="$out/times.txt"
: >"$times"
for ((round = 1; round <= rounds; ++round)); do
    for kind in portable native; do
        echo "round $round/$rounds: $kind" >&2
        "$out/$kind/bench/graph_bench" --seconds yes "$@" | sed "s/^decode-seconds /$kind /" >>"$times"
    done
done

echo "load: $(uptime)"
python3 - "$times" <<'EOF'
import math, statistics, sys
from collections import defaultdict
t = defaultdict(list)  # (kind, tile, raster, frames) -> seconds
for line in open(sys.argv[1]):
    kind, tile, raster, old, new = line.split()
    t[kind, int(tile), raster, "old"].append(float(old))
    t[kind, int(tile), raster, "new"].append(float(new))
med = {k: statistics.median(v) for k, v in t.items()}
cols = [("native new / portable old", ("native", "new"), ("portable", "old")),
        ("native new / portable new", ("native", "new"), ("portable", "new")),
        ("portable new / portable old", ("portable", "new"), ("portable", "old")),
        ("native new / native old", ("native", "new"), ("native", "old"))]
for tile in sorted({k[1] for k in med}):
    rasters = sorted({k[2] for k in med if k[1] == tile})
    print(f"\n==== {tile} x {tile} tiles: decode speed ratios (higher is faster)")
    print(f"  {'raster':28s}" + "".join(f" {c[0]:>28s}" for c in cols))
    logs = [[] for _ in cols]
    for r in rasters:
        row = []
        for i, (_, a, b) in enumerate(cols):
            ratio = med[(b[0], tile, r, b[1])] / med[(a[0], tile, r, a[1])]
            logs[i].append(math.log(ratio))
            row.append(ratio)
        print(f"  {r:28s}" + "".join(f" {v:27.2f}x" for v in row))
    print(f"  {'geometric mean':28s}" +
          "".join(f" {math.exp(sum(l) / len(l)):27.2f}x" for l in logs))
EOF
