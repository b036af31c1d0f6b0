"""Renders a big packed raster through QGIS, headless, against the GeoTIFFs a
GIS user would otherwise keep, measured side by side in one run:

  zoomed out  the whole extent into a 1024 x 1024 image: the packed file with
              its default overviews against a ZSTD GeoTIFF with overviews
              (gdaladdo, same levels and resampling);
  zoomed in   a 1024 x 1024 pixel region at full resolution: the packed file
              against a ZSTD GeoTIFF without overviews;

each as a cold render (a new layer on a fresh open) and as the render
repeated on one layer (a redraw). Renders of one view are checked equal
before timing. Prints medians and ratios (VORN time / GTiff time).

Run by bench/qgis_render.sh, which installs QGIS from Debian when missing
and points GDAL at the plug-in of a build.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from osgeo import gdal
from qgis.core import (Qgis, QgsApplication, QgsMapRendererSequentialJob, QgsMapSettings,
                       QgsRasterLayer, QgsRectangle)
from qgis.PyQt.QtCore import QSize

gdal.UseExceptions()
IMAGE = 1024


def make_sources(corpus, work, size):
    """An RGB Byte scene of size^2 pixels in UTM, from a corpus RGB raster."""
    src = work / "scene.tif"
    gdal.Translate(str(src), str(corpus / "rgb1.tif"), width=size, height=size,
                   resampleAlg="bilinear", outputSRS="EPSG:32618",
                   outputBounds=[500000, 4100000 + size, 500000 + size, 4100000],
                   creationOptions=["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512",
                                    "COMPRESS=ZSTD", "ZSTD_LEVEL=9", "PREDICTOR=2",
                                    "INTERLEAVE=BAND", "BIGTIFF=YES"])
    return src


def packed(vorn, src, work):
    dst = work / "scene.vorn.tif"
    t0 = time.perf_counter()
    subprocess.run([vorn, "pack", "-q", str(src), str(dst), "--tile-size", "512"],
                   check=True, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - t0
    return dst, seconds


def overview_factors(path):
    ds = gdal.Open(str(path))
    band = ds.GetRasterBand(1)
    return [round(ds.RasterXSize / band.GetOverview(i).XSize) for i in range(band.GetOverviewCount())]


def with_overviews(src, work, factors):
    """The GeoTIFF with overviews as vorn pack makes them: the packed file's
    levels, CUBIC, ZSTD with a predictor."""
    dst = work / "scene_ovr.tif"
    gdal.Translate(str(dst), str(src), creationOptions=[
        "TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=ZSTD", "ZSTD_LEVEL=9",
        "PREDICTOR=2", "INTERLEAVE=BAND", "BIGTIFF=YES"])
    ds = gdal.OpenEx(str(dst), gdal.OF_RASTER | gdal.OF_UPDATE)
    gdal.SetConfigOption("COMPRESS_OVERVIEW", "ZSTD")
    gdal.SetConfigOption("PREDICTOR_OVERVIEW", "2")
    ds.BuildOverviews("CUBIC", factors)
    ds = None
    return dst


def settings_for(layer, extent):
    s = QgsMapSettings()
    s.setLayers([layer])
    s.setDestinationCrs(layer.crs())
    s.setOutputSize(QSize(IMAGE, IMAGE))
    s.setExtent(extent)
    return s


def render(layer, extent):
    job = QgsMapRendererSequentialJob(settings_for(layer, extent))
    job.start()
    job.waitForFinished()
    return job.renderedImage()


def layer_of(path):
    layer = QgsRasterLayer(str(path), path.name, "gdal")
    if not layer.isValid():
        sys.exit(f"QGIS could not open {path}")
    return layer


def through_plugin(path):
    """Whether QGIS opened the packed file with the VORN driver, not GTiff."""
    layer = layer_of(path)  # held: the provider dies with a layer freed mid-expression
    return "VORN" in layer.dataProvider().htmlMetadata()


def measure(views, files, reps):
    """{(view, name, kind): [seconds]}, alternatives interleaved rep by rep."""
    cases = []
    for view, (extent, names) in views.items():
        for name in names:
            path = files[name]
            cases.append(((view, name, "cold"), lambda p=path, e=extent: render(layer_of(p), e)))
            kept = layer_of(path)
            cases.append(((view, name, "repeated"), lambda l=kept, e=extent: render(l, e)))
    for _, fn in cases:
        fn()
    times = {key: [] for key, _ in cases}
    for _ in range(reps):
        for key, fn in cases:
            t0 = time.perf_counter()
            fn()
            times[key].append(time.perf_counter() - t0)
    return {key: statistics.median(v) for key, v in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", help="a vorn build folder (its plug-in and `vorn` tool are used)")
    ap.add_argument("--size", type=int, default=16384, help="raster side in pixels (default 16384)")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--corpus", default=str(pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpus"))
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    vorn = str(build / "tools" / "vorn")

    app = QgsApplication([], False)
    app.initQgis()
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        src = make_sources(pathlib.Path(args.corpus), work, args.size)
        packed_path, pack_s = packed(vorn, src, work)
        if not through_plugin(packed_path):
            sys.exit("QGIS does not open the packed file through the VORN plug-in")
        factors = overview_factors(packed_path)
        if not factors:  # a packer that wrote none: gdaladdo's, halving down to a tile
            factors = [2 ** k for k in range(1, 32) if args.size >> k >= 256]
            gdal.Open(str(packed_path)).BuildOverviews("AVERAGE", factors)
            print("the packer wrote no overviews: gdaladdo made them")
        files = {"VORN": packed_path, "GTiff+ovr": with_overviews(src, work, factors), "GTiff": src}
        for p in work.iterdir():  # into the page cache
            p.read_bytes()
        full = layer_of(src).extent()
        c = full.center()
        views = {
            "zoomed out": (full, ["VORN", "GTiff+ovr"]),
            "zoomed in": (QgsRectangle(c.x() - IMAGE / 2, c.y() - IMAGE / 2,
                                       c.x() + IMAGE / 2, c.y() + IMAGE / 2), ["VORN", "GTiff"]),
        }
        # Full resolution must render identically; the overviews may differ by
        # their resampling.
        extent, names = views["zoomed in"]
        if render(layer_of(files[names[0]]), extent) != render(layer_of(files[names[1]]), extent):
            sys.exit("zoomed-in renders of the packed file and its source differ")
        print(f"overview factors {factors}; zoomed-in renders equal")
        medians = measure(views, files, args.reps)

    print(f"QGIS {Qgis.QGIS_VERSION}, GDAL {gdal.__version__}, {args.size}^2 RGB Byte, 512^2 tiles, {IMAGE}^2 renders, "
          f"median of {args.reps}; load average {os.getloadavg()[0]:.2f}")
    print(f"vorn pack with its overviews: {pack_s:.1f} s")
    for view, (_, (vorn_name, peer)) in views.items():
        for kind in ("cold", "repeated"):
            v, p = medians[(view, vorn_name, kind)], medians[(view, peer, kind)]
            print(f"{view:10} {kind:8}  VORN {v * 1e3:8.1f} ms  {peer:9} {p * 1e3:8.1f} ms  "
                  f"VORN / {peer} = {v / p:.2f}x")
    app.exitQgis()
    return 0


if __name__ == "__main__":
    sys.exit(main())
