"""Pixel types: TIFF sample description to NumPy dtype."""

import numpy as np

# (sample_format, bits_per_sample) -> (GDAL type name, NumPy dtype)
# Complex integer and 16-bit complex samples have no NumPy type: they come back
# as structured dtypes with little-endian fields "re" and "im".
_TYPES = {
    (1, 8): ("Byte", np.dtype("u1")),
    (1, 16): ("UInt16", np.dtype("<u2")),
    (1, 32): ("UInt32", np.dtype("<u4")),
    (1, 64): ("UInt64", np.dtype("<u8")),
    (2, 8): ("Int8", np.dtype("i1")),
    (2, 16): ("Int16", np.dtype("<i2")),
    (2, 32): ("Int32", np.dtype("<i4")),
    (2, 64): ("Int64", np.dtype("<i8")),
    (3, 16): ("Float16", np.dtype("<f2")),
    (3, 32): ("Float32", np.dtype("<f4")),
    (3, 64): ("Float64", np.dtype("<f8")),
    (5, 32): ("CInt16", np.dtype([("re", "<i2"), ("im", "<i2")])),
    (5, 64): ("CInt32", np.dtype([("re", "<i4"), ("im", "<i4")])),
    (6, 32): ("CFloat16", np.dtype([("re", "<f2"), ("im", "<f2")])),
    (6, 64): ("CFloat32", np.dtype("<c8")),
    (6, 128): ("CFloat64", np.dtype("<c16")),
}


def lookup(sample_format, bits_per_sample):
    """(GDAL type name, dtype) of a sample description, or None when unknown."""
    return _TYPES.get((sample_format, bits_per_sample))
