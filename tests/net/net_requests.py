#!/usr/bin/env python3
"""Requests the plug-in makes over HTTP, counted from nginx's access log, as
a GIS client reads: in GDAL's own process (Debian's GDAL bindings), so the
dataset and its caches live from one read to the next.

- Band by band: a window of band 1, then the same window of bands 2 to 4,
  takes requests for band 1 only; the other bands' frames came with it.
- One band of the whole file, with a frame cache too small for the others'
  frames, fetches that band's bytes only.
- Block reads along the file (GDAL's own ReadBlock, as gdal_translate and
  QGIS's block reads go) take about one request per row of tiles, not one
  per tile.
- Band by band zoomed out: band 1's read from the overviews brings the
  other bands' overview blocks in the same round, so bands 2 to 4 make no
  request.
- Opening a packed file by name (its .vornspec beside it) takes at most the
  requests GTiff's open of a GeoTIFF takes, plus the .vornspec's; where the
  file records its overview levels, none for its .ovr, which the first
  reduced read opens (and reads the .ovr's pixels). A file without the
  record still reports its .ovr's levels.

Usage (Debian's python3): net_requests.py VORN_CLI PLUGIN_DIR
Exit 77 when nginx, the bindings or a matching GDAL are missing.
"""

import base64
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from net_reads import (SKIP, Check, Nginx, finish, linked_library,  # noqa: E402
                       sanitizer_runtime, write_npy)

SIZE = 1024
TILE = 256
BANDS = 4


def main():
    cli, plugins = sys.argv[1], sys.argv[2]
    # A sanitizer build's plug-in loads into this process only after its runtime.
    runtime = sanitizer_runtime(cli)
    if runtime and runtime not in os.environ.get("LD_PRELOAD", ""):
        env = dict(os.environ, LD_PRELOAD=runtime, ASAN_OPTIONS="detect_leaks=0")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    if shutil.which("nginx") is None:
        print("nginx not installed")
        return SKIP
    # Before the bindings load: GDAL registers its drivers, the plug-in
    # among them, on import.
    os.environ["GDAL_DRIVER_PATH"] = plugins
    try:
        from osgeo import gdal
    except ImportError:
        print("GDAL's Python bindings not installed")
        return SKIP
    plugin = os.path.join(plugins, "gdal_VORN.so")
    theirs = os.path.realpath(linked_library(plugin, "libgdal.so"))
    if not theirs or "/usr/lib" not in theirs:
        print(f"the plug-in links {theirs}, not the GDAL of these bindings")
        return SKIP
    check = Check()
    work = tempfile.mkdtemp(prefix="vorn_requests_")
    os.chmod(work, 0o755)
    root = os.path.join(work, "www")
    os.makedirs(root)
    src = os.path.join(work, "src.npy")
    write_npy(src, BANDS, SIZE, SIZE, seed=5)
    local = os.path.join(root, "img.tif")
    r = subprocess.run([cli, "pack", "-q", src, local, "--tile-size", str(TILE)],
                       capture_output=True, text=True)
    check(r.returncode == 0, "pack " + r.stderr.strip())
    with open(local + ".vornspec", "rb") as f:
        b64 = base64.b64encode(f.read()).decode()
    gdal.SetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR")
    gdal.UseExceptions()
    server = None
    try:
        server = Nginx(root, work)
        url = server.url("img.tif")

        def ranges(mark, name="img.tif"):
            return server.ranges_since(mark, name)

        def fetched(lines):
            total = 0
            for line in lines:
                first, last = line.split('"bytes=')[1].split('"')[0].split("-")
                total += int(last) - int(first) + 1
            return total

        def open_packed(cache_mb=None):
            gdal.SetConfigOption("VORN_FRAME_CACHE", cache_mb)
            ds = gdal.OpenEx(url, gdal.OF_RASTER, open_options=[f"VORN_HEADER={b64}"])
            gdal.SetConfigOption("VORN_FRAME_CACHE", None)
            return ds

        # Band by band, as QGIS draws: band 1's window brings the others'.
        ds = open_packed()
        window = (300, 200, 500, 400)  # x, y, w, h: 3 x 3 tile positions
        counts = []
        for band in range(1, BANDS + 1):
            mark = server.mark()
            ds.GetRasterBand(band).ReadRaster(*window)
            counts.append(len(ranges(mark)))
        check(1 <= counts[0] <= 3 and counts[1:] == [0] * (BANDS - 1),
              f"band by band: requests per band {counts} (one per row of tiles, then none)")
        ds = None

        # One band of the whole file, the others' frames too many to keep:
        # that band's bytes alone.
        # At object storage's round trip, where bridging a gap would save
        # little (the measured latency varies with the build and the load).
        gdal.SetConfigOption("VORN_NET_LATENCY", "20")
        ds = open_packed(cache_mb="1")
        mark = server.mark()
        ds.GetRasterBand(2).ReadRaster(0, 0, SIZE, SIZE)
        seen = ranges(mark)
        # Frames of noise are all about the same size: a band is a quarter of the file.
        band_bytes = os.path.getsize(local) // BANDS
        check(fetched(seen) <= band_bytes * 1.05,
              f"one band of the whole file: {fetched(seen)} bytes fetched, the band's about {band_bytes}"
              f" in {len(seen)} requests")
        ds = None
        gdal.SetConfigOption("VORN_NET_LATENCY", None)

        # Opening by name, as gdalinfo does (size, georeferencing, overviews,
        # metadata), with GDAL's sibling list empty (EMPTY_DIR): no more
        # requests, HEADs and sidecar probes included, than GTiff's open of
        # the same pixels as a tiled GeoTIFF, but for the .ovr's.
        gdal.Translate(os.path.join(root, "gtiff.tif"), local, format="GTiff",
                       creationOptions=["TILED=YES", "COMPRESS=ZSTD"])

        def every_request(mark, stem):
            return [l for l in server.lines()[mark:] if l.split(" ")[1].startswith(f"/{stem}")]

        # A copy GDAL has not seen in this process: nothing of it is cached.
        shutil.copy(local, os.path.join(root, "fresh.tif"))
        shutil.copy(local + ".vornspec", os.path.join(root, "fresh.tif.vornspec"))
        opened = {}
        for stem, driver in (("gtiff", "GTiff"), ("fresh", "VORN")):
            mark = server.mark()
            ds = gdal.OpenEx(server.url(f"{stem}.tif"), gdal.OF_RASTER, allowed_drivers=[driver])
            ds.GetGeoTransform()
            ds.GetRasterBand(1).GetOverviewCount()
            ds.GetMetadata()
            ds.GetRasterBand(1).GetMetadata()
            ds = None
            opened[driver] = every_request(mark, stem)
        # A packed file's overviews can only lie beside it: its .ovr is
        # looked for with one request even so.
        check(len(opened["VORN"]) <= len(opened["GTiff"]) + 1,
              f"open by name: {len(opened['VORN'])} requests, GTiff {len(opened['GTiff'])}: {opened}")

        # A file that records its overview levels (`vorn pack` builds them
        # above 1024 pixels a side): the open counts them without a request
        # for the .ovr; the first reduced read opens it and returns its pixels.
        side = 1280
        big = os.path.join(work, "big.tif")  # a .npy source gets no overviews
        source = gdal.GetDriverByName("GTiff").Create(big, side, side, 1, gdal.GDT_UInt16)
        source.GetRasterBand(1).WriteRaster(0, 0, side, side, random.Random(7).randbytes(side * side * 2))
        source = None
        recorded = os.path.join(root, "rec.tif")
        r = subprocess.run([cli, "pack", "-q", big, recorded, "--tile-size", str(TILE)],
                           capture_output=True, text=True)
        check(r.returncode == 0 and os.path.exists(recorded + ".ovr"), "pack with overviews " + r.stderr.strip())
        mark = server.mark()
        ds = gdal.OpenEx(server.url("rec.tif"), gdal.OF_RASTER, allowed_drivers=["VORN"])
        ds.GetGeoTransform()
        count = ds.GetRasterBand(1).GetOverviewCount()
        ds.GetMetadata()
        seen = every_request(mark, "rec")
        check(count == 3 and not [l for l in seen if ".ovr" in l] and len(seen) <= len(opened["GTiff"]),
              f"open by name of a file recording its {count} overview levels: {seen}")
        mark = server.mark()
        got = ds.GetRasterBand(1).ReadRaster(0, 0, side, side, side // 2, side // 2)
        seen = every_request(mark, "rec.tif.ovr")
        ovr = gdal.Open(recorded + ".ovr")  # kept while its band is read
        want = ovr.GetRasterBand(1).ReadRaster()
        ovr = None
        check(seen and got == want, f"a reduced read: the .ovr's pixels ({got == want}), {seen}")
        ds = None

        # A file packed without the record (its .ovr made after) still
        # reports its overviews.
        plain = os.path.join(root, "plain.tif")
        r = subprocess.run([cli, "pack", "-q", big, plain, "--tile-size", str(TILE), "--overviews", "none"],
                           capture_output=True, text=True)
        check(r.returncode == 0, "pack without overviews " + r.stderr.strip())
        ds = gdal.OpenEx(plain, gdal.OF_RASTER, allowed_drivers=["VORN"])
        ds.BuildOverviews("NEAREST", [2, 4])
        ds = None
        ds = gdal.OpenEx(server.url("plain.tif"), gdal.OF_RASTER, allowed_drivers=["VORN"])
        check(ds.GetRasterBand(1).GetOverviewCount() == 2, "a file without the record: its .ovr's 2 levels")
        ds = None

        # Band by band zoomed out, from the .ovr (GTiff's, each band's blocks
        # apart): band 1's read fetches every band's blocks of the window.
        zoomed, tiff_src = os.path.join(root, "zoomed.tif"), os.path.join(work, "src.tif")
        gdal.Translate(tiff_src, local, format="GTiff")  # a .npy gets no overviews
        r = subprocess.run([cli, "pack", "-q", tiff_src, zoomed, "--tile-size", str(TILE),
                            "--overviews", "2,4"], capture_output=True, text=True)
        check(r.returncode == 0 and os.path.exists(zoomed + ".ovr"), "pack with overviews " + r.stderr.strip())
        ds = gdal.OpenEx(server.url("zoomed.tif"), gdal.OF_RASTER)
        counts = []
        for band in range(1, BANDS + 1):
            mark = server.mark()
            ds.GetRasterBand(band).ReadRaster(0, 0, SIZE, SIZE, SIZE // 4, SIZE // 4)
            counts.append(len(ranges(mark, "zoomed.tif.ovr")))
        check(counts[0] >= 1 and counts[1:] == [0] * (BANDS - 1),
              f"band by band zoomed out: .ovr requests per band {counts} (then none)")
        # Each band's pixels are those of its own overview.
        ovr = gdal.Open(zoomed + ".ovr")
        for band in range(1, BANDS + 1):
            check(ds.GetRasterBand(band).ReadRaster(0, 0, SIZE, SIZE, SIZE // 4, SIZE // 4)
                  == ovr.GetRasterBand(band).GetOverview(0).ReadRaster(),
                  f"band {band} zoomed out: the .ovr's pixels")
        ds = ovr = None

        # Block reads along the file, band after band: about one request a
        # row of tiles, the rest from the frame cache.
        ds = open_packed()
        mark = server.mark()
        for band in range(1, BANDS + 1):
            b = ds.GetRasterBand(band)
            for by in range(SIZE // TILE):
                for bx in range(SIZE // TILE):
                    b.ReadBlock(bx, by)
        n = len(ranges(mark))
        tiles = BANDS * (SIZE // TILE) ** 2
        check(n <= 2 * (SIZE // TILE), f"block reads: {n} requests for {tiles} tiles")
        ds = None
    finally:
        status = finish(work, server)
    return status


if __name__ == "__main__":
    sys.exit(main())
