"""The Python writers against the command line they stand beside, side by side
in one run:

1. vorn.write of an 8192 x 8192 4-band UInt16 array (a smooth field plus
   noise) against `vorn pack` of the same array saved as .npy (target: within
   1.1x). Neither builds overviews (a .npy source gets none); the write's
   cost with its default "auto" overviews is printed beside them;
2. vorn.dask.pack_many of 32 GeoTIFFs on a 4-worker LocalCluster (worker
   processes, one thread each, one compression thread per pack) against a
   1-worker one (target: >= 3x faster on a machine with 4 free cores).
   Cluster start-up and a warm-up run stay outside the timing.

Variants run in turns, and each time is the minimum of --reps runs, so a
shared machine's load hits them alike.

    python bench/python_write_bench.py BUILD_DIR [--size 8192] [--reps 3] [--files 32]

Run it with the venv of scripts/python_env.sh (vorn installed with its extras).
"""

import argparse
import logging
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import vorn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from create_bench import field  # noqa: E402  (smooth, noisy imagery: compresses as real scenes do)


def best(fn, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def write_against_pack(cli, folder, size, reps):
    array = field(4, size)
    npy = folder / "array.npy"
    np.save(npy, array)
    out_cli, out_py = folder / "cli.tif", folder / "py.tif"

    def pack():
        subprocess.run([cli, "pack", "-q", str(npy), str(out_cli)], check=True,
                       stdout=subprocess.DEVNULL)

    def write():
        vorn.write(out_py, array, overviews="none")

    times = {"pack": [], "write": []}
    for _ in range(reps):  # in turns
        times["pack"].append(best(pack, 1))
        times["write"].append(best(write, 1))
    with_overviews = best(lambda: vorn.write(folder / "ovr.tif", array), 1)
    p, w = min(times["pack"]), min(times["write"])
    mb = array.nbytes / 1e6
    print(f"1. {size}x{size} 4-band UInt16 ({mb:.0f} MB):")
    print(f"   vorn pack of the .npy            {p:7.2f} s  ({mb / p:6.0f} MB/s)")
    print(f"   vorn.write                       {w:7.2f} s  ({mb / w:6.0f} MB/s)")
    print(f"   ratio write / pack               {w / p:7.3f}   (target <= 1.10)")
    print(f"   vorn.write with auto overviews   {with_overviews:7.2f} s")


GEOTIFFS = """
import sys, numpy
from osgeo import gdal
folder, files = sys.argv[1], int(sys.argv[2])
for k in range(files):
    a = numpy.load(f"{folder}/src{k}.npy")
    ds = gdal.GetDriverByName("GTiff").Create(f"{folder}/src{k}.tif", a.shape[1], a.shape[0], 1,
                                              gdal.GDT_UInt16, ["TILED=YES", "COMPRESS=DEFLATE"])
    ds.SetGeoTransform((500000, 10, 0, 4000000, 0, -10))
    ds.SetProjection("EPSG:32633")
    ds.GetRasterBand(1).WriteArray(a)
    ds = None
"""


def pack_many_scaling(folder, files, reps):
    import distributed
    import vorn.dask
    sources = []
    for k in range(files):
        np.save(folder / f"src{k}.npy", field(1, 1024, seed=k)[0])
        sources.append(str(folder / f"src{k}.tif"))
    # GeoTIFFs (tiled, DEFLATE) written by Debian's GDAL bindings.
    subprocess.run(["/usr/bin/python3", "-c", GEOTIFFS, str(folder), str(files)], check=True)
    # Both clusters stay up and the runs alternate between them, so the
    # machine's load hits both alike.
    clusters, clients, results = {}, {}, {1: [], 4: []}
    try:
        for workers in results:
            clusters[workers] = distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                silence_logs=logging.CRITICAL)
            clients[workers] = distributed.Client(clusters[workers], set_as_default=False)
        destinations = {w: [str(folder / f"w{w}_{k}.tif") for k in range(files)] for w in results}
        for workers, client in clients.items():
            with client.as_current():
                vorn.dask.pack_many(sources[:workers], destinations[workers][:workers])  # warm-up
        for _ in range(reps):
            for workers, client in clients.items():
                with client.as_current():
                    start = time.perf_counter()
                    vorn.dask.pack_many(sources, destinations[workers])
                    results[workers].append(time.perf_counter() - start)
    finally:
        for workers in clients:
            clients[workers].close()
            clusters[workers].close()
    results = {w: min(t) for w, t in results.items()}
    print(f"2. pack_many of {files} GeoTIFFs (1024 x 1024 UInt16 each):")
    print(f"   1 worker                         {results[1]:7.2f} s")
    print(f"   4 workers                        {results[4]:7.2f} s")
    print(f"   speed-up                         {results[1] / results[4]:7.2f}x  (target >= 3)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--files", type=int, default=32)
    args = parser.parse_args()
    cli = str(pathlib.Path(args.build) / "tools" / "vorn")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(dir=args.build) as tmp:
        folder = pathlib.Path(tmp)
        write_against_pack(cli, folder, args.size, args.reps)
        pack_many_scaling(folder, args.files, args.reps)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
