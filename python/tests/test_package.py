"""The installed package carries its own libvorn and one version number."""

import importlib.metadata
import os
import pathlib
import pickle

import pytest

import vorn


def test_versions_agree():
    assert vorn.__version__ == vorn.library_version
    try:
        assert importlib.metadata.version("vorn") == vorn.__version__
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("vorn is not installed, only on the path")


@pytest.mark.skipif("VORN_LIBRARY" in os.environ, reason="library chosen by VORN_LIBRARY")
def test_library_comes_from_the_package():
    loaded = pathlib.Path(vorn._native.lib()._name).resolve()
    assert loaded.parent == pathlib.Path(vorn.__file__).resolve().parent


def test_vorn_error_pickles_whole():
    error = pickle.loads(pickle.dumps(vorn.VornError(2, "read failed", "rows 0:4 of a.tif")))
    assert (error.code, error.message, error.where) == (2, "read failed", "rows 0:4 of a.tif")
    assert str(error) == "read failed (vorn result 2) while reading rows 0:4 of a.tif"
