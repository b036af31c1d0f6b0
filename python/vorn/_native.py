"""Loading libvorn and declaring its C functions for ctypes."""

import ctypes
import ctypes.util
import os
import pathlib
import threading

c_int_p = ctypes.POINTER(ctypes.c_int)
c_size_p = ctypes.POINTER(ctypes.c_size_t)


class Header(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("tile_width", ctypes.c_uint16),
        ("tile_height", ctypes.c_uint16),
        ("band_count", ctypes.c_uint16),
        ("bits_per_sample", ctypes.c_uint8),
        ("sample_format", ctypes.c_uint8),
        ("tiles_across", ctypes.c_uint32),
        ("tiles_down", ctypes.c_uint32),
        ("first_tile_offset", ctypes.c_uint64),
    ]


class Layout(ctypes.Structure):
    _fields_ = [
        ("shape", ctypes.c_int64 * 4),
        ("ndim", ctypes.c_int32),
        ("strides", ctypes.c_int64 * 4),
        ("natural_order", ctypes.c_int32),
    ]


class WindowItem(ctypes.Structure):
    _fields_ = [
        ("paths", ctypes.POINTER(ctypes.c_char_p)),
        ("specs", ctypes.POINTER(ctypes.c_void_p)),
        ("count", ctypes.c_size_t),
        ("bands", c_int_p),
        ("n_bands", ctypes.c_size_t),
        ("y", ctypes.c_int),
        ("x", ctypes.c_int),
    ]


class WriteOptions(ctypes.Structure):
    _fields_ = [
        ("tile_size", ctypes.c_int),
        ("threads", ctypes.c_int),
        ("profile", ctypes.c_char_p),
        ("no_checksums", ctypes.c_int),
        ("overviews", ctypes.c_char_p),
        ("overview_resampling", ctypes.c_char_p),
    ]


class Raster(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("band_count", ctypes.c_uint16),
        ("bits_per_sample", ctypes.c_uint8),
        ("sample_format", ctypes.c_uint8),
        ("pixel_stride", ctypes.c_int64),
        ("line_stride", ctypes.c_int64),
        ("band_stride", ctypes.c_int64),
    ]


class Description(ctypes.Structure):
    _fields_ = [
        ("crs", ctypes.c_char_p),
        ("geotransform", ctypes.POINTER(ctypes.c_double)),
        ("nodata", ctypes.c_char_p),
        ("band_descriptions", ctypes.POINTER(ctypes.c_char_p)),
        ("metadata", ctypes.POINTER(ctypes.c_char_p)),
    ]


# name: (result type, argument types)
_SIGNATURES = {
    "vorn_api_version": (ctypes.c_int, []),
    "vorn_version_string": (ctypes.c_char_p, []),
    "vorn_openzl_format_version": (ctypes.c_int, []),
    "vorn_last_error": (ctypes.c_char_p, []),
    "vorn_clear_error": (None, []),
    "vorn_free": (None, [ctypes.c_void_p]),
    "vorn_spec_parse": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p)]),
    "vorn_spec_destroy": (None, [ctypes.c_void_p]),
    "vorn_spec_header": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(Header)]),
    "vorn_index_file": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), c_size_p]),
    "vorn_compile_layout": (ctypes.c_int, [ctypes.c_char_p] + [ctypes.c_int64] * 4 + [ctypes.POINTER(Layout)]),
    "vorn_read": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_void_p, c_int_p, ctypes.c_size_t]
        + [ctypes.c_int] * 4
        + [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t],
    ),
    "vorn_read_stack": (
        ctypes.c_int,
        [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t,
         c_int_p, ctypes.c_size_t, c_int_p, ctypes.c_size_t]
        + [ctypes.c_int] * 4
        + [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t],
    ),
    "vorn_read_windows": (
        ctypes.c_int,
        [ctypes.POINTER(WindowItem), ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
         ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t],
    ),
    "vorn_georeference": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]),
    "vorn_pack": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(WriteOptions),
         ctypes.POINTER(ctypes.c_void_p), c_size_p],
    ),
    "vorn_write": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.POINTER(Raster), ctypes.POINTER(Description),
         ctypes.POINTER(WriteOptions), ctypes.POINTER(ctypes.c_void_p), c_size_p],
    ),
    "vorn_geokeys": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_int]
        + [ctypes.POINTER(ctypes.c_void_p), c_size_p] * 3,
    ),
}

_lock = threading.Lock()
_lib = None


def _candidates():
    env = os.environ.get("VORN_LIBRARY")
    if env:
        yield env
    here = pathlib.Path(__file__).resolve().parent
    for name in sorted(here.glob("libvorn.so*")):
        yield str(name)
    found = ctypes.util.find_library("vorn")
    if found:
        yield found
    yield "libvorn.so"


def _declare(lib):
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def load_library(path=None):
    """Loads libvorn (from path, if given) and returns the ctypes handle."""
    global _lib
    with _lock:
        if path is not None:
            _lib = _declare(ctypes.CDLL(str(path)))
            return _lib
        if _lib is not None:
            return _lib
        errors = []
        for candidate in _candidates():
            try:
                _lib = _declare(ctypes.CDLL(candidate))
                return _lib
            except OSError as e:
                errors.append(f"{candidate}: {e}")
        raise OSError("libvorn not found; set VORN_LIBRARY or call vorn.load_library(path)\n  "
                      + "\n  ".join(errors))


def lib():
    return _lib if _lib is not None else load_library()
