"""vorn against the readers users pick for object storage, over HTTP, side by side in one run.

nginx on 127.0.0.1 serves the stores; a proxy in front of it (bench/latency_proxy,
splice(2), built with the benchmarks) holds every request for 20 or 80 ms,
object storage's round trip. The data is bench/peer_bench.py's UInt16 stack
(8 dates x 4 bands x 2048 x 2048 from ../shared/corpus), in 512 x 512 tiles
or chunks per store:

  vorn                  one file per date (`vorn pack --tile-size 512`), the
                        Python package's read_stack / read over /vsicurl/
  tensorstore           zarr v3, one shard per date (zstd 9), its http kvstore
  zarr-python (+zarrs)  the same shards through obstore's HTTPStore, with
                        zarr's own codec pipeline and with zarrs'
  rasterio              a COG per date (GDAL's COG driver, ZSTD, its default
                        interleave and overviews), GDAL's cloud settings
                        (EMPTY_DIR, merged ranges, multiplexing, NUM_THREADS)
  async-geotiff         the same COGs through obstore's HTTPStore

Workloads, each reader at 8 threads in a process of its own per delay:
a 512 x 512 window of all 8 dates (a different tile each repetition, so no
cache serves it), the whole stack, and a cold open of one date plus a
512 x 512 window (new handles and URLs GDAL has not seen). Printed: the
median time, requests of the last repetition (nginx's log), the time
against the latency bound (1 round warm, 2 cold, plus vorn's read of the
same window from local files), and the process's peak RSS (the whole
stack's 256 MiB destination included) beside its RSS after opening.

    ./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_BENCH=ON
    bench/peer_env.sh build/peer-venv
    build/peer-venv/bin/python bench/peer_net_bench.py build/release [--reps 5] [--delay 20 --delay 80]
"""

import argparse
import asyncio
import concurrent.futures
import json
import os
import pathlib
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import peer_bench as pb  # noqa: E402  (its stack, stores and vorn loading)

import numpy as np  # noqa: E402

DATES, BANDS, SIZE, TILE = pb.DATES, pb.BANDS, pb.SIZE, pb.TILE
THREADS = 8
READERS = ["vorn", "tensorstore", "zarr-python", "zarrs", "rasterio", "async-geotiff"]
LOADS = ["window", "whole", "cold"]
ROUNDS = {"window": 1, "whole": 1, "cold": 2}
# GDAL's settings for COGs in object storage (as rio-tiler and TiTiler set them).
CLOUD = {"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR", "GDAL_HTTP_MERGE_CONSECUTIVE_RANGES": "YES",
         "GDAL_HTTP_MULTIPLEX": "YES", "CPL_VSIL_CURL_ALLOWED_EXTENSIONS": ".tif",
         "GDAL_NUM_THREADS": str(THREADS), "VSI_CACHE": "TRUE"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """nginx on a free port with a log of each request, and one latency proxy per delay.

    Eight workers, as bench/net_support.hpp's: many answers at once are not held by the server."""

    def __init__(self, root, work, build, delays):
        self.port, self.log = free_port(), work / "access.log"
        conf = work / "nginx.conf"
        conf.write_text(
            f"worker_processes 8;\ndaemon off;\npid {work}/nginx.pid;\nerror_log {work}/error.log;\n"
            "events { worker_connections 1024; }\nhttp {\n"
            "  log_format r '$request_method $uri \"$http_range\" $body_bytes_sent';\n"
            f"  access_log {self.log} r;\n  keepalive_requests 100000;\n"
            f"  server {{ listen 127.0.0.1:{self.port}; root {root}; }}\n}}\n")
        self.procs = [subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)])]
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                break
            except OSError:
                time.sleep(0.02)
        self.proxies = {}
        for delay in delays:
            p = subprocess.Popen([str(build / "bench" / "latency_proxy"), str(self.port), str(delay)],
                                 stdout=subprocess.PIPE, text=True)
            self.procs.append(p)
            self.proxies[delay] = int(p.stdout.readline())

    def stop(self):
        for p in self.procs:  # each by its own process id
            p.send_signal(signal.SIGTERM)
            p.wait()


def requests_in(log):
    with open(log) as f:
        return sum(1 for _ in f)


# ------------------------------------------------------------------ stores

def write_cogs(folder, stack):
    import rasterio
    import rasterio.transform
    # Georeferenced, as COGs are (async-geotiff refuses a TIFF without GeoKeys).
    where = {"crs": "EPSG:32631", "transform": rasterio.transform.from_origin(500000, 5000000, 10, 10)}
    for d in range(DATES):
        with rasterio.open(folder / f"d{d}.tif", "w", driver="COG", width=SIZE, height=SIZE, count=BANDS,
                           dtype=str(stack.dtype), compress="ZSTD", blocksize=TILE,
                           num_threads="all_cpus", **where) as ds:
            ds.write(stack[d])


def ensure_stores(root, stack, cli):
    table = {"vorn": lambda f: pb.write_vorn(f, stack, cli, "default"),
             "zarr": lambda f: pb.write_zarr(f, stack, pb.ZARR_CODECS["zstd9"], sharded=True),
             "cog": lambda f: write_cogs(f, stack)}
    for name, write in table.items():
        folder = root / name
        if not (folder / ".complete").exists():
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
            write(folder)
            (folder / ".complete").touch()
    os.chmod(root, 0o755)


# ------------------------------------------------------------------ readers
# Each opener takes (base URL, local root) and returns
# read(load, window, rep, out) for the three loads; window (y, x, h, w).

def vorn_opener(base, root):
    import vorn
    names = [f"vorn/d{d}.tif" for d in range(DATES)]
    specs = [vorn.index(str(root / n)) for n in names]
    urls = ["/vsicurl/" + base + n for n in names]

    def read(load, window, rep, out):
        y, x, h, w = window
        if load == "cold":
            # A URL GDAL has not seen: nothing of it is cached.
            vorn.read(urls[0] + f"?cold={rep}", specs[0], (y, h, x, w), out=out[0], threads=THREADS)
        else:
            vorn.read_stack(urls, specs, (y, h, x, w), out=out, threads=THREADS)
    return read


def vorn_local(root):
    import vorn
    paths = [str(root / f"vorn/d{d}.tif") for d in range(DATES)]
    specs = [vorn.index(p) for p in paths]

    def read(load, window, out):
        y, x, h, w = window
        if load == "cold":
            vorn.read(paths[0], vorn.index(paths[0]), (y, h, x, w), out=out[0], threads=THREADS)
        else:
            vorn.read_stack(paths, specs, (y, h, x, w), out=out, threads=THREADS)
    return read


def tensorstore_opener(base, root):
    import tensorstore as ts

    def open_store():
        context = ts.Context({"data_copy_concurrency": {"limit": THREADS}})
        spec = {"driver": "zarr3", "kvstore": {"driver": "http", "base_url": base + "zarr/"}}
        return ts.open(spec, context=context, read=True).result(), context
    warm = open_store()

    def read(load, window, rep, out):
        y, x, h, w = window
        store, context = open_store() if load == "cold" else warm
        dates = slice(0, 1) if load == "cold" else slice(None)
        target = ts.array(out, copy=False, write=True, context=context)
        target.write(store[dates, :, y:y + h, x:x + w].translate_to[0, 0, 0, 0]).result()
    return read


def zarr_opener(base, root, zarrs):
    import obstore.store
    import zarr
    import zarr.storage
    from zarr.core.buffer import default_buffer_prototype
    config = {"threading.max_workers": THREADS, "async.concurrency": 64}
    if zarrs:
        config.update({"codec_pipeline.path": "zarrs.ZarrsCodecPipeline", "codec_pipeline.strict": True,
                       "codec_pipeline.chunk_concurrent_maximum": THREADS})
    zarr.config.set(config)
    nd_buffer = default_buffer_prototype().nd_buffer

    def open_array():
        store = zarr.storage.ObjectStore(obstore.store.HTTPStore.from_url(base + "zarr", client_options={"allow_http": True}), read_only=True)
        return zarr.open_array(store=store, mode="r")
    warm = open_array()

    def read(load, window, rep, out):
        y, x, h, w = window
        array = open_array() if load == "cold" else warm
        dates = slice(0, 1) if load == "cold" else slice(None)
        array.get_basic_selection((dates, slice(None), slice(y, y + h), slice(x, x + w)),
                                  out=nd_buffer.from_numpy_array(out))
    return read


def rasterio_opener(base, root):
    import rasterio
    import rasterio.windows
    env = rasterio.Env(**CLOUD)
    env.__enter__()
    urls = [base + f"cog/d{d}.tif" for d in range(DATES)]
    datasets = [rasterio.open(u) for u in urls]
    pool = concurrent.futures.ThreadPoolExecutor(DATES)

    def read(load, window, rep, out):
        y, x, h, w = window
        win = rasterio.windows.Window(x, y, w, h)
        if load == "cold":
            with rasterio.open(urls[0] + f"?cold={rep}") as ds:
                ds.read(out=out[0], window=win)
            return

        def one(d):
            with rasterio.Env(**CLOUD):
                datasets[d].read(out=out[d], window=win)
        list(pool.map(one, range(DATES)))
    return read


def async_geotiff_opener(base, root):
    import async_geotiff
    import obstore.store
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    async def opened(count):
        store = obstore.store.HTTPStore.from_url(base + "cog", client_options={"allow_http": True})
        return await asyncio.gather(*(async_geotiff.GeoTIFF.open(f"d{d}.tif", store=store)
                                      for d in range(count)))

    def open_all(count):
        return loop.run_until_complete(opened(count))
    warm = open_all(DATES)

    def read(load, window, rep, out):
        y, x, h, w = window
        tiffs = open_all(1) if load == "cold" else warm
        win = async_geotiff.Window(col_off=x, row_off=y, width=w, height=h)
        async def gathered():
            return await asyncio.gather(*(t.read(window=win) for t in tiffs))
        arrays = loop.run_until_complete(gathered())
        for d, a in enumerate(arrays):
            out[d] = a.data
    return read


OPENERS = {"vorn": vorn_opener, "tensorstore": tensorstore_opener,
           "zarr-python": lambda b, r: zarr_opener(b, r, False), "zarrs": lambda b, r: zarr_opener(b, r, True),
           "rasterio": rasterio_opener, "async-geotiff": async_geotiff_opener}


def windows(reps):
    """A different 512 x 512 tile per repetition (and for the warm-up)."""
    across = SIZE // TILE
    return [((k * 5 + 3) % (across * across) // across * TILE, (k * 5 + 3) % across * TILE, TILE, TILE)
            for k in range(reps + 1)]


def worker(args):
    """One reader at one delay in this process: its times, requests and memory as JSON."""
    root, base = pathlib.Path(args.root), args.base
    stack = np.load(pathlib.Path(args.root).parent / "stack.npy", mmap_mode="r")
    read = OPENERS[args.worker](base, root)
    result, last = {}, {}
    rss_open = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for load in LOADS:
        wins = [(0, 0, SIZE, SIZE)] * (args.reps + 1) if load == "whole" else windows(args.reps)
        times = []
        out = np.zeros((1 if load == "cold" else DATES, BANDS) + wins[0][2:], np.uint16)
        for rep, win in enumerate(wins):
            before = requests_in(args.log)
            t0 = time.perf_counter()
            read(load, win, rep, out)
            times.append(time.perf_counter() - t0)
            requests = requests_in(args.log) - before
        result[load] = {"seconds": statistics.median(times[1:]), "requests": requests}
        last[load] = (out, win)
    # Before the checks, which bring the source's samples into memory.
    result["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    result["rss_open_mb"] = rss_open / 1024
    for load, (out, (y, x, h, w)) in last.items():
        if not np.array_equal(out, stack[:out.shape[0], :, y:y + h, x:x + w]):
            raise SystemExit(f"{args.worker} {load}: wrong pixels")
    if args.worker == "vorn":
        local = vorn_local(root)
        for load in LOADS:
            wins = [(0, 0, SIZE, SIZE)] * (args.reps + 1) if load == "whole" else windows(args.reps)
            times = []
            out = np.zeros((1 if load == "cold" else DATES, BANDS) + wins[0][2:], np.uint16)
            for win in wins:
                t0 = time.perf_counter()
                local(load, win, out)
                times.append(time.perf_counter() - t0)
            result[load]["local"] = statistics.median(times[1:])
    json.dump(result, open(args.worker_out, "w"))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", help="a vorn build folder with the benchmarks (libvorn, vorn, latency_proxy)")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--delay", type=int, action="append", help="ms a request (default 20 and 80)")
    ap.add_argument("--reader", action="append", choices=READERS)
    ap.add_argument("--data", default=str(pb.ROOT / "build" / "peer-net-data"))
    ap.add_argument("--corpus", default=str(pb.ROOT.parent / "shared" / "corpus"))
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    for hidden in ("--worker-out", "--root", "--base", "--log"):
        ap.add_argument(hidden, help=argparse.SUPPRESS)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    import vorn
    vorn.load_library(build / "src" / "libvorn.so")
    if args.worker:
        return worker(args)
    if shutil.which("nginx") is None:
        print("nginx not installed")
        return 1
    delays, readers = args.delay or [20, 80], args.reader or READERS
    data = pathlib.Path(args.data)
    root = data / "www"
    root.mkdir(parents=True, exist_ok=True)
    if not (data / "stack.npy").exists():
        np.save(data / "stack.npy", pb.make_stack(pathlib.Path(args.corpus), "uint16"))
    ensure_stores(root, np.load(data / "stack.npy", mmap_mode="r"), build / "tools" / "vorn")
    os.chmod(data, 0o755)
    work = pathlib.Path(tempfile.mkdtemp(prefix="vorn_peer_net_"))
    os.chmod(work, 0o755)
    server = Server(root, work, build, delays)
    results = {}
    try:
        for delay in delays:
            base = f"http://127.0.0.1:{server.proxies[delay]}/"
            for name in readers:
                out = work / f"{name}-{delay}.json"
                cmd = [sys.executable, __file__, str(build), "--worker", name, "--worker-out", str(out),
                       "--root", str(root), "--base", base, "--log", str(server.log), "--reps", str(args.reps),
                       "--data", args.data]
                env = {**os.environ, "RAYON_NUM_THREADS": str(THREADS)}
                r = subprocess.run(cmd, env=env, capture_output=True, text=True)
                if r.returncode != 0:
                    lines = [l for l in r.stderr.strip().splitlines() if l.strip() not in ("}", "{", ")")]
                    err = (lines or ["failed"])[-1].strip()
                    results[(name, delay)] = err
                    print(f"  {name} at {delay} ms: {err}", file=sys.stderr)
                    continue
                results[(name, delay)] = json.loads(out.read_text())
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"\n8 dates x 4 bands x {SIZE}^2 UInt16 over HTTP, {THREADS} threads, median of {args.reps}; "
          f"load average {os.getloadavg()[0]:.1f}")
    print("ratio: time / latency bound (rounds x delay + vorn's local read); peak: the process's peak RSS"
          " (the whole stack's 256 MiB destination included), and its RSS after opening")
    for delay in delays:
        vorn_result = results.get(("vorn", delay))
        print(f"\n== {delay} ms a request")
        print(f"{'reader':<14}" + "".join(f" | {load + ' (req, ms, ratio)':<27}" for load in LOADS) + " | peak MiB (open)")
        for name in readers:
            r = results[(name, delay)]
            if isinstance(r, str):
                print(f"{name:<14} | {r}")
                continue
            cells = []
            for load in LOADS:
                c = r[load]
                ratio = ""
                if isinstance(vorn_result, dict):
                    bound = ROUNDS[load] * delay / 1000 + vorn_result[load]["local"]
                    ratio = f"{c['seconds'] / bound:5.2f}x"
                cells.append(f" | {c['requests']:4d} {c['seconds'] * 1e3:8.1f} {ratio:>7}     ")
            print(f"{name:<14}" + "".join(cells) + f" | {r['rss_mb']:5.0f} ({r['rss_open_mb']:.0f})")
        if isinstance(vorn_result, dict):
            print("vorn local:   " + ", ".join(f"{load} {vorn_result[load]['local'] * 1e3:.1f} ms" for load in LOADS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
