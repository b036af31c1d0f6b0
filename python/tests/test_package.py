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


def test_the_sdist_carries_the_cmake_project_and_points_at_it(tmp_path, monkeypatch):
    """The layout a pip build from the sdist relies on (building it takes a
    full compile: the README's `pip install dist/vorn-*.tar.gz`)."""
    pytest.importorskip("scikit_build_core")
    import sys
    import tarfile
    tomllib = pytest.importorskip("tomllib")
    backend_dir = pathlib.Path(__file__).resolve().parents[1] / "backend"
    if not (backend_dir.parent.parent / "CMakeLists.txt").exists():
        pytest.skip("not in a checkout of the repository")
    sys.path.insert(0, str(backend_dir))
    try:
        import vorn_backend
    finally:
        sys.path.remove(str(backend_dir))
    monkeypatch.chdir(backend_dir.parent)  # where a frontend runs the backend's hooks
    name = vorn_backend.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / name) as tar:
        members = {m.name.split("/", 1)[1] for m in tar.getmembers()}
        top = {m.name.split("/", 1)[0] for m in tar.getmembers()}
        pyproject = tomllib.loads(tar.extractfile(f"{name[:-7]}/pyproject.toml").read().decode())
    assert top == {name[:-7]}
    for needed in ("PKG-INFO", "pyproject.toml", "backend/vorn_backend.py", "vorn/__init__.py",
                   "project/CMakeLists.txt", "project/cmake/OpenZL.cmake", "project/include/vorn.h",
                   "project/deps/openzl/Cargo.toml", "project/deps/openzl/Cargo.lock",
                   "project/deps/openzl-writer/Cargo.toml", "project/deps/openzl-writer/Cargo.lock",
                   "project/src/CMakeLists.txt", "project/tools/wheel_entry.cpp"):
        assert needed in members, needed
    assert not any(m.startswith(("project/tests/", "project/build/", "project/python/")) for m in members)
    skbuild = pyproject["tool"]["scikit-build"]
    # Every path of the build inside the sdist, none one folder up.
    assert skbuild["cmake"]["source-dir"] == "project"
    assert skbuild["metadata"]["version"]["input"] in members
    assert not skbuild["build-dir"].startswith("..")
