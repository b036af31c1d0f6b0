"""The `vorn` command line of a libvorn that carries it (the self-contained
wheel's): `vorn pack | index | info | read`, also as `python -m vorn`."""

import ctypes
import os
import sys

from . import _native

NO_CLI = ("vorn: this libvorn has no command line inside (only the self-contained "
          "wheel's has); run the vorn program built beside the library")


def main(argv=None):
    """Runs the command line with argv (default: sys.argv) and returns its exit code."""
    argv = ["vorn"] + list(sys.argv[1:] if argv is None else argv)
    entry = getattr(_native.lib(), "vorn_cli_main", None)
    if entry is None:
        print(NO_CLI, file=sys.stderr)
        return 1
    entry.restype = ctypes.c_int
    entry.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    args = (ctypes.c_char_p * (len(argv) + 1))(*[os.fsencode(a) for a in argv], None)
    sys.stdout.flush()
    sys.stderr.flush()
    return entry(len(argv), args)
