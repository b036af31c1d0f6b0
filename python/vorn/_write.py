"""Writing packed files: vorn.write (arrays), vorn.pack (any GDAL raster) and
vorn.to_vorn (xarray objects).

Each packs through libvorn with the GIL released (ctypes drops it for the
call), stages every file under a temporary name beside its final one and
renames them into place once complete: a failure leaves nothing behind and
any older file intact. Bad arguments raise ValueError or TypeError before
anything is written; failures raise VornError naming the file and the cause.
"""

import ctypes
import math
import numbers
import os

import numpy as np

from . import _native, _types

PROFILES = ("fast", "default", "small")
_ERR_INVALID_ARGUMENT = 1


def _path(value, what):
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike)")
    path = os.fsencode(value)
    if not path:
        raise ValueError(f"{what} must not be empty")
    if b"\0" in path:
        raise ValueError(f"{what} must not contain NUL characters")
    return path


def _text(value, what):
    text = value.encode("utf-8")
    if "\0" in value:
        raise ValueError(f"{what} must not contain NUL characters")
    return text


def _int_in(value, what, low, high):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be an integer")
    if not low <= value <= high:
        raise ValueError(f"{what} must lie in [{low}, {high}], not {value}")
    return int(value)


class _Options:
    """The pack options as the C structure, checked; keeps its texts alive."""

    def __init__(self, tile_size=256, profile="default", overviews="auto",
                 overview_resampling=None, checksums=True, threads=0):
        self.tile_size = _int_in(tile_size, "tile_size", 1, 65535)
        if not isinstance(profile, str):
            raise TypeError("profile must be a str")
        if profile not in PROFILES:
            raise ValueError(f"profile must be one of {', '.join(PROFILES)}, not {profile!r}")
        self.profile = profile
        if isinstance(overviews, str):
            text = overviews
        elif overviews is None:
            text = "none"
        else:
            try:
                levels = [_int_in(v, "overview level", 2, 1 << 30) for v in overviews]
            except TypeError:
                raise TypeError("overviews must be 'auto', 'none' or a list of levels") from None
            text = ",".join(str(v) for v in levels) if levels else "none"
        self.overviews = _text(text, "overviews")
        if overview_resampling is not None and not isinstance(overview_resampling, str):
            raise TypeError("overview_resampling must be a str or None")
        self.overview_resampling = (None if overview_resampling is None
                                    else _text(overview_resampling, "overview_resampling"))
        if not isinstance(checksums, (bool, np.bool_)):
            raise TypeError("checksums must be a bool")
        self.checksums = bool(checksums)
        self.threads = _int_in(threads, "threads", 0, 1024)

    def struct(self):
        return _native.WriteOptions(self.tile_size, self.threads, self.profile.encode(),
                                    0 if self.checksums else 1, self.overviews,
                                    self.overview_resampling)


def _call(fn, *args):
    """Runs a C writer; returns the spec blob's bytes."""
    from . import VornError
    lib = _native.lib()
    blob, size = ctypes.c_void_p(), ctypes.c_size_t()
    code = fn(*args, ctypes.byref(blob), ctypes.byref(size))
    if code != 0:
        text = lib.vorn_last_error()
        message = text.decode("utf-8", "replace") if text else ""
        if code == _ERR_INVALID_ARGUMENT:
            raise ValueError(message)
        raise VornError(code, message)
    try:
        return ctypes.string_at(blob, size.value)
    finally:
        lib.vorn_free(blob)


# ------------------------------------------------------------------ arrays

def _stored_type(dtype):
    """(sample_format, bits_per_sample, little-endian dtype) of an array's dtype."""
    if dtype.fields is not None:
        names = tuple(dtype.names or ())
        if names == ("re", "im"):
            re, im = dtype.fields["re"][0], dtype.fields["im"][0]
            if re == im and re.kind in "if" and dtype.itemsize == 2 * re.itemsize:
                little = np.dtype([("re", re.newbyteorder("<")), ("im", im.newbyteorder("<"))])
                return (5 if re.kind == "i" else 6), dtype.itemsize * 8, little
        raise TypeError(f"dtype {dtype} cannot be stored: structured dtypes must be "
                        "('re', 'im') pairs of one integer or float type")
    little = dtype.newbyteorder("<") if dtype.itemsize > 1 else dtype
    for (fmt, bits), (_, known) in _types._TYPES.items():
        if known == little:
            return fmt, bits, little
    raise TypeError(f"dtype {dtype} cannot be stored (vorn stores unsigned and signed integers "
                    "of 8 to 64 bits, floats of 16 to 64 bits and complex numbers)")


def _crs_text(crs):
    if crs is None:
        return None
    if isinstance(crs, str):
        return crs
    if isinstance(crs, int) and not isinstance(crs, bool):
        return f"EPSG:{crs}"
    to_wkt = getattr(crs, "to_wkt", None)  # pyproj.CRS, rasterio.crs.CRS
    if callable(to_wkt):
        return to_wkt()
    raise TypeError("crs must be a str (anything GDAL understands), an EPSG code or a CRS object")


def _geotransform(transform):
    if transform is None:
        return None
    to_gdal = getattr(transform, "to_gdal", None)  # affine.Affine
    values = to_gdal() if callable(to_gdal) else transform
    try:
        values = tuple(float(v) for v in values)
    except (TypeError, ValueError):
        raise TypeError("transform must be GDAL's 6 numbers or an affine.Affine") from None
    if len(values) != 6:
        raise ValueError(f"transform must be GDAL's 6 numbers, not {len(values)}")
    if not all(math.isfinite(v) for v in values):
        raise ValueError("transform must hold finite numbers")
    return values


def _nodata_text(nodata):
    if nodata is None:
        return None
    if isinstance(nodata, (bool, np.bool_)):
        raise TypeError("nodata must be a number")
    if isinstance(nodata, numbers.Integral):
        return str(int(nodata))
    if isinstance(nodata, numbers.Real):
        value = float(nodata)
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)
    raise TypeError("nodata must be a number")


def _string_array(values):
    array = (ctypes.c_char_p * (len(values) + 1))(*values, None)
    return ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p)), array


def write(dst, array, *, crs=None, transform=None, nodata=None, band_names=None, metadata=None,
          tile_size=256, profile="default", overviews="auto", overview_resampling=None,
          checksums=True, threads=0):
    """Packs a (y, x) or (b, y, x) array into the file dst; returns its Spec.

    array: any type vorn stores (complex integers as the ("re", "im")
    records vorn.read returns), any strides. crs: any text GDAL understands
    ("EPSG:32633", WKT, PROJJSON), an EPSG code, or a pyproj/rasterio CRS.
    transform: GDAL's 6-tuple or an affine.Affine. nodata: one value for all
    bands. band_names: one str per band. metadata: {key: value} items of
    the default domain. overviews: "auto" (for a raster larger than 1024
    pixels a side), "none" or levels such as [2, 4, 8], built beside the file
    (dst.ovr) where GDAL can resample the type. Writes dst.vornspec too.
    """
    from . import Spec
    path = _path(dst, "dst")
    options = _Options(tile_size, profile, overviews, overview_resampling, checksums, threads)
    if not hasattr(array, "__array_interface__") and not hasattr(array, "__array__"):
        raise TypeError("array must be a NumPy array or convertible to one")
    data = np.asarray(array)
    if data.ndim not in (2, 3):
        raise ValueError(f"array must be (y, x) or (b, y, x), not {data.ndim}-dimensional")
    fmt, bits, little = _stored_type(data.dtype)
    if data.dtype != little:
        data = data.astype(little)
    if data.ndim == 2:
        data = data[np.newaxis]
    bands, height, width = data.shape
    if bands == 0 or height == 0 or width == 0:
        raise ValueError(f"array must not be empty, its shape is {tuple(array.shape)}")
    if bands > 65535 or height > 0x7FFFFFFF or width > 0x7FFFFFFF:
        raise ValueError(f"array of shape {data.shape} is too large for a raster")
    raster = _native.Raster(data.ctypes.data, width, height, bands, bits, fmt,
                            data.strides[2], data.strides[1], data.strides[0])

    keep = []
    description = _native.Description()
    crs_text = _crs_text(crs)
    if crs_text:
        description.crs = _text(crs_text, "crs")
    gt = _geotransform(transform)
    if gt is not None:
        gt_array = (ctypes.c_double * 6)(*gt)
        keep.append(gt_array)
        description.geotransform = gt_array
    nodata_text = _nodata_text(nodata)
    if nodata_text is not None:
        description.nodata = nodata_text.encode()
    if band_names is not None:
        if isinstance(band_names, str):
            raise TypeError("band_names must be a sequence of str, one per band")
        names = list(band_names)
        if len(names) != bands:
            raise ValueError(f"band_names has {len(names)} names for {bands} bands")
        if not all(isinstance(n, str) for n in names):
            raise TypeError("band_names must be str")
        pointer, owner = _string_array([_text(n, "band_names") for n in names])
        keep.append(owner)
        description.band_descriptions = pointer
    if metadata is not None:
        if not hasattr(metadata, "items"):
            raise TypeError("metadata must be a mapping of str to str")
        items = []
        for key, value in metadata.items():
            if not isinstance(key, str) or not key or any(c in key for c in "= \t\n"):
                raise ValueError(f"metadata key {key!r} must be a non-empty str without '=' or blanks")
            items.append(_text(f"{key}={value}", "metadata"))
        pointer, owner = _string_array(items)
        keep.append(owner)
        description.metadata = pointer
    opts = options.struct()
    lib = _native.lib()
    blob = _call(lib.vorn_write, path, ctypes.byref(raster), ctypes.byref(description),
                 ctypes.byref(opts))
    return Spec(blob)


def pack(src, dst, *, tile_size=256, profile="default", overviews="auto",
         overview_resampling=None, checksums=True, threads=0):
    """Packs any raster GDAL can read, as `vorn pack` does; returns the Spec.

    Georeferencing, nodata, colour, palette, descriptions and metadata are
    kept; a destination that is one of the source's files is refused.
    """
    from . import Spec
    source = _path(src, "src")
    path = _path(dst, "dst")
    opts = _Options(tile_size, profile, overviews, overview_resampling, checksums,
                    threads).struct()
    return Spec(_call(_native.lib().vorn_pack, source, path, ctypes.byref(opts)))


def check_options(**options):
    """Raises ValueError or TypeError for options pack or write would refuse."""
    _Options(**options)


# ------------------------------------------------------------------ xarray

def _regular_edge(coord, size, spacing_hint):
    """(first edge, spacing) of 1-D pixel-centre coordinates, or None."""
    values = np.asarray(coord, dtype=float)
    if values.ndim != 1 or len(values) != size:
        return None
    if size == 1:
        if spacing_hint is None:
            return None
        step = spacing_hint
    else:
        steps = np.diff(values)
        step = float(steps.mean())
        if step == 0 or not np.allclose(steps, step, rtol=1e-6, atol=0):
            return None
    return float(values[0]) - step / 2, step


def _grid_mapping_of(obj):
    """The CF grid-mapping variable's attributes (the vorn engine's spatial_ref)."""
    name = obj.attrs.get("grid_mapping") or obj.encoding.get("grid_mapping") or "spatial_ref"
    if name in obj.coords:
        return dict(obj.coords[name].attrs)
    return {}


def _georeferencing(obj):
    """(crs text or None, GDAL geotransform or None, nodata) of a DataArray."""
    rio = None
    try:
        rio = obj.rio  # rioxarray, when imported
    except AttributeError:
        pass
    if rio is not None:
        try:
            crs = rio.crs
            transform = rio.transform(recalc=True)
            nodata = rio.nodata if rio.nodata is not None else rio.encoded_nodata
            return (crs.to_wkt() if crs is not None else None), transform.to_gdal(), nodata
        except Exception:  # noqa: BLE001 - rioxarray could not tell: read the CF attributes
            pass
    mapping = _grid_mapping_of(obj)
    crs = mapping.get("crs_wkt") or mapping.get("spatial_ref") or None
    stored = mapping.get("GeoTransform")
    gt = None
    if isinstance(stored, str):
        try:
            gt = tuple(float(v) for v in stored.split())
        except ValueError:
            gt = None
        if gt is not None and len(gt) != 6:
            gt = None
    ydim, xdim = obj.dims[-2], obj.dims[-1]
    if xdim in obj.coords and ydim in obj.coords and (gt is None or (gt[2] == 0 and gt[4] == 0)):
        # The coordinates follow a slice; the stored geotransform does not.
        x = _regular_edge(obj.coords[xdim].values, obj.sizes[xdim], gt[1] if gt else None)
        y = _regular_edge(obj.coords[ydim].values, obj.sizes[ydim], gt[5] if gt else None)
        if x is not None and y is not None:
            gt = (x[0], x[1], 0.0, y[0], 0.0, y[1])
    nodata = obj.attrs.get("_FillValue", obj.encoding.get("_FillValue"))
    return crs, gt, nodata


def to_vorn(obj, dst, **options):
    """Packs an xarray DataArray (band, y, x) or (y, x), or a Dataset of one
    variable, into dst with its georeferencing; returns the Spec. Axes named
    y and x may come in any order: the file's rows are y.

    The CRS and transform come from rioxarray's `rio` accessor when it is
    imported, else from the CF grid-mapping coordinate (spatial_ref, as the
    vorn engine opens files) and the x/y pixel-centre coordinates, so a file
    opened with engine="vorn", sliced and written back keeps its place;
    nodata from _FillValue. Options are vorn.write's; crs=, transform= and
    nodata= given here win.
    """
    import xarray as xr
    if isinstance(obj, xr.Dataset):
        names = list(obj.data_vars)
        if len(names) != 1:
            raise ValueError(f"the Dataset has {len(names)} variables; pass one DataArray")
        obj = obj[names[0]]
    if not isinstance(obj, xr.DataArray):
        raise TypeError("obj must be an xarray DataArray or a Dataset of one variable")
    if obj.ndim not in (2, 3):
        raise ValueError(f"the DataArray must be (band, y, x) or (y, x), not {obj.dims}")
    if "y" in obj.dims and "x" in obj.dims and tuple(obj.dims[-2:]) != ("y", "x"):
        # Named axes in another order, (x, y) or (y, x, band): the file's rows are y.
        obj = obj.transpose(*[d for d in obj.dims if d not in ("y", "x")], "y", "x")
    crs, gt, nodata = _georeferencing(obj)
    options.setdefault("crs", crs)
    options.setdefault("transform", gt)
    options.setdefault("nodata", nodata)
    check_options(**{k: v for k, v in options.items()
                     if k in ("tile_size", "profile", "overviews", "overview_resampling",
                              "checksums", "threads")})
    return write(dst, np.asarray(obj.data), **options)
