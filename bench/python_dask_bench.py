"""The Python package's Dask and xarray faces against the plain reads they
wrap, side by side in one run:

1. a stack read through vorn.dask (threads scheduler) against one
   vorn.read_stack into a NumPy array of the same window (target: <= 1.10x);
2. a reduction over a stack on a two-process LocalCluster against the same
   graph in one process on one thread (target: >= 1.6x faster);
3. xarray.open_dataset of a 10,000-tile file against vorn.index of it
   (target: < 2x).

    python bench/python_dask_bench.py BUILD_DIR [--size 2048] [--images 4] [--reps 5]

Run it with the venv of scripts/python_env.sh (vorn installed with its extras).
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import vorn
import vorn.dask
from python_stack_bench import field  # the same synthetic scene


def pack(cli, tmp, name, array, tile):
    src, dst = f"{tmp}/{name}.npy", f"{tmp}/{name}.vorn.tif"
    np.save(src, array)
    subprocess.run([str(cli), "pack", "-q", src, dst, "--tile-size", str(tile)], check=True,
                   stdout=subprocess.DEVNULL)
    os.remove(src)
    return dst


def median_time(fn, reps):
    fn()  # warm-up
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def row(label, seconds, note=""):
    print(f"  {label:<44} {seconds * 1e3:9.2f} ms {note}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--bands", type=int, default=3)
    ap.add_argument("--images", type=int, default=4)
    ap.add_argument("--tile", type=int, default=256)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    cli = pathlib.Path(args.build) / "tools" / "vorn"
    import distributed
    import xarray as xr

    with tempfile.TemporaryDirectory() as tmp:
        paths = [pack(cli, tmp, f"img{k}", field(k, args.bands, args.size), args.tile)
                 for k in range(args.images)]
        specs = [vorn.index(p) for p in paths]
        window = (0, args.size, 0, args.size)
        mb = args.images * args.bands * args.size ** 2 * 2 / 1e6
        print(f"stack of {args.images} x {args.bands} x {args.size} x {args.size} UInt16 "
              f"({mb:.0f} MB), tiles {args.tile}, median of {args.reps}")

        # 1. Dask array on threads against one read_stack into NumPy.
        cores = os.cpu_count() or 1
        lazy = vorn.dask.read_stack(paths, specs, window)
        tiles = (lazy.chunksize[2] // args.tile) * (lazy.chunksize[3] // args.tile)
        numpy_t = median_time(lambda: vorn.read_stack(paths, specs, window, threads=cores),
                              args.reps)
        dask_t = median_time(lambda: lazy.compute(scheduler="threads", num_workers=cores),
                             args.reps)
        print(f"1. stack read, {cores} threads, chunks of {tiles} tiles per band")
        row("vorn.read_stack into NumPy", numpy_t)
        row("vorn.dask.read_stack(...).compute()", dask_t)
        print(f"  ratio dask / numpy                            {dask_t / numpy_t:9.3f}x "
              "(target: <= 1.10x)")

        # 2. A reduction: two worker processes against one process, one thread.
        small = vorn.dask.read_stack(paths, specs, window, chunks=(1, args.bands, 1024, 1024))
        total = small.astype("f8").sum(axis=(0, 2, 3))
        one_t = median_time(lambda: total.compute(scheduler="synchronous"), args.reps)
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=None) as cluster, \
                distributed.Client(cluster, timeout=60) as client:
            two_t = median_time(lambda: client.compute(total).result(timeout=120), args.reps)
        print("2. sum over the stack (per band)")
        row("one process, one thread", one_t)
        row("LocalCluster, 2 worker processes x 1 thread", two_t)
        print(f"  speed-up                                      {one_t / two_t:9.3f}x "
              "(target: >= 1.6x)")

        # 3. Opening a file of 10,000 tiles.
        big = pack(cli, tmp, "tiles10k", field(9, 1, 1600).astype("u1"), 16)
        assert vorn.index(big).tile_count == 10000
        index_t = median_time(lambda: vorn.index(big), args.reps * 20)
        geo_t = median_time(lambda: vorn.georeference(big), args.reps * 20)
        open_t = median_time(lambda: xr.open_dataset(big, engine="vorn"), args.reps * 20)
        print("3. open a file of 10,000 tiles")
        row("vorn.index", index_t)
        row("vorn.georeference (part of the open)", geo_t)
        row('xarray.open_dataset(engine="vorn")', open_t)
        print(f"  ratio open_dataset / index                    {open_t / index_t:9.3f}x "
              "(target: < 2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
