"""Fixtures: conforming files packed by the project's own `vorn pack` from
arrays saved as .npy, so every test compares against the arrays it wrote."""

import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _cli():
    path = os.environ.get("VORN_CLI") or str(ROOT / "build" / "release" / "tools" / "vorn")
    if not os.path.exists(path):
        pytest.skip(f"vorn CLI not built at {path}")
    return path


def pattern(shape, dtype, seed=0):
    """A smooth field plus noise, deterministic, in any dtype (b, y, x)."""
    rng = np.random.default_rng(seed)
    b, h, w = shape
    yy, xx = np.mgrid[0:h, 0:w]
    base = np.stack([(np.sin(yy / 17.0 + k) + np.cos(xx / 23.0 - k)) * 40 + k * 7
                     for k in range(b)])
    noisy = base + rng.normal(0, 3, size=base.shape)
    dtype = np.dtype(dtype)
    if dtype.kind == "c":
        return (noisy + 1j * noisy[:, ::-1, :]).astype(dtype)
    if dtype.kind == "u":
        return np.abs(noisy).astype(dtype)
    return noisy.astype(dtype)


@pytest.fixture
def pack(tmp_path):
    """pack(array, tile=...) -> (path, array): writes a conforming file of array (b, y, x)."""
    counter = [0]

    def make(array, tile=16):
        counter[0] += 1
        src = tmp_path / f"src{counter[0]}.npy"
        dst = tmp_path / f"img{counter[0]}.tif"
        np.save(src, np.ascontiguousarray(array))
        subprocess.run([_cli(), "pack", str(src), str(dst), "--tile-size", str(tile),
                        "--threads", "2"], check=True, capture_output=True)
        return str(dst), array

    return make
