"""The Python package's Dask and xarray faces against the plain reads they
wrap, side by side in one run:

1. a stack read through vorn.dask (threads scheduler, chunks of 64 tiles per
   band) against one vorn.read_stack into a NumPy array of the same window
   (target: <= 1.10x, on the road marked "target road"). Three roads a user
   writes: stack.compute() (Dask joins the chunk arrays into a new one: a copy
   of the whole stack), vorn.dask.to_numpy(stack) (each chunk read straight
   into its place) and da.store(stack, out) into a preallocated array;
2. a reduction (the mean of each band) over a stack of over a GB (the same
   few files listed many times, read from the page cache), chunks of about
   12 MB, on a two-process LocalCluster (1 thread per worker, 1 vorn thread
   per chunk; start-up and a warm-up run outside the timing) against the same
   graph in one process on one thread (target: >= 1.6x faster; 2 cores make
   2x the ceiling);
3. xarray.open_dataset of a georeferenced 10,000-tile file against vorn.index
   of it (target: < 2x), with xarray's own floor: an open through a trivial
   backend that returns an equally shaped lazy Dataset (same dims, coords,
   attrs), and the xarray.Dataset construction alone; then the one-time costs
   of a process (imports, pyproj's CF parameters of the CRS).

All variants of a part run in turns, so a shared machine's load hits them alike.

    python bench/python_dask_bench.py BUILD_DIR [--size 2048] [--images 4] [--reps 5]
        [--cluster-images 48]

Run it with the venv of scripts/python_env.sh (vorn installed with its extras).
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import vorn
import vorn.dask
from python_stack_bench import field  # the same synthetic scene


def pack(cli, tmp, name, source, tile):
    """Packs an array (through a .npy) or a file GDAL reads into a conforming file."""
    if isinstance(source, np.ndarray):
        src = f"{tmp}/{name}.npy"
        np.save(src, source)
    else:
        src = source
    dst = f"{tmp}/{name}.vorn.tif"
    subprocess.run([str(cli), "pack", "-q", src, dst, "--tile-size", str(tile)], check=True,
                   stdout=subprocess.DEVNULL)
    if isinstance(source, np.ndarray):
        os.remove(src)
    return dst


def georeferenced_vrt(tmp, name, plane):
    """A VRT over the raw bytes of a (y, x) Byte plane with a UTM CRS, a
    geotransform and nodata, as a GIS would hand over a scene."""
    plane.astype("u1").tofile(f"{tmp}/{name}.raw")
    h, w = plane.shape
    vrt = f"{tmp}/{name}.vrt"
    with open(vrt, "w") as f:
        f.write(f"""<VRTDataset rasterXSize="{w}" rasterYSize="{h}">
  <SRS>EPSG:32611</SRS>
  <GeoTransform>440720, 30, 0, 3751320, 0, -30</GeoTransform>
  <VRTRasterBand dataType="Byte" band="1" subClass="VRTRawRasterBand">
    <NoDataValue>0</NoDataValue>
    <SourceFilename relativeToVRT="1">{name}.raw</SourceFilename>
    <ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset><LineOffset>{w}</LineOffset>
  </VRTRasterBand>
</VRTDataset>
""")
    return vrt


def medians(fns, reps):
    """Median seconds of each function, run in turns (a warm-up turn first) so
    that all of them see the same load of a shared machine."""
    times = {label: [] for label in fns}
    for turn in range(reps + 1):
        for label, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            if turn:
                times[label].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times.values()]


def row(label, seconds, note=""):
    print(f"  {label:<52} {seconds * 1e3:9.3f} ms {note}")


def ratio(label, value, target):
    print(f"  {label:<52} {value:9.3f}x  (target: {target})")


def stack_read(paths, specs, size, tile, reps):
    import dask.array as da

    cores = os.cpu_count() or 1
    window = (0, size, 0, size)
    stack = vorn.dask.read_stack(paths, specs, window)
    tiles = (stack.chunksize[2] // tile) * (stack.chunksize[3] // tile)
    print(f"1. stack read, {cores} threads, {stack.npartitions} chunks of {tiles} tiles per band")
    out = np.empty(stack.shape, stack.dtype)
    numpy_t, compute_t, to_numpy_t, numpy_out_t, store_t, to_out_t = medians({
        "numpy": lambda: vorn.read_stack(paths, specs, window, threads=cores),
        "compute": lambda: stack.compute(scheduler="threads", num_workers=cores),
        "to_numpy": lambda: vorn.dask.to_numpy(stack, num_workers=cores),
        "numpy out": lambda: vorn.read_stack(paths, specs, window, threads=cores, out=out),
        "store": lambda: da.store(stack, out, lock=False, scheduler="threads",
                                  num_workers=cores),
        "to_numpy out": lambda: vorn.dask.to_numpy(stack, out=out, num_workers=cores),
    }, reps)
    print("  into a new array")
    row("vorn.read_stack(...)", numpy_t)
    row("stack.compute() (chunks joined: a copy)", compute_t)
    row("vorn.dask.to_numpy(stack) (straight into place)", to_numpy_t)
    print("  into a preallocated array")
    row("vorn.read_stack(..., out=out)", numpy_out_t)
    row("dask.array.store(stack, out) (chunk by chunk)", store_t)
    row("vorn.dask.to_numpy(stack, out=out)", to_out_t)
    ratio("ratio compute() / read_stack", compute_t / numpy_t, "none: Dask's own copy")
    ratio("ratio store / read_stack(out=)", store_t / numpy_out_t, "none: a copy per chunk")
    ratio("ratio to_numpy / read_stack  [target road]", to_numpy_t / numpy_t, "<= 1.10x")
    ratio("ratio to_numpy(out=) / read_stack(out=)", to_out_t / numpy_out_t, "<= 1.10x")


def cluster_reduction(paths, specs, size, bands, images, reps):
    import distributed

    # The same few files listed many times: a large stack, read from the page cache.
    many = [paths[k % len(paths)] for k in range(images)]
    many_specs = [specs[k % len(specs)] for k in range(images)]
    chunks = (1, bands, size // 2, size)
    stack = vorn.dask.read_stack(many, many_specs, chunks=chunks)
    means = stack.mean(axis=(0, 2, 3))
    gb = stack.nbytes / 1e9
    mb = np.prod(chunks) * stack.dtype.itemsize / 1e6
    print(f"2. mean per band over {images} images ({gb:.1f} GB), {stack.npartitions} chunks of "
          f"{mb:.1f} MB")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        one_t, two_t = medians({
            "one": lambda: means.compute(scheduler="synchronous"),
            "two": lambda: client.compute(means).result(timeout=600),
        }, reps)
    row("one process, one thread", one_t)
    row("LocalCluster, 2 worker processes x 1 thread", two_t)
    ratio("speed-up", one_t / two_t, ">= 1.6x")


def xarray_open(cli, tmp, reps):
    import xarray as xr
    from xarray.backends import BackendArray, BackendEntrypoint
    from xarray.core import indexing

    class Lazy(BackendArray):
        """A stand-in lazily indexed array: a shape and a dtype, no reads."""

        def __init__(self, shape, dtype):
            self.shape, self.dtype = shape, dtype

        def __getitem__(self, key):
            raise NotImplementedError

    plane = (field(9, 1, 1600)[0] >> 8).astype("u1") | 1
    big = pack(cli, tmp, "tiles10k", georeferenced_vrt(tmp, "scene", plane), 16)
    assert vorn.index(big).tile_count == 10000
    assert vorn.georeference(big)["crs_wkt"]

    # What our backend returns, rebuilt from ready parts: xarray's share of an open.
    ours = xr.open_dataset(big, engine="vorn")
    var = ours["band_data"].variable
    attrs, encoding = dict(var.attrs), dict(var.encoding)
    coords = {k: (c.dims, c.values, dict(c.attrs)) for k, c in ours.coords.items()}

    def equal_dataset():
        data = indexing.LazilyIndexedArray(Lazy(var.shape, var.dtype))
        variable = xr.Variable(var.dims, data, attrs)
        variable.encoding = encoding
        return xr.Dataset({"band_data": variable}, coords=coords)

    class Trivial(BackendEntrypoint):
        def open_dataset(self, filename_or_obj, *, drop_variables=None):
            return equal_dataset()

    index_t, geo_t, dataset_t, floor_t, open_t = medians({
        "index": lambda: vorn.index(big),
        "georeference": lambda: vorn.georeference(big),
        "dataset": equal_dataset,
        "floor": lambda: xr.open_dataset(big, engine=Trivial),
        "open": lambda: xr.open_dataset(big, engine="vorn"),
    }, reps * 40)
    print("3. open a georeferenced file of 10,000 tiles (warm page cache)")
    row("vorn.index", index_t)
    row("vorn.georeference", geo_t)
    row("xarray.Dataset(...) of an equal dataset", dataset_t)
    row("xarray.open_dataset(trivial backend): the floor", floor_t)
    row('xarray.open_dataset(engine="vorn")', open_t)
    row("  our backend's share (open - floor)", open_t - floor_t,
        f"= {(open_t - floor_t) / index_t:.2f}x vorn.index")
    ratio("ratio floor / index (xarray alone)", floor_t / index_t, "none")
    ratio('ratio open_dataset / index', open_t / index_t, "< 2x")

    # One-time costs of a process: imports, and pyproj's CF parameters of a CRS
    # (worked out once per CRS); not in the timings above.
    once = textwrap.dedent(f"""
        import time
        t0 = time.perf_counter(); import xarray, vorn; t1 = time.perf_counter()
        xarray.open_dataset({big!r}, engine="vorn"); t2 = time.perf_counter()
        xarray.open_dataset({big!r}, engine="vorn"); t3 = time.perf_counter()
        print((t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3)
    """)
    imports, first, second = map(float, subprocess.run(
        [sys.executable, "-c", once], check=True, capture_output=True, text=True).stdout.split())
    print("  once per process (a fresh interpreter):")
    print(f"  {'import xarray, vorn':<52} {imports:9.1f} ms")
    print(f"  {'first open (imports pyproj, CF parameters of the CRS)':<52} {first:9.1f} ms")
    print(f"  {'second open':<52} {second:9.3f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--bands", type=int, default=3)
    ap.add_argument("--images", type=int, default=4)
    ap.add_argument("--cluster-images", type=int, default=48)
    ap.add_argument("--tile", type=int, default=256)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", choices=("1", "2", "3"), help="run one part only")
    args = ap.parse_args()
    cli = pathlib.Path(args.build) / "tools" / "vorn"

    with tempfile.TemporaryDirectory() as tmp:
        paths = [pack(cli, tmp, f"img{k}", field(k, args.bands, args.size), args.tile)
                 for k in range(args.images)]
        specs = [vorn.index(p) for p in paths]
        mb = args.images * args.bands * args.size ** 2 * 2 / 1e6
        print(f"stack of {args.images} x {args.bands} x {args.size} x {args.size} UInt16 "
              f"({mb:.0f} MB), tiles {args.tile}, median of {args.reps}; load: "
              f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}")
        if args.only in (None, "1"):
            stack_read(paths, specs, args.size, args.tile, args.reps)
        if args.only in (None, "2"):
            cluster_reduction(paths, specs, args.size, args.bands, args.cluster_images, args.reps)
        if args.only in (None, "3"):
            xarray_open(cli, tmp, args.reps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
