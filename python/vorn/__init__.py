"""vorn: windows of OpenZL-tiled BigTIFF rasters, straight into NumPy arrays.

Errors of the library raise VornError (with its result code and message);
arguments that are wrong before any call raise ValueError or TypeError.
"""

import base64 as _base64
import collections as _collections
import ctypes as _ctypes
import json as _json
import os as _os

import numpy as _np

from . import _native, _types
from ._native import load_library

__all__ = [
    "VornError", "Spec", "Layout", "GeoKeys", "WindowItem", "WindowDataset", "index", "read",
    "read_stack", "read_windows",
    "compile_layout", "geokeys", "georeference", "load_library", "write", "pack", "to_vorn",
    "__version__", "library_version", "api_version", "openzl_format_version",
]

try:
    from ._version import __version__  # written by the build from the project's version
except ImportError:  # a source checkout without a build: __getattr__ asks the library
    pass

# Result codes of the C interface.
OK = 0
ERR_INVALID_ARGUMENT = 1
ERR_READ = 2
ERR_SPEC = 3
ERR_INDEX = 4
ERR_OUT_OF_MEMORY = 6
ERR_WRITE = 7
ERR_INTERNAL = 99


class VornError(Exception):
    """A failure reported by libvorn: .code is its result code, .message its text.

    .where, when set, names what was being read (a lazy chunk's files and
    window). Pickles whole, so it crosses process boundaries (Dask workers).
    """

    def __init__(self, code, message, where=None):
        text = f"{message} (vorn result {code})"
        super().__init__(f"{text} while reading {where}" if where else text)
        self.code = code
        self.message = message
        self.where = where

    def __reduce__(self):
        return (type(self), (self.code, self.message, self.where))


def _lib():
    return _native.lib()


def _check(code):
    if code != OK:
        text = _lib().vorn_last_error()
        raise VornError(code, text.decode("utf-8", "replace") if text else "")


def __getattr__(name):
    # Versions of the loaded library, read on first use.
    if name == "__version__":
        return _lib().vorn_version_string().decode()
    if name == "library_version":
        return _lib().vorn_version_string().decode()
    if name == "api_version":
        return _lib().vorn_api_version()
    if name == "openzl_format_version":
        return _lib().vorn_openzl_format_version()
    raise AttributeError(name)


class Spec:
    """A parsed spec blob: the tile index of one conforming file.

    Header fields are attributes. `dtype` is the NumPy dtype of the samples;
    complex integer and 16-bit complex samples, which NumPy has no type for,
    use a structured dtype with the fields "re" and "im".
    """

    __slots__ = ("_handle", "blob", "width", "height", "tile_width", "tile_height",
                 "band_count", "bits_per_sample", "sample_format", "tiles_across",
                 "tiles_down", "first_tile_offset", "gdal_type", "dtype")

    def __init__(self, blob):
        if isinstance(blob, str):
            raise TypeError("Spec takes the blob's bytes; use Spec.from_base64 for text")
        blob = bytes(blob)
        if not blob:
            raise ValueError("empty spec blob")
        handle = _ctypes.c_void_p()
        self._handle = None
        _check(_lib().vorn_spec_parse(blob, len(blob), _ctypes.byref(handle)))
        self._handle = handle
        self.blob = blob
        h = _native.Header()
        _check(_lib().vorn_spec_header(handle, _ctypes.byref(h)))
        for name, _ in _native.Header._fields_:
            setattr(self, name, getattr(h, name))
        self.gdal_type, self.dtype = _types.lookup(h.sample_format, h.bits_per_sample)

    @classmethod
    def from_base64(cls, text):
        return cls(_base64.b64decode(text, validate=True))

    @property
    def base64(self):
        return _base64.b64encode(self.blob).decode("ascii")

    @property
    def tile_count(self):
        return self.tiles_across * self.tiles_down * self.band_count

    @property
    def bytes_per_sample(self):
        return self.bits_per_sample // 8

    @property
    def shape(self):
        """(bands, rows, columns) of the whole image."""
        return (self.band_count, self.height, self.width)

    def __reduce__(self):
        # The blob is the whole spec: a copy in another process parses it anew.
        return (Spec, (self.blob,))

    def __del__(self, _native=_native):  # bound now: module globals are gone at exit
        handle = getattr(self, "_handle", None)
        if handle and _native._lib is not None:
            _native._lib.vorn_spec_destroy(handle)
            self._handle = None

    def __repr__(self):
        return (f"Spec({self.width}x{self.height}, {self.band_count} band(s) of {self.gdal_type}, "
                f"tiles {self.tile_width}x{self.tile_height})")


Layout = _collections.namedtuple("Layout", "shape strides natural_order")
Layout.__doc__ = "A compiled layout: shape per group, strides in samples (n, b, y, x)."

GeoKeys = _collections.namedtuple("GeoKeys", "key_directory double_params ascii_params")
GeoKeys.__doc__ = ("GeoTIFF key payloads: uint16 key directory, float64 double parameters, "
                   "ASCII parameters as bytes (with the terminating NUL TIFF stores)")


def index(path):
    """Indexes a conforming file into its Spec."""
    blob = _ctypes.c_void_p()
    size = _ctypes.c_size_t()
    _check(_lib().vorn_index_file(_path(path), _ctypes.byref(blob), _ctypes.byref(size)))
    try:
        data = _ctypes.string_at(blob, size.value)
    finally:
        _lib().vorn_free(blob)
    return Spec(data)


def compile_layout(pattern, n, b, y, x):
    """Compiles a layout pattern such as "n b y x" over the four extents."""
    if not isinstance(pattern, str):
        raise TypeError("pattern must be a str")
    out = _native.Layout()
    _check(_lib().vorn_compile_layout(pattern.encode("latin-1"), _int(n, "n"), _int(b, "b"),
                                      _int(y, "y"), _int(x, "x"), _ctypes.byref(out)))
    return Layout(tuple(out.shape[: out.ndim]), tuple(out.strides), bool(out.natural_order))


def geokeys(crs, pixel_is_point=False):
    """The GeoTIFF key payloads that GDAL's GTiff driver writes for a CRS."""
    if not isinstance(crs, str):
        raise TypeError("crs must be a str")
    ptrs = [_ctypes.c_void_p() for _ in range(3)]
    sizes = [_ctypes.c_size_t() for _ in range(3)]
    args = []
    for p, s in zip(ptrs, sizes):
        args += [_ctypes.byref(p), _ctypes.byref(s)]
    _check(_lib().vorn_geokeys(crs.encode("utf-8"), 1 if pixel_is_point else 0, *args))
    try:
        raw = [_ctypes.string_at(p, s.value) if p.value else b"" for p, s in zip(ptrs, sizes)]
    finally:
        for p in ptrs:
            _lib().vorn_free(p)
    return GeoKeys(_np.frombuffer(raw[0], "<u2").copy(), _np.frombuffer(raw[1], "<f8").copy(),
                   raw[2])


def georeference(path):
    """The georeferencing and GIS metadata of a file, as GDAL's GTiff driver reads its tags.

    A dict: "crs_wkt" (WKT2 text or None), "geotransform" (six numbers in
    GDAL's order, or None), "area_or_point" ("Area", "Point" or None),
    "nodata" (one float per band, None for a band without, or None when no
    band has one; 64-bit integer samples give an int), and, one entry per
    band, "color_interpretation", "color_table" (RGBA tuples or None),
    "descriptions", "scale", "offset", "units", "band_metadata",
    "band_image_structure"; then "metadata", "gcps" (dicts with id, info,
    pixel, line, x, y, z), "gcp_crs_wkt", "rpc" (dict or None) and
    "warnings" (damaged tags that were left out).
    """
    text = _ctypes.c_void_p()
    _check(_lib().vorn_georeference(_path(path), _ctypes.byref(text)))
    try:
        raw = _ctypes.string_at(text)
    finally:
        _lib().vorn_free(text)
    info = _json.loads(raw.decode("utf-8", "replace"))
    if info["geotransform"] is not None:
        info["geotransform"] = tuple(float(v) for v in info["geotransform"])
    info["color_table"] = [None if t is None else [tuple(e) for e in t]
                           for t in info["color_table"]]
    return info


def read(path, spec, window=None, bands=None, layout="b y x", threads=0, out=None):
    """Reads a window (y, h, x, w), or the whole image, of one file.

    bands: 1-based band numbers (repeats allowed), None for all. The result's
    shape follows the layout's groups; with out given, samples are written
    straight into it and it is returned.
    threads: tiles decoded at once, 0 (the default) for every core, 1 for
    this thread alone.
    """
    spec = _as_spec(spec)
    y, h, x, w = _window(window, spec)
    band_list = _band_list(bands)
    n_bands = len(band_list) if band_list is not None else spec.band_count
    plan = compile_layout(layout, 1, n_bands, h, w)
    out = _destination(out, plan.shape, spec.dtype)
    band_ptr, band_len = _int_array(band_list)
    _check(_lib().vorn_read(_path(path), spec._handle, band_ptr, band_len, y, h, x, w,
                            layout.encode("latin-1"), _threads(threads),
                            out.ctypes.data, out.nbytes))
    return out


def read_stack(paths, specs, window, bands=None, select=None, layout="n b y x", threads=0,
               out=None):
    """Reads the same window of several compatible files into one array.

    select: 1-based image numbers in destination order (repeats allowed), None
    for all images in order.
    threads: tiles decoded at once, 0 (the default) for every core, 1 for
    this thread alone.
    """
    paths = [_path(p) for p in paths]
    specs = [_as_spec(s) for s in specs]
    if not paths or len(paths) != len(specs):
        raise ValueError("paths and specs must be non-empty and of the same length")
    y, h, x, w = _window(window, specs[0])
    band_list = _band_list(bands)
    selection = _band_list(select, what="select")
    n_images = len(selection) if selection is not None else len(paths)
    n_bands = len(band_list) if band_list is not None else specs[0].band_count
    plan = compile_layout(layout, n_images, n_bands, h, w)
    out = _destination(out, plan.shape, specs[0].dtype)
    path_array = (_ctypes.c_char_p * len(paths))(*paths)
    spec_array = (_ctypes.c_void_p * len(specs))(*[s._handle for s in specs])
    band_ptr, band_len = _int_array(band_list)
    sel_ptr, sel_len = _int_array(selection)
    _check(_lib().vorn_read_stack(path_array, spec_array, len(paths), sel_ptr, sel_len,
                                  band_ptr, band_len, y, h, x, w, layout.encode("latin-1"),
                                  _threads(threads), out.ctypes.data, out.nbytes))
    return out


WindowItem = _collections.namedtuple("WindowItem", "paths specs window bands", defaults=(None,))
WindowItem.__doc__ = ("One window of a batch: a stack's paths and specs, the window (y, h, x, w) "
                      "and the bands (None for all)")


def read_windows(items, out=None, threads=0, layout="n b y x"):
    """Reads one window of each of many stacks into one array, in one call.

    items: WindowItem or (paths, specs, window[, bands]) tuples; every window
    has the same height and width, every item as many images and bands, of
    one sample type. All tiles of all items are decoded in one parallel
    dispatch, each tile once however many items need it. The result's shape
    is (len(items),) followed by the layout's groups over one item's
    images, bands, rows and columns.
    threads: tiles decoded at once, 0 (the default) for every core, 1 for
    this thread alone.
    """
    items = [WindowItem(*item) for item in items]
    if not items:
        raise ValueError("items must not be empty")
    stacks = _StackArrays()
    c_items = (_native.WindowItem * len(items))()
    size = None
    for k, item in enumerate(items):
        paths, specs, first = stacks.get(item.paths, item.specs)
        y, h, x, w = _window(item.window, first)
        if size is None:
            size = (h, w)
        elif (h, w) != size:
            raise ValueError(f"item {k + 1}: window is {h}x{w}, item 1's is {size[0]}x{size[1]}")
        band_ptr, band_len = stacks.ints(_band_list(item.bands))
        c_items[k] = _native.WindowItem(paths, specs, len(paths), band_ptr, band_len, y, x)
    first = stacks.get(items[0].paths, items[0].specs)[2]
    n_bands = c_items[0].n_bands or first.band_count
    plan = compile_layout(layout, c_items[0].count, n_bands, *size)
    out = _destination(out, (len(items),) + tuple(plan.shape), first.dtype)
    _check(_lib().vorn_read_windows(c_items, len(items), size[0], size[1],
                                    layout.encode("latin-1"), _threads(threads),
                                    out.ctypes.data, out.nbytes))
    return out


class _StackArrays:
    """The C arrays of one batch's stacks, made once per distinct stack."""

    def __init__(self):
        self._made = {}
        self._keep = []

    def get(self, paths, specs):
        """(paths array, spec handles array, first Spec) of a stack."""
        key = (id(paths), id(specs))
        if key not in self._made:
            encoded = [_path(p) for p in paths]
            parsed = [_as_spec(s) for s in specs]
            if not encoded or len(encoded) != len(parsed):
                raise ValueError("paths and specs must be non-empty and of the same length")
            self._made[key] = ((_ctypes.c_char_p * len(encoded))(*encoded),
                               (_ctypes.c_void_p * len(parsed))(*[s._handle for s in parsed]),
                               parsed[0], parsed)
            self._keep.append((paths, specs))  # their ids stay unique while the batch is built
        return self._made[key][:3]

    def ints(self, values):
        ptr, n = _int_array(values)
        self._keep.append(ptr)
        return ptr, n


# ------------------------------------------------------------------ helpers

def _path(path):
    """A path as the C interface takes it: bytes, refused as Python's own open
    refuses it when it holds a NUL byte (C would read only the bytes before)."""
    encoded = _os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def _int(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, _np.integer)):
        raise TypeError(f"{name} must be an integer")
    return int(value)


def _as_spec(spec):
    if isinstance(spec, Spec):
        return spec
    if isinstance(spec, str):
        return Spec.from_base64(spec)
    if isinstance(spec, (bytes, bytearray, memoryview)):
        return Spec(spec)
    raise TypeError("spec must be a Spec, the blob's bytes or its base64 text")


def _window(window, spec):
    if window is None:
        return 0, spec.height, 0, spec.width
    try:
        values = tuple(window)
    except TypeError:
        raise TypeError("window must be (y, h, x, w)") from None
    if len(values) != 4:
        raise ValueError("window must be (y, h, x, w)")
    y, h, x, w = (_int(v, "window") for v in values)
    if h < 1 or w < 1:
        raise ValueError("window height and width must be positive")
    if y < 0 or x < 0:
        raise ValueError("window must not start at a negative row or column")
    return y, h, x, w


def _band_list(values, what="bands"):
    if values is None:
        return None
    if isinstance(values, (int, _np.integer)):
        values = [values]
    values = [_int(v, what) for v in values]
    if not values:
        raise ValueError(f"{what} must not be empty (use None for all)")
    return values


def _int_array(values):
    if values is None:
        return None, 0
    return (_ctypes.c_int * len(values))(*values), len(values)


def _threads(threads):
    threads = _int(threads, "threads")
    if threads < 0:
        raise ValueError("threads must be 0 (all cores) or positive")
    return threads if threads else (_os.cpu_count() or 1)


def _destination(out, shape, dtype):
    if out is None:
        return _np.empty(shape, dtype=dtype)
    if not isinstance(out, _np.ndarray):
        raise TypeError("out must be a numpy.ndarray")
    if out.dtype != dtype:
        raise ValueError(f"out has dtype {out.dtype}, the file's samples are {dtype}")
    if out.shape != tuple(shape):
        raise ValueError(f"out has shape {out.shape}, the layout gives {tuple(shape)}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    return out


from ._loader import WindowDataset  # noqa: E402  (it reads through the functions above)
from ._write import pack, to_vorn, write  # noqa: E402
