"""The package's build backend: scikit-build-core's, with a source distribution
that carries the CMake project libvorn is built from.

In the repository, libvorn is built by the project's CMake from the
repository root, one folder up from python/ (pyproject.toml says so). The
sdist holds python/ at its top and the parts of the CMake project a build
needs under project/ (CMakeLists.txt, cmake/, include/, src/, tools/,
deps/openzl/ and deps/openzl-writer/, the reader's and the writer's OpenZL
crates, which cargo fetches); its pyproject.toml names
project/ instead of the folder one up. Building it needs what a build in the
repository needs: a C and C++23 compiler, CMake, cargo, and GDAL's development
files (the system's GDAL; the self-contained wheels are made by
scripts/wheel.sh instead).
"""

import io
import os
import re
import subprocess
import tarfile
import tempfile
import time
from pathlib import Path

from scikit_build_core.build import (  # noqa: F401  (the hooks pip calls)
    build_editable,
    build_wheel,
    get_requires_for_build_editable,
    get_requires_for_build_wheel,
    prepare_metadata_for_build_editable,
    prepare_metadata_for_build_wheel,
)

PACKAGE = Path(__file__).resolve().parent.parent
# What of the repository the library's build reads, relative to its root.
PROJECT_PARTS = ["CMakeLists.txt", "cmake", "include", "src", "tools", "deps/openzl",
                 "deps/openzl-writer"]
# python/'s own files that belong in no distribution.
SKIPPED = {"__pycache__", ".pytest_cache", "build", ".venv", "target"}
# The lines of pyproject.toml that point one folder up, and what they become.
REWRITES = [
    ('cmake.source-dir = ".."', 'cmake.source-dir = "project"'),
    ('build-dir = "../build/python/{wheel_tag}"', 'build-dir = "build/{wheel_tag}"'),
    ('input = "../CMakeLists.txt"', 'input = "project/CMakeLists.txt"'),
]


def _project_root():
    # An unpacked sdist has project/ beside pyproject.toml; a checkout, the
    # repository one folder up.
    inner = PACKAGE / "project"
    return inner if (inner / "CMakeLists.txt").is_file() else PACKAGE.parent


def _files(root, parts):
    """The files under root/parts: git's list in a checkout, else a walk."""
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--", *parts],
                            capture_output=True)
    if listed.returncode == 0 and listed.stdout:
        return sorted(p for p in listed.stdout.decode().split("\0") if p and (root / p).is_file())
    found = []
    for part in parts:
        path = root / part
        if path.is_file():
            found.append(part)
            continue
        for dirpath, dirnames, filenames in os.walk(path):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED)
            rel = Path(dirpath).relative_to(root)
            found.extend(str(rel / f) for f in sorted(filenames))
    return found


def sdist_pyproject(text):
    """pyproject.toml as the sdist carries it: project/ in place of ../."""
    for old, new in REWRITES:
        if old not in text:
            raise RuntimeError(f"pyproject.toml has no line {old!r} for the sdist to rewrite")
        text = text.replace(old, new)
    return text


def _version(project):
    text = (project / "CMakeLists.txt").read_text()
    return re.search(r"project\(vorn\s+VERSION\s+([0-9][0-9.]*)", text).group(1)


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_sdist(sdist_directory, config_settings=None):
    project = _project_root()
    name = f"vorn-{_version(project)}"
    inside_sdist = project.parent == PACKAGE
    package_files = [f for f in _files(PACKAGE, ["."]) if not f.startswith("project/")]
    project_files = _files(project, PROJECT_PARTS)
    with tempfile.TemporaryDirectory() as meta_dir:
        info = prepare_metadata_for_build_wheel(meta_dir, config_settings)
        pkg_info = (Path(meta_dir) / info / "METADATA").read_bytes()
    path = Path(sdist_directory) / f"{name}.tar.gz"
    # Reproducible where SOURCE_DATE_EPOCH is set; never before 1980, which
    # the zip files of a wheel built from it cannot hold.
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))

    def add(tar, arcname, data):
        entry = tarfile.TarInfo(f"{name}/{arcname}")
        entry.size = len(data)
        entry.mode = 0o644
        entry.mtime = mtime
        tar.addfile(entry, io.BytesIO(data))

    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        add(tar, "PKG-INFO", pkg_info)
        for rel in package_files:
            data = (PACKAGE / rel).read_bytes()
            if rel == "pyproject.toml" and not inside_sdist:
                data = sdist_pyproject(data.decode()).encode()
            add(tar, rel, data)
        for rel in project_files:
            add(tar, f"project/{rel}", (project / rel).read_bytes())
    return path.name
