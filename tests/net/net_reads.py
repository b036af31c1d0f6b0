#!/usr/bin/env python3
"""Reads over HTTP and S3 against real servers on 127.0.0.1.

nginx (its access log records each request's Range header) serves files to
/vsicurl/; an S3 server (moto) serves them to /vsis3/. Every read is compared
byte for byte with the same read from local disk, and the requests it made
are counted from the server's log: one per contiguous byte run of the read,
plus what GDAL's own open asks for.

Usage: net_reads.py VORN_CLI PLUGIN_DIR http|s3 [MOTO_SERVER]
Exit 77 when the server is not available (the test is then skipped).
"""

import base64
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
TILE = 256
GEO_TILE = 32
SIZE = 1024
BANDS = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited early")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def write_npy(path, bands, height, width, seed):
    """Little-endian uint16 noise (it hardly compresses, so tiles are large)."""
    rng = random.Random(seed)
    header = "{'descr': '<u2', 'fortran_order': False, 'shape': (%d, %d, %d), }" % (
        bands, height, width)
    header += " " * (63 - (len(header) + 10) % 64) + "\n"
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode())
        f.write(rng.randbytes(bands * height * width * 2))


def linked_library(program, name):
    """The path of the library called name that program loads, or ""."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.strip().startswith(name) and "=>" in line:
            return line.split("=>")[1].split()[0]
    return ""


def sanitizer_runtime(program):
    """The sanitizer runtime a sanitizer build's program links, or "": GDAL's
    own programs need it loaded first to load such a build's plug-in."""
    return linked_library(program, "libasan") or linked_library(program, "libtsan")


def plugin_env(cli, plugins):
    """What GDAL's own programs need to load the plug-in."""
    env = {"GDAL_DRIVER_PATH": plugins}
    runtime = sanitizer_runtime(cli)
    if runtime:
        env.update(LD_PRELOAD=runtime, ASAN_OPTIONS="detect_leaks=0")
    return env


class Server:
    """A server process started by the test and stopped by its pid; its log
    is read whole to count requests."""

    log = ""

    def lines(self):
        # nginx logs a request once it has sent the answer, which the client
        # may already hold: a moment for the last lines to land.
        time.sleep(0.1)
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def mark(self):
        return len(self.lines())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)


class Nginx(Server):
    # GETs of GDAL's own open: none (its HEAD is not counted).
    open_gets = 0

    def __init__(self, root, work):
        self.port = free_port()
        self.log = os.path.join(work, "access.log")
        conf = os.path.join(work, "nginx.conf")
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp, exist_ok=True)
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format ranges '$request_method $uri "$http_range" $status';
  access_log {self.log} ranges;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{ listen 127.0.0.1:{self.port}; root {root}; }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", work],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc)

    def url(self, name):
        return f"/vsicurl/http://127.0.0.1:{self.port}/{name}"

    def ranges_since(self, mark, name):
        """Range GETs of one file since mark (GDAL's HEAD and listings are not)."""
        return [l for l in self.lines()[mark:] if l.startswith(f"GET /{name} ") and '"-"' not in l]


class Moto(Server):
    # GDAL's open of an S3 object reads its start with one GET (moto logs no
    # Range header, so every GET of the object counts).
    open_gets = 1

    def __init__(self, server, work):
        self.port = free_port()
        self.log = os.path.join(work, "moto.log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([server, "-H", "127.0.0.1", "-p", str(self.port)],
                                         stdout=out, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.proc)
        self.put("/vorn")

    def put(self, path, data=b""):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method="PUT",
                                     headers={"Content-Type": "application/octet-stream"})
        urllib.request.urlopen(req, timeout=20).read()

    def url(self, name):
        return f"/vsis3/vorn/{name}"

    def env(self):
        return {"AWS_S3_ENDPOINT": f"127.0.0.1:{self.port}", "AWS_HTTPS": "NO",
                "AWS_VIRTUAL_HOSTING": "FALSE", "AWS_ACCESS_KEY_ID": "vorn",
                "AWS_SECRET_ACCESS_KEY": "vorn", "AWS_REGION": "us-east-1",
                "AWS_NO_SIGN_REQUEST": "NO"}

    def ranges_since(self, mark, name):
        return [l for l in self.lines()[mark:] if f"GET /vorn/{name} HTTP" in l]


class Check:
    failures = 0

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            Check.failures += 1


def finish(work, *servers):
    """Stops the servers a test started, removes its folder, and gives the
    test's exit status."""
    for server in servers:
        if server is not None:
            server.stop()
    shutil.rmtree(work, ignore_errors=True)
    return 1 if Check.failures else 0


def needs_curl(library):
    """Whether library itself links curl (ldd would also list what its own
    dependencies link, such as PROJ's curl)."""
    out = subprocess.run(["readelf", "-d", library], capture_output=True, text=True).stdout
    return any("(NEEDED)" in line and "[libcurl" in line for line in out.splitlines())


def main():
    cli, plugins, kind = sys.argv[1], sys.argv[2], sys.argv[3]
    moto_server = sys.argv[4] if len(sys.argv) > 4 else ""
    # Network reads go through GDAL's /vsicurl/ and /vsis3/, which a GDAL
    # built without curl lacks.
    gdal = linked_library(cli, "libgdal.so")
    if gdal and not needs_curl(gdal):
        print(f"{gdal} was built without curl: it has no /vsicurl/ or /vsis3/")
        return SKIP
    if kind == "http" and shutil.which("nginx") is None:
        print("nginx not installed")
        return SKIP
    if kind == "s3" and not (moto_server and os.path.exists(moto_server)):
        print("moto_server not installed (scripts/net_env.sh)")
        return SKIP
    check = Check()
    work = tempfile.mkdtemp(prefix="vorn_net_")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    root = os.path.join(work, "www")
    os.makedirs(root)
    env = dict(os.environ, GDAL_DISABLE_READDIR_ON_OPEN="EMPTY_DIR", CPL_VSIL_CURL_USE_HEAD="YES")

    def run(args, extra_env=None):
        return subprocess.run(args, capture_output=True, text=True, timeout=120,
                              env=dict(env, **(extra_env or {})))

    src = os.path.join(work, "src.npy")
    write_npy(src, BANDS, SIZE, SIZE, seed=7)
    local = os.path.join(root, "img.tif")
    r = run([cli, "pack", "-q", src, local, "--tile-size", str(TILE)])
    check(r.returncode == 0, "pack " + r.stderr.strip())
    with open(local + ".vornspec", "rb") as f:
        blob = f.read()
    spec = local + ".vornspec"
    # A copy cut short inside its last tile, for the failure case.
    with open(local, "rb") as f:
        data = f.read()
    with open(os.path.join(root, "cut.tif"), "wb") as f:
        f.write(data[:len(data) - 1000])
    shutil.copy(local, os.path.join(root, "twin.tif"))
    # The same pixels georeferenced, as a tiled GeoTIFF and packed from it;
    # the packed copy without its sidecar, so an open by name indexes it.
    # Small tiles, so that the tables of tile offsets and sizes outgrow the
    # first bytes GDAL's open fetches.
    geo_gtiff = os.path.join(root, "geo_gtiff.tif")
    r = run(["gdal_translate", "-q", "-of", "GTiff", "-oo", "VORN_HEADER=" + spec,
             "-a_srs", "EPSG:32633", "-a_ullr", "500000", "4001024", "501024", "4000000",
             "-co", "TILED=YES", "-co", f"BLOCKXSIZE={GEO_TILE}", "-co", f"BLOCKYSIZE={GEO_TILE}",
             "-co", "INTERLEAVE=BAND", "-co", "BIGTIFF=YES", "-co", "COMPRESS=ZSTD",
             local, geo_gtiff], plugin_env(cli, plugins))
    check(r.returncode == 0, "GeoTIFF copy " + r.stderr.strip())
    r = run([cli, "pack", "-q", geo_gtiff, os.path.join(root, "geo.tif"), "--tile-size", str(GEO_TILE)])
    check(r.returncode == 0, "pack the GeoTIFF " + r.stderr.strip())
    os.remove(os.path.join(root, "geo.tif.vornspec"))

    server = None
    try:
        if kind == "http":
            server = Nginx(root, work)
            extra = {}
        else:
            server = Moto(moto_server, work)
            for name in ("img.tif", "cut.tif", "twin.tif", "geo_gtiff.tif", "geo.tif"):
                with open(os.path.join(root, name), "rb") as f:
                    server.put(f"/vorn/{name}", f.read())
            extra = server.env()

        # Windows (y,h,x,w), bands and the runs they make. Tiles of noise are
        # far larger than the merge gap, so runs are the adjacent tiles, cut
        # at the 4 MiB piece after 31 tiles (of 128 KiB and a header): the
        # whole file's 48 tiles make 2 runs, the unaligned window's two rows
        # of 9 adjacent tiles 1 run each.
        cases = [
            ("whole file", None, None, 2),
            ("aligned 2x2 tiles, all bands", "256,512,0,512", None, 2),
            ("unaligned window, all bands", "100,300,200,500", None, 2),
            ("one band of a tile row", "0,256,0,1024", "2", 4),
        ]
        for threads in (1, 2):
            for name, window, bands, runs in cases:
                args = ["--spec", spec, "--threads", str(threads)]
                if window:
                    args += ["--window", window]
                if bands:
                    args += ["--bands", bands]
                want = os.path.join(work, "want.npy")
                got = os.path.join(work, "got.npy")
                r = run([cli, "read", local, "-o", want] + args)
                check(r.returncode == 0, f"local read {name}: {r.stderr.strip()}")
                mark = server.mark()
                r = run([cli, "read", server.url("img.tif"), "-o", got] + args, extra)
                check(r.returncode == 0 and r.stderr == "",
                      f"{kind} read {name}, threads {threads}: {r.stderr.strip()}")
                same = r.returncode == 0 and open(want, "rb").read() == open(got, "rb").read()
                check(same, f"{kind} read {name}, threads {threads}: same bytes as local")
                seen = server.ranges_since(mark, "img.tif")
                check(len(seen) == runs + server.open_gets,
                      f"{kind} read {name}, threads {threads}: {len(seen)} requests, runs {runs}"
                      f" + {server.open_gets} of the open")

        # A stack of two files, one selected twice: the runs of both requested
        # together, the repeated image's tiles fetched once.
        for threads in (1, 2):
            args = ["--spec", spec, "--spec", spec, "--select", "2,1,2", "--window", "256,512,0,512",
                    "--threads", str(threads), "-o"]
            want, got = os.path.join(work, "want.npy"), os.path.join(work, "got.npy")
            r = run([cli, "read", "--stack", local, os.path.join(root, "twin.tif")] + args + [want])
            check(r.returncode == 0, f"local stack: {r.stderr.strip()}")
            mark = server.mark()
            r = run([cli, "read", "--stack", server.url("img.tif"), server.url("twin.tif")] + args
                    + [got], extra)
            same = r.returncode == 0 and open(want, "rb").read() == open(got, "rb").read()
            check(same and r.stderr == "", f"{kind} stack, threads {threads}: {r.stderr.strip()}")
            seen = server.ranges_since(mark, "img.tif") + server.ranges_since(mark, "twin.tif")
            check(len(seen) == 2 * 2 + 2 * server.open_gets,
                  f"{kind} stack, threads {threads}: {len(seen)} requests")

        # A file cut short: the message names the tile, the read fails whole,
        # and the intact file still reads afterwards in the same process.
        r = run([cli, "read", server.url("cut.tif"), "--spec", spec, "--threads", "2"], extra)
        last_band_tile = f"band {BANDS}, tile row {SIZE // TILE - 1} column {SIZE // TILE - 1}"
        check(r.returncode != 0 and "vorn: short read at " in r.stderr
              and last_band_tile in r.stderr and r.stderr.count("\n") == 1,
              f"{kind} short file: {r.stderr.strip()}")

        # The plug-in through GDAL's own program: same pixels as from disk.
        b64 = base64.b64encode(blob).decode()
        plug = dict(extra, **plugin_env(cli, plugins))
        outs = []
        for path, name in ((local, "local"), (server.url("img.tif"), kind)):
            out = os.path.join(work, f"plugin_{name}.tif")
            mark = server.mark()
            r = run(["gdal_translate", "-q", "-of", "GTiff", "-oo", f"VORN_HEADER={b64}",
                     "-oo", "NUM_THREADS=2", "-srcwin", "100", "100", "700", "600",
                     path, out], plug)
            check(r.returncode == 0 and r.stderr == "", f"plug-in {name}: {r.stderr.strip()}")
            outs.append(out)
            if name == kind:
                seen = server.ranges_since(mark, "img.tif")
                # One tile per request at most, and one read of the directory
                # for the georeferencing that gdal_translate copies.
                check(0 < len(seen) <= 3 * 4 * BANDS + 1, f"plug-in {kind}: {len(seen)} requests")
        r = run(["cmp", outs[0], outs[1]])
        check(r.returncode == 0, f"plug-in {kind}: same pixels as local")

        # Opening a georeferenced file by name (no blob: the plug-in indexes
        # it) and reading its georeferencing takes no more requests than
        # GTiff's open of the same pixels and georeferencing as a tiled
        # GeoTIFF; gdalinfo opens each and asks for both.
        counts, infos = {}, {}
        for name, driver in (("geo_gtiff.tif", "GTiff"), ("geo.tif", "VORN")):
            mark = server.mark()
            r = run(["gdalinfo", "-nomd", "-if", driver, server.url(name)], plug)
            check(r.returncode == 0, f"gdalinfo {driver} {kind}: {r.stderr.strip()}")
            counts[driver] = len(server.ranges_since(mark, name))
            infos[driver] = [l for l in r.stdout.splitlines()
                             if l.startswith(("Origin", "Pixel Size", "    ID[\"EPSG\""))]
            mark = server.mark()
            out = os.path.join(work, f"window_{driver}.tif")
            r = run(["gdal_translate", "-q", "-if", driver, "-srcwin", "100", "100", "300", "200",
                     server.url(name), out], plug)
            check(r.returncode == 0, f"gdal_translate {driver} {kind}: {r.stderr.strip()}")
            counts[driver + " window"] = len(server.ranges_since(mark, name))
        check(infos["VORN"] == infos["GTiff"] and infos["GTiff"],
              f"gdalinfo {kind}: the same georeferencing {infos}")
        check(counts["VORN"] <= counts["GTiff"],
              f"open by name {kind}: {counts['VORN']} requests, GTiff {counts['GTiff']}")
        check(counts["VORN window"] <= counts["GTiff window"],
              f"gdal_translate window by name {kind}: {counts['VORN window']} requests, "
              f"GTiff {counts['GTiff window']}")
    finally:
        status = finish(work, server)
    return status


if __name__ == "__main__":
    sys.exit(main())
