"""The xarray backend "vorn": xarray.open_dataset(path, engine="vorn").

A file opens lazily as one variable "band_data" with dims band, y, x; x and y
are pixel-centre coordinates from the geotransform, the CRS rides on a scalar
"spatial_ref" coordinate with CF grid-mapping attributes, a nodata value
shared by all bands is the variable's _FillValue. Indexing reads only the
window asked for, through vorn.read; chunks= gives Dask chunks whose edges
fall on tile edges (the preferred chunk is one tile).
"""

import functools
import math
import os
import threading

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

import vorn as _vorn

VARIABLE = "band_data"


class VornBackendArray(BackendArray):
    """The pixels of one file as a lazily indexed array (band, y, x)."""

    def __init__(self, path, spec, threads):
        self.path = path
        self.blob = spec.blob
        self.threads = threads
        self.shape = spec.shape
        self.dtype = spec.dtype
        self._spec = spec
        self._lock = threading.Lock()

    def __getstate__(self):
        return {"path": self.path, "blob": self.blob, "threads": self.threads,
                "shape": self.shape, "dtype": self.dtype}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._spec = None
        self._lock = threading.Lock()

    def spec(self):
        with self._lock:
            if self._spec is None:
                self._spec = _vorn.Spec(self.blob)
            return self._spec

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.BASIC, self._read)

    def _read(self, key):
        bands, rows, cols = (k.indices(n) if isinstance(k, slice) else (k % n, k % n + 1, 1)
                             for k, n in zip(key, self.shape))
        band_list = list(range(*bands))
        ys, xs = range(*rows), range(*cols)
        if not band_list or not ys or not xs:
            out = np.empty((len(band_list), len(ys), len(xs)), dtype=self.dtype)
        else:
            # The window spans the first to the last row and column asked for;
            # a step thins it afterwards.
            y0, x0 = min(ys), min(xs)
            window = (y0, max(ys) - y0 + 1, x0, max(xs) - x0 + 1)
            out = _vorn.read(self.path, self.spec(), window, bands=[b + 1 for b in band_list],
                             threads=self.threads)
            out = out[:, rows[0] - y0::rows[2], cols[0] - x0::cols[2]] if (
                rows[2] != 1 or cols[2] != 1) else out
        index = tuple(0 if isinstance(k, (int, np.integer)) else slice(None) for k in key)
        return out[index]


@functools.cache
def _pyproj():
    """pyproj when installed, looked for once (a failed import is slow)."""
    try:
        import pyproj
        return pyproj
    except ImportError:
        return None


@functools.lru_cache(maxsize=64)
def _cf_parameters_cached(crs_wkt):
    pyproj = _pyproj()
    if pyproj is None:  # CF parameters when pyproj is there; it is not a dependency
        return ()
    try:
        cf = pyproj.CRS.from_wkt(crs_wkt).to_cf()
    except Exception:  # pyproj fails on some WKT in its own ways; the WKT stays
        return ()
    return tuple((k, v) for k, v in cf.items() if k != "crs_wkt")


def _cf_parameters(crs_wkt):
    """The CF grid-mapping parameters of a CRS, worked out once per CRS and
    process: pyproj takes longer for them than the rest of an open, and the
    files of a collection mostly share one CRS."""
    return {k: list(v) if isinstance(v, list) else v for k, v in _cf_parameters_cached(crs_wkt)}


def _grid_mapping(crs_wkt, geotransform):
    attrs = {}
    if crs_wkt:
        attrs["crs_wkt"] = crs_wkt
        attrs["spatial_ref"] = crs_wkt  # the name GDAL and rioxarray read
        attrs.update(_cf_parameters(crs_wkt))
    if geotransform is not None:
        attrs["GeoTransform"] = " ".join(repr(float(v)) for v in geotransform)
    return attrs


def _fill_value(nodata, dtype):
    """One nodata value for all bands, in the sample type, or None."""
    if nodata is None:
        return None
    values = list(nodata) if isinstance(nodata, (list, tuple)) else [nodata]
    if not values or any(v is None for v in values):
        return None
    first = values[0]
    if not all(v == first or (_is_nan(v) and _is_nan(first)) for v in values[1:]):
        return None
    if dtype.kind not in "uifc":
        return None
    try:
        cast = np.array(first).astype(dtype)
    except (OverflowError, ValueError):
        return None
    if dtype.kind in "ui" and (isinstance(first, float) and not first.is_integer()
                               or cast.item() != first):
        return None  # not representable in an integer sample type
    return cast[()]


def _is_nan(value):
    return isinstance(value, float) and math.isnan(value)


def _coords(spec, geo):
    coords = {"band": np.arange(1, spec.band_count + 1)}
    gt = geo["geotransform"]
    if gt is not None and gt[2] == 0 and gt[4] == 0:
        # Pixel centres: the geotransform gives the corner of pixel (0, 0).
        coords["x"] = gt[0] + gt[1] * (np.arange(spec.width) + 0.5)
        coords["y"] = gt[3] + gt[5] * (np.arange(spec.height) + 0.5)
    coords["spatial_ref"] = xr.Variable((), np.int64(0), _grid_mapping(geo["crs_wkt"], gt))
    return coords


def open_vorn_dataset(path, spec=None, threads=0, mask_and_scale=False):
    path = os.fsdecode(path)
    spec = _vorn.index(path) if spec is None else _vorn._as_spec(spec)
    geo = _vorn.georeference(path)
    attrs = {"grid_mapping": "spatial_ref"}
    if geo.get("area_or_point"):
        attrs["AREA_OR_POINT"] = geo["area_or_point"]
    fill = _fill_value(geo["nodata"], spec.dtype)
    if fill is not None:
        attrs["_FillValue"] = fill
    elif geo["nodata"] is not None:
        attrs["nodatavals"] = tuple(np.nan if v is None else v for v in geo["nodata"])
    data = indexing.LazilyIndexedArray(VornBackendArray(path, spec, _vorn._threads(threads)))
    variable = xr.Variable(("band", "y", "x"), data, attrs)
    variable.encoding = {"preferred_chunks": {"band": 1, "y": spec.tile_height,
                                              "x": spec.tile_width},
                         "dtype": spec.dtype, "source": path}
    ds = xr.Dataset({VARIABLE: variable}, coords=_coords(spec, geo))
    ds.set_close(None)
    if mask_and_scale:
        ds = xr.decode_cf(ds, mask_and_scale=True, decode_times=False, decode_coords=False)
    return ds


class VornBackendEntrypoint(BackendEntrypoint):
    description = "Open OpenZL-tiled BigTIFF rasters packed for vorn"
    url = "https://pypi.org/project/vorn/"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "spec", "threads",
                               "mask_and_scale")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, spec=None, threads=0,
                     mask_and_scale=False):
        ds = open_vorn_dataset(filename_or_obj, spec=spec, threads=threads,
                               mask_and_scale=mask_and_scale)
        # drop_vars copies the dataset: only when there is something to drop
        return ds.drop_vars(drop_variables, errors="ignore") if drop_variables else ds

    def guess_can_open(self, filename_or_obj):
        try:
            path = os.fsdecode(filename_or_obj)
        except TypeError:
            return False
        return path.endswith(".vorn.tif")
