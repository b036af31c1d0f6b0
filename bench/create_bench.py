"""The driver's Create (pixels staged in an uncompressed tiled GTiff beside
the destination, packed when the dataset closes) against CreateCopy, side by
side in one run: a VORN file written band by band from osgeo through Create
against `gdal_translate -of VORN` of a GeoTIFF holding the same pixels
(target: within 1.3x). Both build the default overviews. The staging's own
share is shown: the same band-by-band writes into the staging GTiff alone.

Variants run in turns; each time is the minimum of --reps runs.

    /usr/bin/python3 bench/create_bench.py BUILD_DIR [--size 4096] [--bands 4] [--reps 3]

Runs with Debian's python3 (GDAL's bindings, the plug-in built against them).
"""

import argparse
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np


def field(bands, size, seed=0):
    """Smooth, noisy imagery: what compresses as real scenes do."""
    rng = np.random.default_rng(seed)
    yy, xx = np.ogrid[0:size, 0:size]
    out = np.empty((bands, size, size), "<u2")
    for b in range(bands):
        out[b] = (np.sin(yy / 97.0 + b) + np.cos(xx / 131.0 - b)) * 8000 + 20000
        out[b] += rng.integers(0, 64, (size, size), dtype="u2")
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--bands", type=int, default=4)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    plugins = str(pathlib.Path(args.build).resolve() / "gdalplugins")
    os.environ["GDAL_DRIVER_PATH"] = plugins
    from osgeo import gdal
    gdal.UseExceptions()
    gdal.AllRegister()
    data = field(args.bands, args.size)
    gt = (500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0)

    def created(driver, path, options):
        ds = gdal.GetDriverByName(driver).Create(path, args.size, args.size, args.bands,
                                                 gdal.GDT_UInt16, options=options)
        ds.SetGeoTransform(gt)
        ds.SetProjection("EPSG:32633")
        for b in range(args.bands):
            ds.GetRasterBand(b + 1).WriteArray(data[b])
        ds = None

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(dir=args.build) as tmp:
        src = os.path.join(tmp, "src.tif")
        created("GTiff", src, ["TILED=YES", "COMPRESS=ZSTD", "PREDICTOR=2"])
        env = dict(os.environ, GDAL_DRIVER_PATH=plugins)
        variants = {
            "Create, band by band": lambda: created("VORN", os.path.join(tmp, "create.tif"), []),
            "gdal_translate -of VORN": lambda: subprocess.run(
                ["gdal_translate", "-q", "-of", "VORN", src, os.path.join(tmp, "translate.tif")],
                check=True, env=env),
            "the staging GTiff alone": lambda: created(
                "GTiff", os.path.join(tmp, "stage.tif"),
                ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "INTERLEAVE=BAND", "BIGTIFF=YES"]),
        }
        times = {name: [] for name in variants}
        for _ in range(args.reps):
            for name, run in variants.items():
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
        mb = data.nbytes / 1e6
        print(f"{args.size}x{args.size} {args.bands}-band UInt16 ({mb:.0f} MB), default overviews:")
        for name, t in times.items():
            print(f"   {name:28s} {min(t):7.2f} s")
        c, t = min(times["Create, band by band"]), min(times["gdal_translate -of VORN"])
        print(f"   ratio Create / translate     {c / t:7.3f}   (target <= 1.30)")
        print(f"   staging: {mb:.0f} MB of disk while open, "
              f"{min(times['the staging GTiff alone']) / c:.0%} of Create's time")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
