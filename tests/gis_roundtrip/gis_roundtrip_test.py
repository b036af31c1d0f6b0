"""A packed file opened by name through the plug-in shows what GDAL shows of
its source: `gdalinfo -json` of the packed file, and of a `gdal_translate` of
it back to GTiff, equal the source's; rasterio reads it.

Runs with Debian's python3 (GDAL and rasterio bindings); the command line
gives the `vorn` CLI and the plug-in folder:
    python3 gis_roundtrip_test.py VORN_CLI PLUGIN_DIR
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

# Real rasters from other projects, beside the clone.
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")
VORN_CLI = PLUGIN_DIR = None


def plugin_env():
    """The environment of a process that loads the plug-in: a sanitizer
    build's plug-in needs its sanitizer's runtime loaded first, and the C++
    runtime with it (Python itself is C, and the sanitizer's exception
    interceptors must find the C++ runtime at start-up)."""
    env = dict(os.environ, GDAL_DRIVER_PATH=PLUGIN_DIR)
    plugin = os.path.join(PLUGIN_DIR, "gdal_VORN.so")
    out = subprocess.run(["ldd", plugin], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        name = line.strip().split(" ")[0]
        if name.startswith(("libasan", "libtsan")) and "=>" in line:
            env.update(LD_PRELOAD=line.split("=>")[1].split()[0] + ":libstdc++.so.6",
                       ASAN_OPTIONS="detect_leaks=0")
    return env


def run(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True,
                          env=plugin_env()).stdout


def gdal_library(lines):
    """The real path of the first libgdal among ldd's or /proc/self/maps' lines."""
    for line in lines:
        for word in line.split():
            if "/libgdal.so" in word:
                return os.path.realpath(word)
    return None


def plugin_gdal():
    plugin = os.path.join(PLUGIN_DIR, "gdal_VORN.so")
    out = subprocess.run(["ldd", plugin], check=True, capture_output=True, text=True).stdout
    return gdal_library(out.splitlines())


def rasterio_gdal():
    code = ("import rasterio\n"
            "print(open('/proc/self/maps').read())\n")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    return gdal_library(out.splitlines())


def gdal_mem_source(path, build):
    from osgeo import gdal
    gdal.UseExceptions()
    ds = build(gdal)
    gdal.GetDriverByName("GTiff").CreateCopy(path, ds, options=["TILED=YES"])


def float_described(gdal):
    ds = gdal.GetDriverByName("MEM").Create("", 40, 30, 2, gdal.GDT_Float32)
    ds.SetGeoTransform((10.0, 0.5, 0.0, 50.0, 0.0, -0.5))
    ds.SetProjection("EPSG:4326")
    ds.SetMetadata({"SENSOR": "demo", "MISSION": "x"})
    for i in (1, 2):
        b = ds.GetRasterBand(i)
        b.Fill(i * 1.5)
        b.SetNoDataValue(float("nan"))
        b.SetDescription(f"band {i}")
        b.SetScale(0.25 * i)
        b.SetOffset(-10.0)
        b.SetUnitType("m")
        b.SetMetadataItem("ROLE", f"r{i}")
    return ds


def palette(gdal):
    ds = gdal.GetDriverByName("MEM").Create("", 30, 20, 1, gdal.GDT_Byte)
    ds.SetGeoTransform((0.0, 1.0, 0.0, 20.0, 0.0, -1.0))
    ds.SetProjection("EPSG:3857")
    ct = gdal.ColorTable()
    for i in range(256):
        ct.SetColorEntry(i, (i, 255 - i, (i * 7) % 256, 255))
    b = ds.GetRasterBand(1)
    b.SetColorTable(ct)
    b.SetNoDataValue(3)
    b.WriteRaster(0, 0, 30, 20, bytes(range(200)) * 3)
    return ds


def gcps_rpc(gdal):
    ds = gdal.GetDriverByName("MEM").Create("", 30, 20, 1, gdal.GDT_UInt16)
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds.SetGCPs([gdal.GCP(10, 50, 0, 0, 0), gdal.GCP(11, 50, 0, 30, 0),
                gdal.GCP(10, 49, 0, 0, 20)], srs.ExportToWkt())
    ds.SetMetadata({"LINE_OFF": "10", "SAMP_OFF": "15", "LAT_OFF": "50", "LONG_OFF": "10",
                    "HEIGHT_OFF": "0", "LINE_SCALE": "10", "SAMP_SCALE": "15",
                    "LAT_SCALE": "1", "LONG_SCALE": "1", "HEIGHT_SCALE": "100",
                    "LINE_NUM_COEFF": " ".join(["1"] + ["0"] * 19),
                    "LINE_DEN_COEFF": " ".join(["1"] + ["0"] * 19),
                    "SAMP_NUM_COEFF": " ".join(["0", "1"] + ["0"] * 18),
                    "SAMP_DEN_COEFF": " ".join(["1"] + ["0"] * 19)}, "RPC")
    return ds


def south_up_point(gdal):
    ds = gdal.GetDriverByName("MEM").Create("", 25, 15, 1, gdal.GDT_Int16)
    ds.SetGeoTransform((500000.0, 30.0, 0.0, 4000000.0, 0.0, 30.0))
    ds.SetProjection("EPSG:32633")
    ds.SetMetadataItem("AREA_OR_POINT", "Point")
    ds.GetRasterBand(1).SetNoDataValue(-9999)
    return ds


def rotated(gdal):
    ds = gdal.GetDriverByName("MEM").Create("", 25, 15, 1, gdal.GDT_Float64)
    ds.SetGeoTransform((1000.0, 10.0, 2.0, 5000.0, 3.0, -10.0))
    ds.SetProjection("EPSG:32631")
    return ds


def plain(gdal):
    ds = gdal.GetDriverByName("MEM").Create("", 20, 10, 3, gdal.GDT_UInt32)
    ds.GetRasterBand(2).Fill(7)
    return ds


def translated(*args):
    def make(path):
        run("gdal_translate", "-q", "-co", "TILED=YES", *args, path)
    return make


# name: (what it shows, how to make it)
SOURCES = {
    "utm": ("projected CRS, geotransform", translated(f"{CORPUS}/utm.tif")),
    "rgb_nodata": ("RGB interpretation, nodata 0", translated("-a_nodata", "0", f"{CORPUS}/rgb1.tif")),
    "rgba": ("alpha band", translated(f"{CORPUS}/alpha.tif")),
    "float_described": ("NaN nodata, scale/offset/unit, descriptions, metadata",
                        lambda p: gdal_mem_source(p, float_described)),
    "palette": ("colour table, nodata", lambda p: gdal_mem_source(p, palette)),
    "gcps_rpc": ("GCPs with their CRS, RPCs", lambda p: gdal_mem_source(p, gcps_rpc)),
    "south_up_point": ("south-up grid, PixelIsPoint, integer nodata",
                       lambda p: gdal_mem_source(p, south_up_point)),
    "plain": ("no georeferencing at all", lambda p: gdal_mem_source(p, plain)),
    "rotated": ("rotated geotransform", lambda p: gdal_mem_source(p, rotated)),
    "signed_bytes": ("signed bytes (GDAL 3.6: Byte marked SIGNEDBYTE)",
                     translated("-co", "PIXELTYPE=SIGNEDBYTE", "-srcwin", "0", "0", "40", "30",
                                f"{CORPUS}/utm.tif")),
}


def normalized(info):
    """gdalinfo -json minus what names the file, its driver or its storage."""
    for key in ("description", "driverShortName", "driverLongName", "files"):
        info.pop(key, None)
    info.get("metadata", {}).pop("IMAGE_STRUCTURE", None)
    info.get("metadata", {}).pop("DERIVED_SUBDATASETS", None)  # names the file
    for band in info.get("bands", []):
        band.pop("block", None)
        structure = band.get("metadata", {}).pop("IMAGE_STRUCTURE", {})
        if "PIXELTYPE" in structure:
            band["pixelType"] = structure["PIXELTYPE"]
        if not band.get("metadata", True):
            band.pop("metadata")
    if not info.get("metadata", True):
        info.pop("metadata")
    return info


def gdalinfo(path):
    return normalized(json.loads(run("gdalinfo", "-json", "-checksum", "-mdd", "all", path)))


class PackedFilesOpenByName(unittest.TestCase):
    maxDiff = 4000

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.paths = {}
        for name, (_, make) in SOURCES.items():
            if make.__name__ == "make" and not os.path.isdir(CORPUS):
                continue  # made from the corpus, which this checkout lacks
            src = os.path.join(cls.dir.name, name + ".tif")
            make(src)
            dst = os.path.join(cls.dir.name, name + ".vorn.tif")
            # No overviews: the sources have none, and gdalinfo would list them.
            run(VORN_CLI, "pack", src, dst, "--tile-size", "16", "--threads", "1",
                "--overviews", "none")
            cls.paths[name] = (src, dst)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_gdalinfo_of_the_packed_file_equals_the_sources(self):
        for name, (src, dst) in self.paths.items():
            with self.subTest(name, shows=SOURCES[name][0]):
                packed = json.loads(run("gdalinfo", "-json", dst))
                self.assertEqual(packed["driverShortName"], "VORN")
                self.assertEqual(gdalinfo(dst), gdalinfo(src))

    def test_a_translate_back_to_gtiff_equals_the_source(self):
        for name, (src, dst) in self.paths.items():
            with self.subTest(name, shows=SOURCES[name][0]):
                back = dst + ".back.tif"
                run("gdal_translate", "-q", "-co", "TILED=YES", dst, back)
                self.assertEqual(gdalinfo(back), gdalinfo(src))

    def test_gdalwarp_reprojects_it_as_it_does_the_source(self):
        src, dst = self.paths["south_up_point"]
        outs = []
        for i, path in enumerate((src, dst)):
            out = os.path.join(self.dir.name, f"warped{i}.tif")
            run("gdalwarp", "-q", "-overwrite", "-t_srs", "EPSG:4326", path, out)
            outs.append(gdalinfo(out))
        self.assertEqual(outs[0], outs[1])

    def test_rasterio_reads_it(self):
        # A plug-in loads only into the GDAL it was built against (the test
        # command also builds one against another GDAL release).
        plugin, bindings = plugin_gdal(), rasterio_gdal()
        if plugin != bindings:
            self.skipTest(f"the plug-in links {plugin}, rasterio links {bindings}")
        env = plugin_env()
        for name in ("utm", "rgb_nodata", "float_described", "palette"):
            if name not in self.paths:
                continue
            src, dst = self.paths[name]
            code = (
                "import sys, numpy, rasterio\n"
                "a, b = rasterio.open(sys.argv[1]), rasterio.open(sys.argv[2])\n"
                "assert b.driver == 'VORN', b.driver\n"
                "assert a.crs == b.crs and a.transform == b.transform, (a.crs, b.crs)\n"
                "assert numpy.array_equal(a.read(), b.read(), equal_nan=True)\n"
                "assert str(a.nodatavals) == str(b.nodatavals), (a.nodatavals, b.nodatavals)\n"
                "assert a.colorinterp == b.colorinterp and a.descriptions == b.descriptions\n"
                "assert a.scales == b.scales and a.offsets == b.offsets and a.units == b.units\n"
                "if a.count == 1 and a.colorinterp[0].name == 'palette':\n"
                "    assert a.colormap(1) == b.colormap(1)\n"
            )
            with self.subTest(name):
                subprocess.run([sys.executable, "-c", code, src, dst], check=True, env=env)

    def test_rasterio_reads_the_overviews_a_pack_builds(self):
        # The .ovr is pixel-interleaved: a reduced read takes its levels.
        plugin, bindings = plugin_gdal(), rasterio_gdal()
        if plugin != bindings:
            self.skipTest(f"the plug-in links {plugin}, rasterio links {bindings}")
        for name in ("rgb_nodata", "rgba"):
            if name not in self.paths:
                continue
            src = self.paths[name][0]
            dst = os.path.join(self.dir.name, name + ".ovr.vorn.tif")
            run(VORN_CLI, "pack", "-q", src, dst, "--overviews", "2,4")
            code = (
                "import sys, warnings, numpy, rasterio\n"
                "warnings.simplefilter('ignore', rasterio.errors.NotGeoreferencedWarning)  # the .ovr\n"
                "b, ovr = rasterio.open(sys.argv[1]), rasterio.open(sys.argv[1] + '.ovr')\n"
                "assert b.overviews(1) == [2, 4], b.overviews(1)\n"
                "half = b.read(out_shape=(b.count, ovr.height, ovr.width))\n"
                "assert numpy.array_equal(half, ovr.read()), 'the reduced read is not level 2'\n"
            )
            with self.subTest(name):
                subprocess.run([sys.executable, "-c", code, dst], check=True, env=plugin_env())

    def test_vorn_info_reports_the_georeferencing(self):
        expected = {
            "float_described": ["Coordinate reference system: WGS 84\n",
                                "Geotransform: 10, 0.5, 0, 50, 0, -0.5\n", "Raster type: Area\n",
                                "  SENSOR=demo\n", "Band 2: Undefined, \"band 2\"\n",
                                "  NoData value: nan\n", "  Offset: -10, scale: 0.5\n",
                                "  Unit: m\n", "    ROLE=r2\n"],
            "palette": ["Band 1: Palette\n", "  NoData value: 3\n", "  Color table: 256 entries\n"],
            "gcps_rpc": ["GCPs: 3, in WGS 84\n", "RPC coefficients: 16 items\n"],
        }
        for name, lines in expected.items():
            out = run(VORN_CLI, "info", self.paths[name][1])
            for line in lines:
                with self.subTest(name, line=line):
                    self.assertIn(line, out)
        self.assertNotIn("Raster type", run(VORN_CLI, "info", self.paths["plain"][1]))

    def test_other_tiffs_still_open_with_gtiff(self):
        src, _ = self.paths["palette"]
        self.assertEqual(json.loads(run("gdalinfo", "-json", src))["driverShortName"], "GTiff")


if __name__ == "__main__":
    VORN_CLI, PLUGIN_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
