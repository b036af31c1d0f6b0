"""The xarray backend: lazy datasets with georeferenced coordinates."""

import importlib.util
import pickle
import subprocess

import numpy as np
import pytest

import vorn
from conftest import pattern

xr = pytest.importorskip("xarray")

WKT = 'PROJCS["WGS 84 / UTM zone 11N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",' \
      '6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],' \
      'PROJECTION["Transverse_Mercator"],AUTHORITY["EPSG","32611"]]'


@pytest.fixture
def scene(pack, monkeypatch):
    """A 2-band file of 50 x 70 pixels in tiles of 16, with georeferencing."""
    path, array = pack(pattern((2, 50, 70), "<u2"), tile=16)
    geo = {"crs_wkt": WKT, "geotransform": (440720.0, 60.0, 0.0, 3751320.0, 0.0, -60.0),
           "area_or_point": "Area", "nodata": [0.0, 0.0]}
    monkeypatch.setattr(vorn, "georeference", lambda p: dict(geo))
    return path, array, geo


def _recording_reads(monkeypatch):
    windows = []
    real = vorn.read

    def read(path, spec, window=None, **kw):
        windows.append(tuple(window))
        return real(path, spec, window, **kw)

    monkeypatch.setattr(vorn, "read", read)
    return windows


def test_open_dataset_is_lazy_and_georeferenced(scene, monkeypatch):
    path, array, _ = scene
    windows = _recording_reads(monkeypatch)
    ds = xr.open_dataset(path, engine="vorn")
    assert windows == []
    da = ds["band_data"]
    assert da.dims == ("band", "y", "x") and da.shape == (2, 50, 70)
    np.testing.assert_array_equal(ds.band, [1, 2])
    # pixel centres
    assert ds.x.values[0] == 440750.0 and ds.x.values[-1] == 440720.0 + 60 * 69.5
    assert ds.y.values[0] == 3751290.0 and ds.y.values[-1] == 3751320.0 - 60 * 49.5
    ref = ds.spatial_ref.attrs
    assert ref["crs_wkt"] == WKT and ref["spatial_ref"] == WKT
    assert ref["GeoTransform"] == "440720.0 60.0 0.0 3751320.0 0.0 -60.0"
    assert da.attrs["grid_mapping"] == "spatial_ref" and da.attrs["_FillValue"] == 0
    assert da.attrs["AREA_OR_POINT"] == "Area"

    window = da.isel(band=1, y=slice(10, 30), x=slice(40, 61)).values
    np.testing.assert_array_equal(window, array[1, 10:30, 40:61])
    assert windows == [(10, 20, 40, 21)]
    np.testing.assert_array_equal(da[:, 49, ::-3].values, array[:, 49, ::-3])
    np.testing.assert_array_equal(xr.open_dataarray(path, engine="vorn").values, array)


def test_chunks_are_dask_and_tile_aligned(scene):
    path, array, _ = scene
    da = xr.open_dataarray(path, engine="vorn", chunks={})
    assert da.chunks == ((1, 1), (16, 16, 16, 2), (16, 16, 16, 16, 6))
    da = xr.open_dataarray(path, engine="vorn", chunks={"band": -1, "y": 32, "x": 32})
    assert da.chunks == ((2,), (32, 18), (32, 32, 6))
    np.testing.assert_array_equal(da.mean("band").compute(), array.mean(axis=0))
    # what a distributed scheduler ships: the graph pickles with the blob, no handle
    shipped = pickle.loads(pickle.dumps(da))
    np.testing.assert_array_equal(shipped.compute(scheduler="threads"), array)


@pytest.mark.parametrize("nodata, dtype, fill", [
    (None, "<u2", None),
    ([0.0, 0.0], "<u2", 0),
    ([0.0, 5.0], "<u2", None),   # differs per band: kept per band, no _FillValue
    ([-1.0, -1.0], "<u2", None),  # not a uint16 value
    ([float("nan")] * 2, "<f4", "nan"),
    ([-9999.0, -9999.0], "<f4", -9999.0),
])
def test_nodata_becomes_fill_value(pack, monkeypatch, nodata, dtype, fill):
    path, _ = pack(pattern((2, 8, 8), dtype), tile=16)
    monkeypatch.setattr(vorn, "georeference", value=lambda p: {
        "crs_wkt": None, "geotransform": None, "area_or_point": None, "nodata": nodata})
    da = xr.open_dataarray(path, engine="vorn")
    got = da.attrs.get("_FillValue")
    if fill == "nan":
        assert np.isnan(got)
    else:
        assert got == fill
    assert "x" not in da.coords and "crs_wkt" not in da.spatial_ref.attrs
    if nodata is not None and fill is None:
        assert da.attrs["nodatavals"] == tuple(nodata)


def test_mask_and_scale_masks_nodata(pack, monkeypatch):
    array = np.arange(2 * 6 * 7, dtype="<i2").reshape(2, 6, 7)
    path, _ = pack(array, tile=16)
    monkeypatch.setattr(vorn, "georeference", value=lambda p: {
        "crs_wkt": None, "geotransform": None, "area_or_point": None, "nodata": [3.0, 3.0]})
    da = xr.open_dataarray(path, engine="vorn", mask_and_scale=True)
    values = da.values
    assert np.isnan(values[0, 0, 3]) and values[0, 0, 4] == 4
    assert da.encoding["_FillValue"] == 3


def test_errors_in_lazy_reads_are_vorn_errors(scene):
    path, _, _ = scene
    da = xr.open_dataarray(path, engine="vorn", chunks={})
    spec = vorn.index(path)
    with open(path, "r+b") as f:
        f.seek(spec.first_tile_offset)
        f.write(b"\0" * 64)
    with pytest.raises(vorn.VornError):
        da.compute()
    with pytest.raises(vorn.VornError):
        xr.open_dataset(path + ".missing", engine="vorn")


def test_georeference_of_a_packed_geotiff(tmp_path):
    from conftest import _cli
    source, path = str(tmp_path / "utm.tif"), str(tmp_path / "utm.vorn.tif")
    subprocess.run(["gdal_create", "-q", "-outsize", "40", "20", "-bands", "2", "-ot", "UInt16",
                    "-burn", "7", "-a_srs", "EPSG:32611",
                    "-a_ullr", "440720", "3751320", "443120", "3750120", source],
                   check=True, capture_output=True)
    subprocess.run([_cli(), "pack", "-q", source, path], check=True, capture_output=True)
    da = xr.open_dataarray(path, engine="vorn")
    assert da.shape == (2, 20, 40) and (da.values == 7).all()
    assert da.x.values[0] == 440750.0 and da.y.values[0] == 3751290.0
    assert "UTM zone 11N" in da.spatial_ref.attrs["crs_wkt"]
    assert da.spatial_ref.attrs["GeoTransform"] == "440720.0 60.0 0.0 3751320.0 0.0 -60.0"
    if importlib.util.find_spec("pyproj"):
        assert da.spatial_ref.attrs["grid_mapping_name"] == "transverse_mercator"
        assert da.spatial_ref.attrs["longitude_of_central_meridian"] == -117.0
        # the CF parameters are worked out once per CRS: each open gets its own copy
        da.spatial_ref.attrs["grid_mapping_name"] = "changed"
        again = xr.open_dataset(path, engine="vorn", drop_variables=["spatial_ref"])
        assert "spatial_ref" not in again.coords
        again = xr.open_dataarray(path, engine="vorn")
        assert again.spatial_ref.attrs["grid_mapping_name"] == "transverse_mercator"
