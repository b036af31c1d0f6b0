#!/usr/bin/env python3
"""Renders a packed file and a ZSTD GeoTIFF of the same scene through PyQGIS,
headless, zoomed out (the whole extent into 1000 x 1000 pixels, served by the
overviews both carry: the packed file's own from `vorn pack`, the GeoTIFF's
from gdaladdo with the same settings) and zoomed in (1000 x 1000 pixels of
full resolution at a few places), and prints the time ratios side by side.

Usage: /usr/bin/python3 bench/qgis_render.py BUILD_DIR [--size N] [--reps N] [--dir DIR]

Needs Debian's qgis and python3-qgis (installed with apt-get when missing);
QGIS uses the system's GDAL, so BUILD_DIR is a build against it (build/release).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "..", "shared", "corpus")
OUT = 1000


def ensure_qgis():
    missing = [p for p in ("qgis", "python3-qgis")
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout != "install ok installed"]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq"] + missing, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def make_files(build, size, folder):
    """A scene of `size` pixels a side from the corpus, packed and as GeoTIFF."""
    source = os.path.join(folder, "source.tif")
    packed = os.path.join(folder, "scene.vorn.tif")
    gtiff = os.path.join(folder, "scene_zstd.tif")
    run("gdal_translate", "-q", "-outsize", str(size), str(size), "-r", "bilinear",
        "-co", "TILED=YES", "-co", "BIGTIFF=YES", "-mask", "none",
        os.path.join(CORPUS, "cogeo.tif"), source)
    run(os.path.join(build, "tools", "vorn"), "pack", "-q", source, packed)
    run("gdal_translate", "-q", "-co", "TILED=YES", "-co", "COMPRESS=ZSTD", "-co", "PREDICTOR=2",
        "-co", "BIGTIFF=YES", source, gtiff)
    levels, side = [], size
    while side > 256:  # as `vorn pack` picks them for 256-pixel tiles
        levels.append(str(2 ** (len(levels) + 1)))
        side = (size + 2 ** len(levels) - 1) // 2 ** len(levels)
    run("gdaladdo", "-q", "-ro", "-r", "cubic", "--config", "COMPRESS_OVERVIEW", "ZSTD",
        "--config", "PREDICTOR_OVERVIEW", "2", "--config", "GDAL_TIFF_OVR_BLOCKSIZE", "256",
        gtiff, *levels)
    os.remove(source)
    return packed, gtiff


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    ensure_qgis()
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    os.environ["GDAL_DRIVER_PATH"] = os.path.join(build, "gdalplugins")
    os.environ.setdefault("GDAL_NUM_THREADS", "2")

    from qgis.core import (QgsApplication, QgsMapRendererSequentialJob, QgsMapSettings,
                           QgsMultiBandColorRenderer, QgsRasterLayer, QgsRectangle)
    from qgis.PyQt.QtCore import QSize

    app = QgsApplication([], False)
    app.setPrefixPath("/usr", True)
    app.initQgis()
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        packed, gtiff = make_files(build, args.size, folder)

        def render(path, extent_of):
            """Seconds for one render on a fresh layer, as a new view draws it."""
            layer = QgsRasterLayer(path, "scene", "gdal")
            if not layer.isValid():
                sys.exit(f"qgis_render: QGIS cannot open {path}")
            renderer = QgsMultiBandColorRenderer(layer.dataProvider(), 1, 2, 3)
            layer.setRenderer(renderer)
            settings = QgsMapSettings()
            settings.setLayers([layer])
            settings.setDestinationCrs(layer.crs())
            settings.setOutputSize(QSize(OUT, OUT))
            settings.setExtent(extent_of(layer.extent()))
            job = QgsMapRendererSequentialJob(settings)
            t0 = time.perf_counter()
            job.start()
            job.waitForFinished()
            took = time.perf_counter() - t0
            if job.errors():
                sys.exit(f"qgis_render: {job.errors()[0].message}")
            return took

        def whole(extent):
            return extent

        def zoomed_in(k):
            def extent_of(e):  # OUT pixels of full resolution, k-th place along the diagonal
                px = e.width() / args.size
                x = e.xMinimum() + (k + 1) * e.width() / 5
                y = e.yMinimum() + (k + 1) * e.height() / 5
                return QgsRectangle(x, y, x + OUT * px, y + OUT * px)
            return extent_of

        probe = QgsRasterLayer(packed, "scene", "gdal")
        if "VORN" not in probe.dataProvider().htmlMetadata():
            sys.exit("qgis_render: QGIS does not open the packed file through the VORN plug-in")
        print(f"{args.size} x {args.size} RGB Byte from cogeo.tif rendered by QGIS "
              f"into {OUT} x {OUT}, median of {args.reps}")
        del probe
        for name, views in (("zoomed out (whole extent)", [whole]),
                            ("zoomed in (3 full-resolution views)", [zoomed_in(k) for k in range(3)])):
            times = {packed: [], gtiff: []}
            for rep in range(args.reps + 1):  # the first, a warm-up, is not counted
                for path in (packed, gtiff):
                    took = sum(render(path, view) for view in views)
                    if rep:
                        times[path].append(took)
            a, b = statistics.median(times[packed]), statistics.median(times[gtiff])
            print(f"{name}: vorn {a * 1e3:.1f} ms, ZSTD GeoTIFF {b * 1e3:.1f} ms: ratio {a / b:.2f}x")
    app.exitQgis()


if __name__ == "__main__":
    main()
