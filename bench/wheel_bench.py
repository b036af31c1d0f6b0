"""The self-contained wheel's libvorn against the native build's, side by side in one run.

    python bench/wheel_bench.py NATIVE_LIBVORN WHEEL_LIBVORN [--rounds N] [--reps N]

Run with a Python where the vorn package imports (a venv with the wheel
installed: `pip install build/wheel/vorn-*.whl`). NATIVE_LIBVORN is a release
build's src/libvorn.so (system GDAL), WHEEL_LIBVORN the libvorn.so inside the
wheel (GCC 12 over Debian 11's glibc, its own GDAL). Each measurement runs in a
child process that loads one of them (VORN_LIBRARY) and reads the same files;
children alternate, native and wheel, for several rounds, so both see the same
machine load; the table gives the median of each side's per-round minima and
their ratio (wheel / native; above 1 is slower).

The stack: 8 dates x 4 bands x 2048 x 2048 UInt16, one file per date, each
band a corpus raster (../shared/corpus) scaled to 0-60000, enlarged by
mirrored tiling, with noise (sd 40) added, each date a different shift of
it; packed by the wheel's `vorn pack` (default profile) into
build/wheel-bench (reused by later runs). Workloads, each over all dates
and bands into a reused array: the whole stack, and 8 random unaligned
256 x 256 crops; at 1 and 2 threads. Needs Debian's python3-gdal (setup.sh)
to write the source GeoTIFFs once.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATES, BANDS, SIZE = 8, 4, 2048
CORPUS_BANDS = [("rat.img", 1), ("IMG_NED_R1C1.TIF", 1), ("IMG_NED_R1C1.TIF", 2), ("utm.tif", 1)]

# Written by /usr/bin/python3 (Debian's GDAL): one GeoTIFF per date.
MAKE_SOURCES = r"""
import sys
import numpy as np
from osgeo import gdal
corpus, out, dates, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
bands = [(name, int(b)) for name, b in (x.split(":") for x in sys.argv[5:])]
planes = []
for name, b in bands:
    src = gdal.Open(f"{corpus}/{name}")  # kept while its band is read
    a = src.GetRasterBand(b).ReadAsArray().astype(np.float64)
    a = (a - a.min()) / max(float(a.max() - a.min()), 1.0) * 60000
    while a.shape[0] < size + 512 or a.shape[1] < size + 512:  # mirrored tiling
        a = np.block([[a, a[:, ::-1]], [a[::-1, :], a[::-1, ::-1]]])
    # Sensor-like noise: the mirrored corpus alone packs 20 times smaller,
    # which would leave little decoding to compare.
    a += np.random.default_rng(len(planes)).normal(0, 40, a.shape)
    planes.append(np.clip(a, 0, 65535).astype(np.uint16))
for d in range(dates):
    ds = gdal.GetDriverByName("GTiff").Create(f"{out}/src{d}.tif", size, size, len(planes),
                                               gdal.GDT_UInt16, ["TILED=YES", "COMPRESS=DEFLATE"])
    for i, p in enumerate(planes):
        ds.GetRasterBand(i + 1).WriteArray(p[d * 37:d * 37 + size, d * 53:d * 53 + size])
    ds = None
"""

# One measurement in a child: the library given by VORN_LIBRARY.
CHILD = r"""
import json, sys, time, random
import numpy as np
import vorn
paths, workload, threads, reps = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
specs = [vorn.index(p) for p in paths]
rng = random.Random(7)
if workload == "whole":
    windows = [(0, 0, %(size)d, %(size)d)]
else:
    windows = [(rng.randrange(0, %(size)d - 256), rng.randrange(0, %(size)d - 256), 256, 256) for _ in range(8)]
outs = {w: np.empty((len(paths), %(bands)d, w[2], w[3]), np.uint16) for w in set(windows)}
for w in windows:  # warm: the page cache, the pool
    vorn.read_stack(paths, specs, (w[0], w[2], w[1], w[3]), threads=threads, out=outs[w])
best = float("inf")
for _ in range(reps):
    t = time.perf_counter()
    for w in windows:
        vorn.read_stack(paths, specs, (w[0], w[2], w[1], w[3]), threads=threads, out=outs[w])
    best = min(best, time.perf_counter() - t)
print(json.dumps(best))
""" % {"size": SIZE, "bands": BANDS}


def stack(data, corpus):
    packed = [data / f"date{d}.tif" for d in range(DATES)]
    if all(p.exists() for p in packed):
        return [str(p) for p in packed]
    data.mkdir(parents=True, exist_ok=True)
    print(f"Writing the stack into {data} (one time)", file=sys.stderr)
    subprocess.run(["/usr/bin/python3", "-c", MAKE_SOURCES, str(corpus), str(data), str(DATES), str(SIZE),
                    *[f"{n}:{b}" for n, b in CORPUS_BANDS]], check=True)
    vorn_cmd = pathlib.Path(sys.executable).parent / "vorn"
    for d in range(DATES):
        subprocess.run([str(vorn_cmd), "pack", str(data / f"src{d}.tif"), str(packed[d]),
                        "--tile-size", "512"], check=True, stdout=subprocess.DEVNULL)
        (data / f"src{d}.tif").unlink()
    return [str(p) for p in packed]


def measure(lib, paths, workload, threads, reps):
    # numpy's OpenBLAS threads, idle here, would spin beside the reads.
    env = {**os.environ, "VORN_LIBRARY": lib, "OPENBLAS_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(paths), workload, str(threads), str(reps)],
                         env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("native")
    ap.add_argument("wheel")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--data", default=str(ROOT / "build" / "wheel-bench"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    args = ap.parse_args()
    paths = stack(pathlib.Path(args.data), pathlib.Path(args.corpus))
    libs = {"native": os.path.realpath(args.native), "wheel": os.path.realpath(args.wheel)}
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'workload':<12}{'threads':>8}{'native ms':>12}{'wheel ms':>12}{'wheel/native':>14}")
    for workload in ("whole", "crop256x8"):
        for threads in (1, 2):
            times = {"native": [], "wheel": []}
            for r in range(args.rounds):
                order = ("native", "wheel") if r % 2 == 0 else ("wheel", "native")
                for side in order:
                    times[side].append(measure(libs[side], paths, workload, threads, args.reps))
            n, w = statistics.median(times["native"]), statistics.median(times["wheel"])
            print(f"{workload:<12}{threads:>8}{n * 1e3:>12.1f}{w * 1e3:>12.1f}{w / n:>14.3f}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
