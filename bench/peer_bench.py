"""vorn against the stores an ML user might pick instead, side by side in one run.

Stacks of 8 dates x 4 bands x 2048 x 2048 samples, built from the rasters of
../shared/corpus (each band from one corpus raster, enlarged by bilinear
zoom and mirrored tiling where it is small, each date a different crop of it),
in UInt16, Byte and Float32. Every store keeps 512 x 512 tiles or chunks per
band:

  vorn         one file per date, packed by `vorn pack` with each profile
  zarr v3      written by tensorstore: zstd at levels 3, 9, 19; blosc zstd 5
               with byte shuffle and with bit shuffle, blosc zstd 9 with byte
               shuffle; read by tensorstore, by zarr-python and by zarr-python
               with the zarrs codec pipeline (Rust)
  zarr v3      sharded: one shard per date (its 4 bands' 64 chunks), zstd 9 and
               blosc zstd 9 with byte shuffle inside; read by tensorstore and
               by zarrs
  GeoTIFF      one file per date, band-interleaved, ZSTD level 9 with the
               horizontal (integers) or floating-point predictor; read by
               rasterio and by tifffile + imagecodecs

Every reader fills a reused (8, 4, h, w) array from files in the page cache;
vorn's default profile also reads into a new array at 1 thread. Workloads:
random unaligned 256 x 256 crops, aligned and unaligned 512 x 512 windows and
the whole stack, each window over all dates and bands, at 1, 2, 4 and 8
threads. Each thread count runs in a process of its own (zarrs decodes on
Rayon's global pool, sized by RAYON_NUM_THREADS when the process first uses
it), where every reader gets that count: vorn's `threads`, tensorstore's copy and file concurrency, zarr's
executor, zarrs' workers and Rayon's pool, GDAL_NUM_THREADS and the pool over
the dates' files, tifffile's pool; the CPU time each reader used per second
of its reads is printed as a check. Every reader's arrays are first checked
against the source samples (which vorn's equal), then timed: medians (or,
with --stat min, minima: on a loaded machine noise only adds time) of several
repetitions, readers in a new random order each repetition.

Setup and run (the first run also writes the stores, under build/peer-data,
which takes some minutes; later runs reuse them):

    ./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    bench/peer_env.sh build/peer-venv
    build/peer-venv/bin/python bench/peer_bench.py build/release [--quick] [--threads 4 ...]
"""

import argparse
import concurrent.futures
import importlib.metadata
import json
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# GDAL's block cache would serve repeated windows without decoding them.
os.environ["GDAL_CACHEMAX"] = "0"

import numpy as np  # noqa: E402
import rasterio  # noqa: E402
import rasterio.windows  # noqa: E402
import tensorstore as ts  # noqa: E402
import tifffile  # noqa: E402
import zarr  # noqa: E402
import zarr.core.sync  # noqa: E402
from zarr.core.buffer import default_buffer_prototype  # noqa: E402

import vorn  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATES, BANDS, SIZE, TILE = 8, 4, 2048, 512
SHIFT = 256  # dates are crops of one enlarged band, shifted by up to this much
THREADS = (1, 2, 4, 8)

# ------------------------------------------------------------------ data

# Per sample type, the four bands: (corpus file, band, zoom, samples from the
# zoomed float64 plane). Zoom is an integer bilinear enlargement, for rasters
# much smaller than the stack.
RECIPES = {
    "uint16": [
        ("rat.img", 1, 1, lambda v: v),                       # a UInt16 class grid
        ("hfa_float.img", 1, 6, lambda v: v * 1000),          # a float grid as scaled integers
        ("hwrf_truncated.grb2", 1, 3, lambda v: (v + 10) * 5000),  # a model field, scaled
        ("cogeo.tif", 1, 2, lambda v: v * 16),                # an RGB scene's red as 12 bits
    ],
    "uint8": [
        ("cogeo.tif", 1, 1, lambda v: v),
        ("cogeo.tif", 2, 1, lambda v: v),
        ("cogeo.tif", 3, 1, lambda v: v),
        ("389225main_sw_1965_1024.jpg", 1, 1, lambda v: v),  # a photo
    ],
    "float32": [
        ("hfa_float.img", 1, 6, lambda v: v),
        ("hwrf_truncated.grb2", 1, 3, lambda v: v),
        ("cogeo.tif", 2, 1, lambda v: v / 255),               # reflectance-like, in [0, 1]
        ("alpha.tif", 1, 1, lambda v: v / 255),
    ],
}
TYPE_NAMES = {"uint16": "UInt16", "uint8": "Byte", "float32": "Float32"}


def zoom(plane, k):
    """Bilinear enlargement by an integer factor (pixel centres kept)."""
    for axis in (0, 1):
        n = plane.shape[axis]
        pos = np.clip((np.arange(n * k) + 0.5) / k - 0.5, 0, n - 1)
        i0 = np.floor(pos).astype(int)
        frac = (pos - i0).reshape((-1, 1) if axis == 0 else (1, -1))
        plane = (np.take(plane, i0, axis) * (1 - frac)
                 + np.take(plane, np.minimum(i0 + 1, n - 1), axis) * frac)
    return plane


def make_stack(corpus, dtype):
    """The (dates, bands, y, x) stack of one sample type, the same on every run."""
    stack = np.empty((DATES, BANDS, SIZE, SIZE), dtype)
    for b, (name, band, k, transform) in enumerate(RECIPES[dtype]):
        with rasterio.open(corpus / name) as ds:
            plane = transform(zoom(ds.read(band).astype(np.float64), k))
        if np.issubdtype(stack.dtype, np.integer):
            info = np.iinfo(stack.dtype)
            plane = np.clip(np.rint(plane), info.min, info.max)
        need = SIZE + SHIFT
        canvas = np.pad(plane, ((0, max(0, need - plane.shape[0])), (0, max(0, need - plane.shape[1]))),
                        mode="symmetric").astype(dtype)
        for d in range(DATES):
            oy, ox = np.random.default_rng(1000 + d).integers(0, SHIFT + 1, 2)
            stack[d, b] = canvas[oy:oy + SIZE, ox:ox + SIZE]
    return stack


def workloads():
    """name: windows (y, x, h, w), each read over all dates and bands."""
    rng = np.random.default_rng(7)

    def unaligned(n, size):
        out = []
        while len(out) < n:
            y, x = (int(v) for v in rng.integers(1, SIZE - size, 2))
            if y % TILE and x % TILE:
                out.append((y, x, size, size))
        return out

    across = SIZE // TILE
    aligned = [(int(t) // across * TILE, int(t) % across * TILE, TILE, TILE)
               for t in rng.choice(across * across, 4, replace=False)]
    return {"crop256": unaligned(8, 256), "win512a": aligned, "win512u": unaligned(4, 512),
            "whole": [(0, 0, SIZE, SIZE)]}


# ------------------------------------------------------------------ stores

VORN_PROFILES = ["default", "fast", "small"]  # `vorn pack --profile`, the default first
ZARR_CODECS = {
    "zstd3": {"name": "zstd", "configuration": {"level": 3, "checksum": False}},
    "zstd9": {"name": "zstd", "configuration": {"level": 9, "checksum": False}},
    "zstd19": {"name": "zstd", "configuration": {"level": 19, "checksum": False}},
    "blosc-shuffle": {"name": "blosc", "configuration": {"cname": "zstd", "clevel": 5,
                                                         "shuffle": "shuffle", "blocksize": 0}},
    "blosc-bitshuffle": {"name": "blosc", "configuration": {"cname": "zstd", "clevel": 5,
                                                            "shuffle": "bitshuffle", "blocksize": 0}},
    "blosc9-shuffle": {"name": "blosc", "configuration": {"cname": "zstd", "clevel": 9,
                                                          "shuffle": "shuffle", "blocksize": 0}},
}
SHARDED_CODECS = ["zstd9", "blosc9-shuffle"]  # of ZARR_CODECS, inside one shard per date


def date_paths(folder):
    return [folder / f"d{d}.tif" for d in range(DATES)]


def write_vorn(folder, stack, cli, profile, env=None):
    env = {**os.environ, **(env or {})}
    with tempfile.TemporaryDirectory() as tmp:
        for d, path in enumerate(date_paths(folder)):
            src = f"{tmp}/d{d}.npy"
            np.save(src, stack[d])
            subprocess.run([str(cli), "pack", "-q", "--tile-size", str(TILE), "--profile", profile,
                            src, str(path)], check=True, stdout=subprocess.DEVNULL, env=env)


def zarr_spec(folder):
    return {"driver": "zarr3", "kvstore": {"driver": "file", "path": str(folder)}}


def write_zarr(folder, stack, codec, sharded=False):
    codec = {**codec, "configuration": dict(codec["configuration"])}
    if codec["name"] == "blosc":
        codec["configuration"]["typesize"] = stack.dtype.itemsize
    chunk = [1, 1, TILE, TILE]
    codecs = [{"name": "bytes", "configuration": {"endian": "little"}}, codec]
    if sharded:
        # A date's bands in one shard file, chunk after chunk like a vorn file's tiles.
        codecs = [{"name": "sharding_indexed",
                   "configuration": {"chunk_shape": chunk, "codecs": codecs,
                                     "index_codecs": [{"name": "bytes",
                                                       "configuration": {"endian": "little"}},
                                                      {"name": "crc32c"}],
                                     "index_location": "end"}}]
        chunk = [1, BANDS, SIZE, SIZE]
    metadata = {"shape": list(stack.shape), "data_type": str(stack.dtype),
                "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": chunk}},
                "codecs": codecs}
    store = ts.open({**zarr_spec(folder), "metadata": metadata}, create=True).result()
    store.write(stack).result()


def write_gtiff(folder, stack):
    profile = {"driver": "GTiff", "width": SIZE, "height": SIZE, "count": BANDS,
               "dtype": str(stack.dtype), "tiled": True, "blockxsize": TILE, "blockysize": TILE,
               "interleave": "band", "compress": "zstd", "zstd_level": 9,
               "predictor": 3 if stack.dtype.kind == "f" else 2, "num_threads": "all_cpus"}
    for d, path in enumerate(date_paths(folder)):
        with rasterio.open(path, "w", **profile) as ds:
            ds.write(stack[d])


def parse_variants(texts):
    """--vorn-variant values: {name: (profile, {variable: value})}."""
    out = {}
    for text in texts:
        name, _, rest = text.partition("=")
        profile, *pairs = rest.split(",")
        out[name] = (profile, dict(p.split("=", 1) for p in pairs))
    return out


def store_table(cli, variants=None):
    """store name: writer of its folder."""
    table = {f"vorn-{p}": (lambda f, s, p=p: write_vorn(f, s, cli, p)) for p in VORN_PROFILES}
    for name, (profile, env) in (variants or {}).items():
        table[f"vorn-{name}"] = lambda f, s, p=profile, e=env: write_vorn(f, s, cli, p, e)
    table.update({f"zarr-{n}": (lambda f, s, c=c: write_zarr(f, s, c)) for n, c in ZARR_CODECS.items()})
    table.update({f"zarr-sharded-{n}": (lambda f, s, c=ZARR_CODECS[n]: write_zarr(f, s, c, sharded=True))
                  for n in SHARDED_CODECS})
    table["gtiff-zstd9"] = write_gtiff
    return table


def ensure_stores(data_dir, stack, cli, rebuild, variants, wanted):
    """Writes each store once; later runs reuse them (and the checks catch stale ones)."""
    folders = {}
    for name, write in store_table(cli, variants).items():
        if name not in wanted:
            continue
        folder = data_dir / str(stack.dtype) / name
        if rebuild or not (folder / ".complete").exists():
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
            t0 = time.perf_counter()
            write(folder, stack)
            (folder / ".complete").touch()
            print(f"  wrote {name} in {time.perf_counter() - t0:.0f} s", file=sys.stderr)
        folders[name] = folder
    return folders


def store_size(folder):
    return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file() and p.suffix != ".vornspec")


# ------------------------------------------------------------------ readers
# Each adapter opens a store for a thread count and returns read(window, out),
# which fills out (dates, bands, h, w) with the window (y, x, h, w).

def vorn_reader(folder, threads, new_array=False):
    paths = [str(p) for p in date_paths(folder)]
    specs = [vorn.index(p) for p in paths]

    def read(window, out):
        y, x, h, w = window
        if new_array:
            return vorn.read_stack(paths, specs, (y, h, x, w), threads=threads)
        vorn.read_stack(paths, specs, (y, h, x, w), out=out, threads=threads)
        return out
    return read


def tensorstore_reader(folder, threads):
    # No cache pool: every read decodes its chunks.
    context = ts.Context({"data_copy_concurrency": {"limit": threads},
                          "file_io_concurrency": {"limit": threads}})
    store = ts.open(zarr_spec(folder), context=context, read=True).result()

    def read(window, out):
        y, x, h, w = window
        target = ts.array(out, copy=False, write=True, context=context)
        target.write(store[:, :, y:y + h, x:x + w].translate_to[0, 0, 0, 0]).result()
        return out
    return read


_zarr_threads = None


def zarr_python_reader(folder, threads):
    array = zarr.open_array(folder, mode="r")
    nd_buffer = default_buffer_prototype().nd_buffer

    def read(window, out):
        global _zarr_threads
        if _zarr_threads != threads:
            # zarr decodes on one process-wide executor, sized on creation.
            zarr.config.set({"threading.max_workers": threads})
            zarr.core.sync._executor = None
            zarr.core.sync._get_executor()
            _zarr_threads = threads
        y, x, h, w = window
        array.get_basic_selection((slice(None), slice(None), slice(y, y + h), slice(x, x + w)),
                                  out=nd_buffer.from_numpy_array(out))
        return out
    return read


def zarrs_reader(folder, threads):
    # zarr-python's indexing, zarrs' fetching and decoding on Rayon's global
    # pool (held to `threads` by RAYON_NUM_THREADS in this process).
    with zarr.config.set({"codec_pipeline.path": "zarrs.ZarrsCodecPipeline",
                          "codec_pipeline.strict": True,
                          "threading.max_workers": threads,
                          "codec_pipeline.chunk_concurrent_maximum": threads}):
        array = zarr.open_array(folder, mode="r")
    assert type(array._async_array.codec_pipeline).__name__ == "ZarrsCodecPipeline"
    nd_buffer = default_buffer_prototype().nd_buffer

    def read(window, out):
        y, x, h, w = window
        array.get_basic_selection((slice(None), slice(None), slice(y, y + h), slice(x, x + w)),
                                  out=nd_buffer.from_numpy_array(out))
        return out
    return read


_pools = {}


def pool_map(threads, fn, items):
    """fn over items on `threads` threads (inline at 1), for the GeoTIFF readers."""
    if threads == 1:
        for item in items:
            fn(item)
        return
    pool = _pools.setdefault(threads, concurrent.futures.ThreadPoolExecutor(threads))
    for _ in pool.map(fn, items):
        pass


def rasterio_reader(folder, threads):
    # GDAL decodes a read's tiles on `threads` threads, and a pool of as many
    # reads the dates' files (either alone was slower at 2 threads here).
    with rasterio.Env(GDAL_NUM_THREADS=threads):
        datasets = [rasterio.open(p) for p in date_paths(folder)]

    def read(window, out):
        y, x, h, w = window
        win = rasterio.windows.Window(x, y, w, h)

        def one(d):
            with rasterio.Env(GDAL_NUM_THREADS=threads):
                datasets[d].read(out=out[d], window=win)
        pool_map(threads, one, range(DATES))
        return out
    return read


def tifffile_reader(folder, threads):
    # tifffile's own segment decoder (imagecodecs' zstd and predictor) over
    # the tiles a window touches, on a pool of `threads`.
    pages, files = [], []
    for p in date_paths(folder):
        tif = tifffile.TiffFile(p)
        pages.append(tif.pages.first)
        files.append(tif.filehandle)
    page = pages[0]
    across, down = page.imagewidth // page.tilewidth, page.imagelength // page.tilelength
    fds = [f.fileno() for f in files]

    def read(window, out):
        y, x, h, w = window
        rows = range(y // TILE, (y + h - 1) // TILE + 1)
        cols = range(x // TILE, (x + w - 1) // TILE + 1)

        def one(job):
            d, b, r, c = job
            index = (b * down + r) * across + c
            pg = pages[d]
            data = os.pread(fds[d], pg.databytecounts[index], pg.dataoffsets[index])
            tile = pg.decode(data, index)[0].reshape(TILE, TILE)
            y0, x0 = max(y, r * TILE), max(x, c * TILE)
            y1, x1 = min(y + h, (r + 1) * TILE), min(x + w, (c + 1) * TILE)
            out[d, b, y0 - y:y1 - y, x0 - x:x1 - x] = tile[y0 - r * TILE:y1 - r * TILE,
                                                          x0 - c * TILE:x1 - c * TILE]
        pool_map(threads, one, [(d, b, r, c) for d in range(DATES) for b in range(BANDS)
                                for r in rows for c in cols])
        return out
    return read


def reader_table(variants=(), only=None):
    """(reader name, store name, adapter, thread counts): the default vorn first;
    only: texts of which a reader's name must hold one (vorn default is always kept)."""
    table = [(f"vorn {p}", f"vorn-{p}", vorn_reader, THREADS) for p in VORN_PROFILES]
    table += [(f"vorn {n}", f"vorn-{n}", vorn_reader, THREADS) for n in variants]
    table.append(("vorn default, new array", "vorn-default",
                  lambda f, t: vorn_reader(f, t, new_array=True), (1,)))
    for name in ZARR_CODECS:
        table.append((f"tensorstore {name}", f"zarr-{name}", tensorstore_reader, THREADS))
    for name in ZARR_CODECS:
        table.append((f"zarr-python {name}", f"zarr-{name}", zarr_python_reader, THREADS))
    for name in ZARR_CODECS:
        table.append((f"zarrs {name}", f"zarr-{name}", zarrs_reader, THREADS))
    for name in SHARDED_CODECS:
        table.append((f"tensorstore sharded-{name}", f"zarr-sharded-{name}", tensorstore_reader, THREADS))
        table.append((f"zarrs sharded-{name}", f"zarr-sharded-{name}", zarrs_reader, THREADS))
    table.append(("rasterio gtiff-zstd9", "gtiff-zstd9", rasterio_reader, THREADS))
    table.append(("tifffile gtiff-zstd9", "gtiff-zstd9", tifffile_reader, THREADS))
    if only:
        table = [r for r in table if r[0] == "vorn default" or any(t in r[0] for t in only)]
    return table


# ------------------------------------------------------------------ measuring

def check(name, read, stack, loads, buffers):
    for load, windows in loads.items():
        for y, x, h, w in windows:
            want = stack[:, :, y:y + h, x:x + w]
            # Every sample wrong beforehand, so a reader that skips some fails.
            buffers[load][...] = np.nan if stack.dtype.kind == "f" else np.invert(want)
            got = read((y, x, h, w), buffers[load])
            if not np.array_equal(got, want, equal_nan=stack.dtype.kind == "f"):
                raise SystemExit(f"FAIL: {name} differs from vorn's samples "
                                 f"({stack.dtype}, {load}, window y={y} x={x} {h}x{w})")


def measure(readers, stores, stack, loads, reps, threads):
    """({"median": {(reader, load): seconds}, "min": likewise}, {reader: CPU
    seconds per second of its reads}) at one thread count, readers interleaved."""
    buffers = {load: np.zeros((DATES, BANDS, ws[0][2], ws[0][3]), stack.dtype)
               for load, ws in loads.items()}
    opened = {}
    for name, store, adapter, counts in readers:
        if threads in counts:
            opened[name] = adapter(stores[store], threads)
            check(name, opened[name], stack, loads, buffers)  # also the warm-up
    times = {(name, load): [] for name in opened for load in loads}
    cpu = {name: [0.0, 0.0] for name in opened}  # CPU seconds, wall seconds
    order = np.random.default_rng(threads)
    for _ in range(reps):
        for load, windows in loads.items():
            for name in order.permutation(list(opened)):
                read = opened[name]
                c0, t0 = time.process_time(), time.perf_counter()
                for window in windows:
                    read(window, buffers[load])
                wall = time.perf_counter() - t0
                times[(name, load)].append(wall)
                cpu[name][0] += time.process_time() - c0
                cpu[name][1] += wall
    return ({"median": {key: statistics.median(v) for key, v in times.items()},
             "min": {key: min(v) for key, v in times.items()}},
            {name: c / w for name, (c, w) in cpu.items()})


# ------------------------------------------------------------------ printing

def frontier(points):
    """Names whose (size, speed) no other point matches or beats on both."""
    return {a for a, (sa, va) in points.items()
            if not any((sb <= sa and vb >= va) and (sb < sa or vb > va)
                       for b, (sb, vb) in points.items() if b != a)}


def report(dtype, readers, sizes, loads, stats, stat, reps, runs):
    """stats: {"median" or "min": {(reader, load, threads): seconds}}, the tables
    of `stat`; runs: {threads: (load averages before and after, {reader: CPU
    per wall second})}."""
    medians = stats[stat]
    threads = sorted(runs)
    raw = DATES * BANDS * SIZE * SIZE * np.dtype(dtype).itemsize
    cols = [(load, t) for load in loads for t in threads]
    head = "".join(f"{load + ' ' + str(t) + 't':>13}" for load, t in cols)
    print(f"\n== {TYPE_NAMES[dtype]}: {DATES} dates x {BANDS} bands x {SIZE}^2 "
          f"({raw / 1e6:.0f} MB raw), {'median' if stat == 'median' else 'minimum'} of {reps}")
    for t in threads:
        before, after = runs[t][0]
        print(f"{t} thread(s): load average {' '.join(f'{v:.2f}' for v in before)} at start, "
              f"{' '.join(f'{v:.2f}' for v in after)} at end")
    print("\nvorn default, milliseconds")
    print(f"{'':36}{head}")
    base = {c: medians[("vorn default", *c)] for c in cols}
    print(f"{'vorn default':36}" + "".join(f"{base[c] * 1e3:13.1f}" for c in cols))
    print("\ntime / vorn default time (below 1: faster than vorn default)")
    print(f"{'reader':36}{head}")
    for name, *_ in readers:
        cells = [f"{medians[(name, *c)] / base[c]:13.2f}" if (name, *c) in medians else f"{'-':>13}"
                 for c in cols]
        print(f"{name:36}" + "".join(cells))

    print("\nsize / vorn default size, and decode speed in MB/s of raw samples "
          "(* on the size/speed frontier of that column)")
    print(f"{'reader':36}{'size':>7}{head}")
    speed = {}
    for load, t in cols:
        mb = sum(h * w for _, _, h, w in loads[load]) * DATES * BANDS * np.dtype(dtype).itemsize / 1e6
        speed[(load, t)] = {name: (sizes[store], mb / medians[(name, load, t)])
                            for name, store, _, counts in readers
                            if t in counts and not name.endswith("new array")}
    fronts = {c: frontier(points) for c, points in speed.items()}
    for name, store, _, counts in readers:
        if name.endswith("new array"):
            continue
        cells = [f"{speed[c][name][1]:12.0f}{'*' if name in fronts[c] else ' '}" if name in speed[c]
                 else f"{'-':>13}" for c in cols]
        print(f"{name:36}{sizes[store] / sizes['vorn-default']:7.3f}" + "".join(cells))

    for kind, times in stats.items():
        by = "medians" if kind == "median" else "minima"
        print(f"\nthe quickest peer store of vorn default's size or larger, per column, by {by} "
              "(time / vorn default time; below 1: vorn default is slower)")
        print(f"{'workload':12}" + "".join(f"{str(t) + ' thread(s)':>42}" for t in threads))
        for load in loads:
            cells = []
            for t in threads:
                peers = [(times[(name, load, t)] / times[("vorn default", load, t)], name)
                         for name, store, _, counts in readers
                         if not name.startswith("vorn") and t in counts
                         and sizes[store] >= sizes["vorn-default"]]
                ratio, name = min(peers) if peers else (float("nan"), "none")
                cells.append(f"{name:>36}{ratio:6.2f}")
            print(f"{load:12}" + "".join(cells))

    print("\nCPU seconds per second of reading (all loads; at most about the thread count "
          "when a reader keeps to it)")
    print(f"{'reader':36}" + "".join(f"{str(t) + 't':>8}" for t in threads))
    for name, *_ in readers:
        print(f"{name:36}" + "".join(f"{runs[t][1][name]:8.2f}" if name in runs[t][1] else f"{'-':>8}"
                                     for t in threads))


def versions():
    names = ["numpy", "tensorstore", "zarr", "zarrs", "numcodecs", "rasterio", "tifffile", "imagecodecs"]
    found = [f"{n} {importlib.metadata.version(n)}" for n in names]
    return ", ".join(found) + f", GDAL {rasterio.__gdal_version__} (rasterio's wheel), " \
                              f"vorn {vorn.library_version}, Python {platform.python_version()}"


def warm(folders):
    """Reads every file of the stores, into the page cache."""
    for folder in folders:
        for p in folder.rglob("*"):
            if p.is_file():
                p.read_bytes()


def worker(args):
    """One thread count in this process: writes {"median", "min", "cpu", "load"} as JSON to --worker-out."""
    threads = args.worker
    assert os.environ.get("RAYON_NUM_THREADS") == str(threads), "set by the parent before Rayon starts"
    zarr.config.set({"threading.max_workers": threads})
    data = pathlib.Path(args.data)
    dtype = args.dtype[0]
    stack = np.load(data / dtype / "stack.npy", mmap_mode="r")
    readers = reader_table(parse_variants(args.vorn_variant), args.readers)
    stores = {store: data / dtype / store for _, store, _, _ in readers}
    warm(set(stores.values()))
    before = os.getloadavg()
    stats, cpu = measure(readers, stores, stack, chosen_loads(args), args.reps, threads)
    json.dump({**{kind: [[name, load, t] for (name, load), t in times.items()]
                  for kind, times in stats.items()}, "cpu": cpu,
               "load": [before, os.getloadavg()]}, open(args.worker_out, "w"))
    return 0


def chosen_loads(args):
    return {k: v for k, v in workloads().items() if not args.loads or k in args.loads}


def run_worker(args, dtype, threads, reps):
    """measure() at `threads` in a new process, Rayon's global pool held to that count."""
    env = {**os.environ, "RAYON_NUM_THREADS": str(threads)}
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), args.build, "--worker", str(threads),
           "--dtype", dtype, "--reps", str(reps), "--data", args.data]
    cmd += [f"--readers={t}" for t in args.readers or []]
    cmd += [f"--loads={t}" for t in args.loads or []]
    cmd += [f"--vorn-variant={t}" for t in args.vorn_variant]
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(cmd + ["--worker-out", f"{tmp}/result.json"], env=env, check=True)
        return json.loads(pathlib.Path(f"{tmp}/result.json").read_text())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", help="a vorn build folder (its libvorn and `vorn` tool are used)")
    ap.add_argument("--quick", action="store_true", help="UInt16 only, fewer repetitions")
    ap.add_argument("--dtype", action="append", choices=["uint16", "uint8", "float32"],
                    help="only these sample types (repeatable; default all, uint16 with --quick)")
    ap.add_argument("--threads", type=int, action="append", choices=THREADS,
                    help="only these thread counts (repeatable; default all)")
    ap.add_argument("--reps", type=int, help="timed repetitions (default 3, 2 with --quick)")
    ap.add_argument("--stat", choices=["median", "min"], default="median",
                    help="of the repetitions, for the tables (the quickest peers are shown by both)")
    ap.add_argument("--data", default=str(ROOT / "build" / "peer-data"), help="where the stores live")
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    ap.add_argument("--rebuild", action="store_true", help="rewrite the stores")
    ap.add_argument("--readers", action="append", metavar="TEXT",
                    help="only the readers whose name holds TEXT (vorn default always runs)")
    ap.add_argument("--loads", action="append", choices=["crop256", "win512a", "win512u", "whole"],
                    help="only these workloads")
    ap.add_argument("--vorn-variant", action="append", default=[], metavar="NAME=PROFILE[,VAR=VALUE...]",
                    help="also a vorn store packed with PROFILE under these environment variables, "
                         "read as 'vorn NAME' (packing rules compared side by side)")
    ap.add_argument("--worker", type=int, help=argparse.SUPPRESS)  # one thread count, in a child
    ap.add_argument("--worker-out", help=argparse.SUPPRESS)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    vorn.load_library(build / "src" / "libvorn.so")
    if args.worker:
        return worker(args)
    cli = build / "tools" / "vorn"
    reps = args.reps or (2 if args.quick else 3)
    dtypes = args.dtype or (["uint16"] if args.quick else ["uint16", "uint8", "float32"])
    thread_counts = sorted(set(args.threads or THREADS))

    print(f"peer benchmark: {DATES} dates x {BANDS} bands x {SIZE}^2 per stack, {TILE}^2 tiles or "
          f"chunks per band, files in the page cache, reads into a reused (8, 4, h, w) array")
    print(f"peers: {versions()}")
    print(f"load average at start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}, "
          f"{os.cpu_count()} CPUs")
    loads = chosen_loads(args)
    print("workloads: " + "; ".join(f"{k} = {len(v)} window(s) of {v[0][2]}^2" for k, v in loads.items()))
    variants = parse_variants(args.vorn_variant)
    readers = reader_table(variants, args.readers)
    start = time.perf_counter()
    for dtype in dtypes:
        stack = make_stack(pathlib.Path(args.corpus), dtype)
        stores = ensure_stores(pathlib.Path(args.data), stack, cli, args.rebuild, variants,
                               {store for _, store, _, _ in readers})
        np.save(pathlib.Path(args.data) / dtype / "stack.npy", stack)  # the workers' reference
        del stack
        sizes = {name: store_size(folder) for name, folder in stores.items()}
        stats, runs = {"median": {}, "min": {}}, {}
        for threads in thread_counts:
            result = run_worker(args, dtype, threads, reps)
            for kind, times in stats.items():
                for name, load, t in result[kind]:
                    times[(name, load, threads)] = t
            runs[threads] = (result["load"], result["cpu"])
        report(dtype, readers, sizes, loads, stats, args.stat, reps, runs)
        sys.stdout.flush()
    print(f"\nload average at end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}; "
          f"measuring took {time.perf_counter() - start:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
