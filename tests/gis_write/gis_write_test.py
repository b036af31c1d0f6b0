"""Files written from where GIS users work show in GDAL what they were given:
`gdalinfo -json` through the plug-in of a file written by vorn.write, vorn.pack
and the driver's Create (from osgeo, rasterio's write mode and QGIS headless)
equals that of a GeoTIFF GDAL writes from the same pixels and description.

Runs with Debian's python3 (GDAL, rasterio, QGIS bindings):
    python3 gis_write_test.py LIBVORN PLUGIN_DIR PYTHON_PACKAGE_DIR
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gis_roundtrip"))
import gis_roundtrip_test as roundtrip  # noqa: E402  (gdalinfo's normalisation, the plug-in's environment)

import numpy as np  # noqa: E402

LIBVORN = PLUGIN_DIR = None


def gdalinfo(path):
    return roundtrip.gdalinfo(path)


def staging_files(folder):
    return sorted(f for f in os.listdir(folder) if f.startswith(".") and ".tmp" in f)


def reference_tiff(path, array, crs=None, transform=None, nodata=None, band_names=None,
                   metadata=None):
    """The GeoTIFF GDAL itself writes from the same pixels and description."""
    from osgeo import gdal, osr
    gdal.UseExceptions()
    bands, height, width = array.shape
    types = {np.dtype("u1"): gdal.GDT_Byte, np.dtype("<u2"): gdal.GDT_UInt16,
             np.dtype("<i2"): gdal.GDT_Int16, np.dtype("<f4"): gdal.GDT_Float32,
             np.dtype("<f8"): gdal.GDT_Float64, np.dtype("<u8"): gdal.GDT_UInt64,
             np.dtype([("re", "<i2"), ("im", "<i2")]): gdal.GDT_CInt16}
    ds = gdal.GetDriverByName("MEM").Create("", width, height, bands, types[array.dtype])
    for b in range(bands):
        ds.GetRasterBand(b + 1).WriteRaster(0, 0, width, height, np.ascontiguousarray(array[b]).tobytes())
        if band_names:
            ds.GetRasterBand(b + 1).SetDescription(band_names[b])
        if nodata is not None:
            if array.dtype == np.dtype("<u8"):
                ds.GetRasterBand(b + 1).SetNoDataValueAsUInt64(nodata)
            else:
                ds.GetRasterBand(b + 1).SetNoDataValue(nodata)
    if crs:
        srs = osr.SpatialReference()
        srs.SetFromUserInput(crs)
        ds.SetSpatialRef(srs)
    if transform:
        ds.SetGeoTransform(transform)
    for k, v in (metadata or {}).items():
        ds.SetMetadataItem(k, v)
    gdal.GetDriverByName("GTiff").CreateCopy(path, ds, options=["TILED=YES"])


def ramp(shape, dtype):
    b, h, w = shape
    values = np.arange(b * h * w, dtype=np.int64).reshape(shape)
    dtype = np.dtype(dtype)
    if dtype.fields:
        out = np.zeros(shape, dtype)
        out["re"], out["im"] = values % 3000 - 1500, -(values % 17)
        return out
    if dtype.kind == "f":
        return (values * 0.25 - 7).astype(dtype)
    return (values % np.iinfo(dtype).max).astype(dtype)


def wgs84_wkt():
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    return srs.ExportToWkt()


# name: (what it shows, array, description)
WRITES = {
    "projected": ("EPSG code, geotransform, integer nodata, descriptions, metadata",
                  ramp((3, 40, 50), "<u2"),
                  dict(crs="EPSG:32633", transform=(500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0),
                       nodata=0, band_names=["red", "green", "blue"],
                       metadata={"SENSOR": "demo", "MISSION": "m1"})),
    "geographic_nan": ("WKT CRS, NaN nodata, PixelIsPoint", ramp((2, 30, 20), "<f4"),
                       dict(crs=None, transform=(10.0, 0.5, 0.0, 50.0, 0.0, -0.5),
                            nodata=float("nan"), metadata={"AREA_OR_POINT": "Point"})),
    "proj_string_rotated": ("PROJ string, rotated geotransform, negative nodata",
                            ramp((1, 25, 15), "<i2"),
                            dict(crs="+proj=utm +zone=31 +datum=WGS84 +units=m +no_defs",
                                 transform=(1000.0, 10.0, 2.0, 5000.0, 3.0, -10.0), nodata=-9999)),
    "south_up": ("south-up grid", ramp((1, 20, 20), "<f8"),
                 dict(crs="EPSG:4326", transform=(0.0, 1.0, 0.0, -20.0, 0.0, 1.0))),
    "uint64_nodata": ("64-bit nodata kept exactly", ramp((1, 16, 16), "<u8"),
                      dict(nodata=2 ** 64 - 1)),
    "complex_integers": ("complex integers as re/im records", ramp((2, 16, 24), [("re", "<i2"), ("im", "<i2")]),
                         dict()),
    "plain": ("no georeferencing at all", ramp((1, 10, 12), "u1"), dict()),
}


def osgeo_gdal():
    code = "import osgeo.gdal\nprint(open('/proc/self/maps').read())\n"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    return roundtrip.gdal_library(out.splitlines())


def skip_unless_one_gdal(test):
    """These tests load libvorn (or the plug-in) beside GDAL's Python
    bindings: both must be the same GDAL (the test command also builds
    against another GDAL release)."""
    plugin, bindings = roundtrip.plugin_gdal(), osgeo_gdal()
    if plugin != bindings:
        test.skipTest(f"libvorn links {plugin}, GDAL's Python bindings {bindings}")


def vorn_module():
    os.environ["VORN_LIBRARY"] = LIBVORN
    import vorn
    return vorn


class WrittenFilesShowTheirDescription(unittest.TestCase):
    maxDiff = 6000

    def setUp(self):
        skip_unless_one_gdal(self)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.vorn = vorn_module()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_vorn_write_equals_gdals_geotiff_of_the_same_array(self):
        for name, (shows, array, description) in WRITES.items():
            if name == "geographic_nan":
                description = dict(description, crs=wgs84_wkt())
            with self.subTest(name, shows=shows):
                dst, ref = self.path(name + ".tif"), self.path(name + ".ref.tif")
                spec = self.vorn.write(dst, array, tile_size=16, overviews="none", **description)
                self.assertEqual(spec.shape, array.shape)
                reference_tiff(ref, array, **description)
                self.assertEqual(json.loads(roundtrip.run("gdalinfo", "-json", dst))["driverShortName"], "VORN")
                self.assertEqual(gdalinfo(dst), gdalinfo(ref))
        self.assertEqual(staging_files(self.dir.name), [])

    def test_vorn_pack_keeps_what_gdal_shows_of_the_source(self):
        for name in ("float_described", "palette", "gcps_rpc"):
            with self.subTest(name):
                src, dst = self.path(name + ".src.tif"), self.path(name + ".tif")
                roundtrip.SOURCES[name][1](src)
                self.vorn.pack(src, dst, tile_size=16, overviews="none", threads=1)
                self.assertEqual(gdalinfo(dst), gdalinfo(src))


def build_rgb(gdal, ds):
    ds.SetGeoTransform((300000.0, 2.0, 0.0, 5000000.0, 0.0, -2.0))
    ds.SetProjection("EPSG:32632")
    ds.SetMetadata({"TITLE": "made by Create", "LEVEL": "2"})
    for i, interp in enumerate((gdal.GCI_RedBand, gdal.GCI_GreenBand, gdal.GCI_BlueBand), 1):
        b = ds.GetRasterBand(i)
        b.SetColorInterpretation(interp)
        b.SetDescription(f"channel {i}")
        b.SetNoDataValue(0)
        # Band by band, row block by row block, as a GIS writes.
        for y in range(0, ds.RasterYSize, 7):
            h = min(7, ds.RasterYSize - y)
            rows = (np.arange(h * ds.RasterXSize).reshape(h, ds.RasterXSize) * i + y) % 251
            b.WriteArray(rows.astype("u1"), 0, y)


def build_palette(gdal, ds):
    ct = gdal.ColorTable()
    for i in range(256):
        ct.SetColorEntry(i, (i, 255 - i, (i * 7) % 256, 255))
    b = ds.GetRasterBand(1)
    b.SetColorTable(ct)
    b.SetNoDataValue(3)
    b.WriteArray((np.arange(ds.RasterXSize * ds.RasterYSize) % 200).reshape(ds.RasterYSize, ds.RasterXSize).astype("u1"))
    ds.SetGeoTransform((0.0, 1.0, 0.0, 20.0, 0.0, -1.0))
    ds.SetProjection("EPSG:3857")


def build_float(gdal, ds):
    ds.SetGeoTransform((10.0, 0.5, 0.0, 50.0, 0.0, -0.5))
    ds.SetProjection("EPSG:4326")
    ds.SetMetadataItem("AREA_OR_POINT", "Point")
    for i in (1, 2):
        b = ds.GetRasterBand(i)
        b.SetNoDataValue(float("nan"))
        b.SetScale(0.25 * i)
        b.SetOffset(-10.0)
        b.SetUnitType("m")
        b.SetMetadataItem("ROLE", f"r{i}")
        data = np.linspace(-5, 5, ds.RasterXSize * ds.RasterYSize, dtype="f4").reshape(ds.RasterYSize, ds.RasterXSize)
        data[3, 4] = np.nan
        b.WriteArray(data * i)


def build_gcps_rpc(gdal, ds):
    """Ground control points with their CRS and RPCs, as a georeferencer sets them."""
    described = roundtrip.gcps_rpc(gdal)
    ds.SetGCPs(described.GetGCPs(), described.GetGCPSpatialRef())
    ds.SetMetadata(described.GetMetadata("RPC"), "RPC")
    ds.GetRasterBand(1).WriteArray(np.arange(ds.RasterXSize * ds.RasterYSize, dtype="u2").reshape(ds.RasterYSize, ds.RasterXSize))


# name: (bands, type name, how the GIS fills it)
CREATES = {
    "rgb": (3, "Byte", build_rgb),
    "palette": (1, "Byte", build_palette),
    "float": (2, "Float32", build_float),
    "gcps_rpc": (1, "UInt16", build_gcps_rpc),
}


class CreateWritesWhatAGisSets(unittest.TestCase):
    maxDiff = 6000

    def setUp(self):
        skip_unless_one_gdal(self)
        from osgeo import gdal
        gdal.UseExceptions()
        os.environ["GDAL_DRIVER_PATH"] = PLUGIN_DIR
        gdal.AllRegister()
        self.gdal = gdal
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def made(self, driver, path, bands, type_name, build, options=()):
        gdal = self.gdal
        ds = gdal.GetDriverByName(driver).Create(path, 61, 45, bands, gdal.GetDataTypeByName(type_name),
                                                 options=list(options))
        build(gdal, ds)
        ds = None

    def test_create_from_osgeo_equals_gtiffs_create(self):
        vorn_driver = self.gdal.GetDriverByName("VORN")
        self.assertEqual(vorn_driver.GetMetadataItem("DCAP_CREATE"), "YES")
        for name, (bands, type_name, build) in CREATES.items():
            with self.subTest(name):
                dst, ref = self.path(name + ".tif"), self.path(name + ".ref.tif")
                self.made("VORN", dst, bands, type_name, build, ["BLOCKSIZE=32", "OVERVIEWS=NONE"])
                self.made("GTiff", ref, bands, type_name, build, ["TILED=YES"])
                self.assertEqual(json.loads(roundtrip.run("gdalinfo", "-json", dst))["driverShortName"], "VORN")
                self.assertEqual(gdalinfo(dst), gdalinfo(ref))
        self.assertEqual(staging_files(self.dir.name), [])

    def test_refused_creation_options_write_nothing(self):
        gdal = self.gdal
        gdal.PushErrorHandler("CPLQuietErrorHandler")  # GDAL's own warnings about the values
        self.addCleanup(gdal.PopErrorHandler)
        for option in ("PROFILE=tiny", "BLOCKSIZE=0", "OVERVIEWS=3x", "OVERVIEW_RESAMPLING=SHARPEN"):
            with self.subTest(option), self.assertRaises(RuntimeError):
                gdal.GetDriverByName("VORN").Create(self.path("refused.tif"), 10, 10, 1, gdal.GDT_Byte,
                                                    options=[option])
        with self.assertRaises(RuntimeError):  # a type vorn cannot store (16-byte samples)
            gdal.GetDriverByName("VORN").Create(self.path("refused.tif"), 10, 10, 1, gdal.GDT_CFloat64)
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_writing_into_a_missing_folder_names_the_destination_and_the_cause(self):
        gdal = self.gdal
        gdal.PushErrorHandler("CPLQuietErrorHandler")  # GTiff's own error about its staging file
        self.addCleanup(gdal.PopErrorHandler)
        source = gdal.GetDriverByName("MEM").Create("", 10, 10, 1, gdal.GDT_Byte)
        dst = self.path(os.path.join("missing", "x.tif"))
        driver = gdal.GetDriverByName("VORN")
        writes = {
            "Create": (lambda: driver.Create(dst, 10, 10, 1, gdal.GDT_Byte), "could not stage "),
            "CreateCopy": (lambda: driver.CreateCopy(dst, source), "could not create "),
        }
        for name, (write, what) in writes.items():
            with self.subTest(name):
                with self.assertRaises(RuntimeError) as raised:
                    write()
                message = str(raised.exception)
                self.assertEqual(message.count(what), 1, message)
                self.assertIn(what + dst + ": ", message)  # not a staging file's name
                self.assertIn("No such file or directory", message)
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_overviews_asked_while_writing_are_built_beside_the_packed_file(self):
        gdal = self.gdal
        dst = self.path("pyramids.tif")
        ds = gdal.GetDriverByName("VORN").Create(dst, 61, 45, 1, gdal.GDT_Byte, options=["OVERVIEWS=NONE"])
        ds.GetRasterBand(1).WriteArray(np.arange(61 * 45, dtype="u1").reshape(45, 61))
        gdal.PushErrorHandler("CPLQuietErrorHandler")
        for levels, resampling in (([1], "AVERAGE"), ([2], "SHARPEN")):
            with self.subTest(levels=levels, resampling=resampling), self.assertRaises(RuntimeError):
                ds.BuildOverviews(resampling, levels)
        gdal.PopErrorHandler()
        self.assertEqual(ds.BuildOverviews("AVERAGE", [4, 2, 4]), 0)
        ds = None
        reference = self.path("reference.tif")
        gdal.Translate(reference, gdal.OpenEx(dst, allowed_drivers=["VORN"]), creationOptions=["TILED=YES"])
        gdal.Open(reference).BuildOverviews("AVERAGE", [2, 4])
        packed_ds, gtiff_ds = gdal.OpenEx(dst, allowed_drivers=["VORN"]), gdal.Open(reference)
        packed, gtiff = packed_ds.GetRasterBand(1), gtiff_ds.GetRasterBand(1)
        self.assertEqual(packed.GetOverviewCount(), 2)
        for i in range(2):
            self.assertTrue(np.array_equal(packed.GetOverview(i).ReadAsArray(), gtiff.GetOverview(i).ReadAsArray()))
        self.assertEqual(staging_files(self.dir.name), [])

    def test_creation_option_values_take_any_case(self):
        # rasterio.shutil.copy and rasterio.open pass them upper-cased.
        gdal = self.gdal
        source = gdal.GetDriverByName("MEM").Create("", 20, 10, 1, gdal.GDT_UInt16)
        for i, options in enumerate((["PROFILE=FAST", "OVERVIEWS=none", "CHECKSUMS=no"],
                                     ["PROFILE=Small", "OVERVIEWS=2", "OVERVIEW_RESAMPLING=average"])):
            with self.subTest(options=options):
                dst = self.path(f"case{i}.tif")
                self.assertIsNotNone(gdal.GetDriverByName("VORN").CreateCopy(dst, source, options=options))
                ds = gdal.GetDriverByName("VORN").Create(self.path(f"created{i}.tif"), 20, 10, 1,
                                                         gdal.GDT_UInt16, options=options)
                self.assertIsNotNone(ds)
                ds = None

    def test_rasterio_write_mode_uses_create(self):
        plugin, bindings = roundtrip.plugin_gdal(), roundtrip.rasterio_gdal()
        if plugin != bindings:
            self.skipTest(f"the plug-in links {plugin}, rasterio links {bindings}")
        dst = self.path("rio.tif")
        code = (
            "import os, sys, numpy, rasterio\n"
            "from rasterio.transform import from_origin\n"
            "dst = sys.argv[1]\n"
            "data = numpy.arange(3 * 40 * 70, dtype='int16').reshape(3, 40, 70) - 500\n"
            "profile = dict(driver='VORN', width=70, height=40, count=3, dtype='int16',\n"
            "               crs='EPSG:32633', transform=from_origin(500000, 4000000, 30, 30),\n"
            "               nodata=-32768, BLOCKSIZE=32, OVERVIEWS='NONE')\n"
            "with rasterio.open(dst, 'w', **profile) as out:\n"
            "    staged = [f for f in os.listdir(os.path.dirname(dst)) if '.stage.' in f]\n"
            "    assert staged, 'no staging file: Create was not used'\n"
            "    out.write(data)\n"
            "    out.set_band_description(2, 'second')\n"
            "with rasterio.open(dst) as back:\n"
            "    assert back.driver == 'VORN', back.driver\n"
            "    assert back.crs.to_epsg() == 32633 and back.transform == profile['transform']\n"
            "    assert back.nodata == -32768 and back.descriptions[1] == 'second', back.descriptions\n"
            "    assert numpy.array_equal(back.read(), data)\n"
        )
        subprocess.run([sys.executable, "-c", code, dst], check=True, env=roundtrip.plugin_env())
        self.assertEqual(staging_files(self.dir.name), [])

    def test_qgis_save_as_and_raster_calculator_write_vorn(self):
        probe = subprocess.run([sys.executable, "-c", "import qgis.core"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("QGIS's Python bindings are not installed")
        src = self.path("qgis_src.tif")
        # No scale or offset: QGIS's pipe writes the values they give.
        def unscaled(gdal, ds):
            build_float(gdal, ds)
            for i in (1, 2):
                ds.GetRasterBand(i).SetScale(1.0)
                ds.GetRasterBand(i).SetOffset(0.0)
        self.made("GTiff", src, 2, "Float32", unscaled, ["TILED=YES"])
        out, calc, pyr = self.path("qgis_out.tif"), self.path("qgis_calc.tif"), self.path("qgis_pyr.tif")
        code = (
            "import sys\n"
            "from qgis.core import (QgsApplication, QgsRaster, QgsRasterLayer, QgsRasterFileWriter,\n"
            "                       QgsRasterPipe)\n"
            "from qgis.analysis import QgsRasterCalculator, QgsRasterCalculatorEntry\n"
            "app = QgsApplication([], False)\n"
            "app.initQgis()\n"
            "src, out, calc, pyr = sys.argv[1:5]\n"
            "offered = [f.driverName for f in QgsRasterFileWriter.supportedFiltersAndFormats()]\n"
            "assert 'VORN' in offered, offered  # Save As lists it\n"
            "layer = QgsRasterLayer(src, 'src')\n"
            "assert layer.isValid()\n"
            "pipe = QgsRasterPipe()\n"
            "assert pipe.set(layer.dataProvider().clone())\n"
            "writer = QgsRasterFileWriter(out)\n"
            "writer.setOutputFormat('VORN')\n"
            "writer.setCreateOptions(['OVERVIEWS=NONE'])\n"
            "p = layer.dataProvider()\n"
            "r = writer.writeRaster(pipe, p.xSize(), p.ySize(), p.extent(), p.crs())\n"
            "assert r == QgsRasterFileWriter.NoError, r\n"
            "pyramids = QgsRasterFileWriter(pyr)  # Save As with pyramids: no error dialog\n"
            "pyramids.setOutputFormat('VORN')\n"
            "pyramids.setBuildPyramidsFlag(QgsRaster.PyramidsFlagYes)\n"
            "pyramids.setPyramidsList([2, 4])\n"
            "pipe = QgsRasterPipe()\n"
            "assert pipe.set(layer.dataProvider().clone())\n"
            "r = pyramids.writeRaster(pipe, p.xSize(), p.ySize(), p.extent(), p.crs())\n"
            "assert r == QgsRasterFileWriter.NoError, r\n"
            "entry = QgsRasterCalculatorEntry()\n"
            "entry.ref, entry.raster, entry.bandNumber = 'a@1', layer, 1\n"
            "c = QgsRasterCalculator('a@1 * 2', calc, 'VORN', layer.extent(), p.xSize(), p.ySize(), [entry])\n"
            "assert c.processCalculation() == 0, c.lastError()\n"
            "import os\n"
            "os._exit(0)  # PyQGIS may crash tearing down what Python still holds\n"
        )
        env = dict(roundtrip.plugin_env(), QT_QPA_PLATFORM="offscreen")
        subprocess.run([sys.executable, "-c", code, src, out, calc, pyr], check=True, env=env,
                       timeout=120, capture_output=True)
        from osgeo import gdal
        for path in (out, calc):
            info = json.loads(roundtrip.run("gdalinfo", "-json", "-stats", path))
            self.assertEqual(info["driverShortName"], "VORN")
            self.assertIn("WGS 84", info["coordinateSystem"]["wkt"])
        levels = json.loads(roundtrip.run("gdalinfo", "-json", pyr))["bands"][0]["overviews"]
        self.assertEqual([o["size"] for o in levels], [[31, 23], [16, 12]])
        full = gdal.Open(src).ReadAsArray()
        a = full[0]
        def packed(path):  # this process registered the plug-in after GTiff
            return gdal.OpenEx(path, allowed_drivers=["VORN"])
        self.assertTrue(np.array_equal(packed(out).ReadAsArray(), full, equal_nan=True))
        doubled = packed(calc).ReadAsArray()
        valid = ~np.isnan(a)
        self.assertTrue(np.allclose(doubled[valid], a[valid] * 2))

    def test_a_failure_at_close_is_an_error_and_keeps_the_older_file(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        mount = self.path("small")
        os.mkdir(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", mount],
                          capture_output=True).returncode != 0:
            self.skipTest("mount is not permitted here")
        self.addCleanup(subprocess.run, ["umount", mount], check=True)
        gdal = self.gdal
        dst = os.path.join(mount, "full.tif")
        with open(dst, "wb") as f:
            f.write(b"older file")
        # 300 KiB of noise staged, then packed beside it: the pack finds no room.
        ds = gdal.GetDriverByName("VORN").Create(dst, 512, 600, 1, gdal.GDT_Byte,
                                                 options=["OVERVIEWS=NONE", "CHECKSUMS=NO"])
        ds.GetRasterBand(1).WriteArray(np.random.default_rng(1).integers(0, 255, (600, 512), dtype="u1"))
        errors = []
        gdal.DontUseExceptions()  # an error while closing is no exception
        self.addCleanup(gdal.UseExceptions)
        gdal.PushErrorHandler(lambda level, number, message: errors.append((level, message)))
        try:
            ds = None  # closing packs
        finally:
            gdal.PopErrorHandler()
        failures = [m for level, m in errors if level >= gdal.CE_Failure]
        self.assertEqual(len(failures), 1, errors)
        self.assertIn(dst, failures[0])
        self.assertIn("No space left on device", failures[0])
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), b"older file")
        self.assertEqual(staging_files(mount), [])


if __name__ == "__main__":
    LIBVORN, PLUGIN_DIR = sys.argv[1], sys.argv[2]
    sys.path.insert(0, sys.argv[3])
    roundtrip.PLUGIN_DIR = PLUGIN_DIR
    # This process loads libvorn and the plug-in itself: a sanitizer build's
    # runtime must come first, so start again with it preloaded.
    env = roundtrip.plugin_env()
    if env.get("LD_PRELOAD") and not os.environ.get("LD_PRELOAD"):
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
