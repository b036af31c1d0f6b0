"""The Python pixel types agree with the library's own table."""

import ast
import pathlib
import re

import numpy as np
import pytest

from vorn import _types

TABLE = pathlib.Path(__file__).resolve().parents[2] / "src" / "spec" / "pixel_types.hpp"
ROW = re.compile(r'\{(\d+), (\d+), (\d+), "(\w+)", "(.+?)", "[\d.]+", (?:true|false)\},\n')


def _npy_dtype(descr):
    return np.dtype(ast.literal_eval(descr) if descr.startswith("[") else descr)


@pytest.mark.skipif(not TABLE.exists(), reason="needs the source tree")
def test_types_match_the_library_table():
    rows = ROW.findall(TABLE.read_text())
    assert rows
    expected = {
        (int(fmt), int(bits)): (name, _npy_dtype(descr)) for fmt, bits, _, name, descr in rows
    }
    assert _types._TYPES == expected
