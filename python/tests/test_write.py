"""vorn.write, vorn.pack, vorn.to_vorn and vorn.dask.pack_many: what is
written reads back as given, bad arguments raise before anything is written,
failures name the file and the cause and leave nothing, and a killed pack's
staging files are removed by the next pack of the destination."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vorn

from conftest import pattern


def listing(folder):
    return sorted(os.listdir(folder))


STORABLE = [t for (fmt, bits), (name, t) in vorn._types._TYPES.items() if bits <= 64]


@pytest.mark.parametrize("dtype", STORABLE, ids=str)
def test_every_stored_type_round_trips(tmp_path, dtype):
    if dtype.fields:
        base = pattern((2, 37, 29), dtype.fields["re"][0], seed=3)
        array = np.zeros(base.shape, dtype)
        array["re"], array["im"] = base, base[:, ::-1]
    else:
        array = pattern((2, 37, 29), dtype, seed=3)
    spec = vorn.write(tmp_path / "t.tif", array, tile_size=16, threads=2)
    assert (spec.dtype, spec.shape) == (dtype, array.shape)
    back = vorn.read(tmp_path / "t.tif", spec)
    assert back.tobytes() == array.tobytes()
    assert vorn.index(tmp_path / "t.tif").blob == spec.blob
    with open(tmp_path / "t.tif.vornspec", "rb") as f:
        assert f.read() == spec.blob


# name: how the caller's array is laid out
LAYOUTS = {
    "two_dimensional": lambda a: a[0],
    "pixel_interleaved": lambda a: np.ascontiguousarray(a.transpose(1, 2, 0)).transpose(2, 0, 1),
    "fortran_order": lambda a: np.asfortranarray(a),
    "every_other_column": lambda a: np.repeat(a, 2, axis=2)[:, :, ::2],
    "flipped_rows": lambda a: a[:, ::-1, :][:, ::-1, :][:, ::-1, :],
    "big_endian": lambda a: a.astype(">u2"),
}


@pytest.mark.parametrize("name", LAYOUTS)
def test_any_strides_write_the_same_pixels(tmp_path, name):
    array = pattern((3, 45, 70), "<u2", seed=5)
    given = LAYOUTS[name](array)
    spec = vorn.write(tmp_path / "s.tif", given, tile_size=32)
    expected = array[:1] if given.ndim == 2 else np.asarray(given, dtype="<u2")
    assert np.array_equal(vorn.read(tmp_path / "s.tif", spec), expected)


def test_georeferencing_and_metadata_round_trip(tmp_path):
    affine = pytest.importorskip("affine")
    pyproj = pytest.importorskip("pyproj")
    array = pattern((2, 20, 30), "<f4")
    cases = {
        "epsg_text_affine": dict(crs="EPSG:32633", transform=affine.Affine(30, 0, 500000, 0, -30, 4000000)),
        "epsg_code_tuple": dict(crs=32633, transform=(500000, 30, 0, 4000000, 0, -30)),
        "pyproj_crs": dict(crs=pyproj.CRS.from_epsg(32633), transform=(500000, 30, 0, 4000000, 0, -30)),
    }
    for name, georef in cases.items():
        dst = tmp_path / f"{name}.tif"
        vorn.write(dst, array, nodata=float("nan"), band_names=["a", "b"],
                   metadata={"SENSOR": "x", "AREA_OR_POINT": "Point"}, **georef)
        info = vorn.georeference(dst)
        assert info["geotransform"] == (500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0), name
        assert pyproj.CRS.from_wkt(info["crs_wkt"]).to_epsg() == 32633, name
        assert all(np.isnan(v) for v in info["nodata"]), name
        assert info["descriptions"] == ["a", "b"], name
        assert info["metadata"]["SENSOR"] == "x" and info["area_or_point"] == "Point", name


def test_64_bit_nodata_is_kept_exactly(tmp_path):
    vorn.write(tmp_path / "n.tif", np.zeros((4, 4), "<i8"), nodata=-(2 ** 63) + 1)
    assert vorn.georeference(tmp_path / "n.tif")["nodata"] == [-(2 ** 63) + 1]


def test_overviews_are_built_beside_the_file(tmp_path):
    spec = vorn.write(tmp_path / "o.tif", pattern((1, 1100, 1300), "<u2"), overviews="auto",
                      overview_resampling="AVERAGE")
    assert spec.width == 1300
    assert (tmp_path / "o.tif.ovr").exists()
    vorn.write(tmp_path / "o.tif", pattern((1, 1100, 1300), "<u2"), overviews="none")
    assert not (tmp_path / "o.tif.ovr").exists()  # the older overviews no longer match


# name: (arguments, exception)
BAD_WRITES = {
    "wrong_ndim": (dict(array=np.zeros((1, 2, 3, 4), "u1")), ValueError),
    "one_dimensional": (dict(array=np.zeros(5, "u1")), ValueError),
    "unsupported_dtype": (dict(array=np.zeros((4, 4), bool)), TypeError),
    "object_dtype": (dict(array=np.zeros((4, 4), object)), TypeError),
    "sixteen_byte_complex": (dict(array=np.zeros((4, 4), "c16")), ValueError),
    "empty": (dict(array=np.zeros((0, 4), "u1")), ValueError),
    "unknown_profile": (dict(profile="tiny"), ValueError),
    "tile_size_zero": (dict(tile_size=0), ValueError),
    "bad_overviews": (dict(overviews=[1]), ValueError),
    "bad_resampling": (dict(overview_resampling="SHARPEN"), ValueError),
    "transform_of_five": (dict(transform=(1, 2, 3, 4, 5)), ValueError),
    "crs_unknown": (dict(crs="no such crs"), ValueError),
    "band_names_count": (dict(band_names=["a", "b"]), ValueError),
    "nodata_text": (dict(nodata="zero"), TypeError),
    "nodata_out_of_type": (dict(nodata=1.5, array=np.zeros((4, 4), "<i8")), ValueError),
    "nodata_beyond_the_type": (dict(nodata=300), ValueError),
    "nodata_below_the_type": (dict(nodata=-1, array=np.zeros((4, 4), "<u2")), ValueError),
    "nodata_fraction": (dict(nodata=2.5, array=np.zeros((4, 4), "<i2")), ValueError),
    "nodata_nan_for_integers": (dict(nodata=float("nan"), array=np.zeros((4, 4), "<u4")), ValueError),
    "metadata_key": (dict(metadata={"A=B": "c"}), ValueError),
    "nul_in_path": (dict(dst="bad\0name.tif"), ValueError),
    "missing_folder": (dict(dst="missing/x.tif"), vorn.VornError),
}


@pytest.mark.parametrize("name", BAD_WRITES)
def test_bad_writes_raise_and_leave_nothing(tmp_path, name):
    kwargs, error = BAD_WRITES[name]
    kwargs = dict(kwargs)
    array = kwargs.pop("array", np.zeros((4, 4), "u1"))
    dst = tmp_path / kwargs.pop("dst", "x.tif")
    (tmp_path / "x.tif").write_bytes(b"older")
    with pytest.raises(error) as caught:
        vorn.write(dst, array, **kwargs)
    if error is vorn.VornError:
        assert "missing/x.tif" in caught.value.message and "No such file" in caught.value.message
    assert listing(tmp_path) == ["x.tif"]
    assert (tmp_path / "x.tif").read_bytes() == b"older"


def test_bad_packs_raise_and_leave_nothing(pack, tmp_path):
    src, _ = pack(pattern((1, 20, 20), "u1"))
    before = listing(tmp_path)
    with pytest.raises(vorn.VornError, match="refusing to overwrite the source"):
        vorn.pack(src, src)
    with pytest.raises(vorn.VornError, match="No such file"):
        vorn.pack(tmp_path / "absent.tif", tmp_path / "y.tif")
    with pytest.raises(ValueError):
        vorn.pack(src, tmp_path / "y.tif", profile="tiny")
    with pytest.raises(TypeError):
        vorn.pack(src, 5)
    assert listing(tmp_path) == before


def test_pack_repacks_a_packed_file(pack, tmp_path):
    src, array = pack(pattern((2, 40, 50), "<i2"))
    spec = vorn.pack(src, tmp_path / "again.tif", tile_size=8, profile="fast", checksums=False)
    assert spec.tile_width == 8
    assert np.array_equal(vorn.read(tmp_path / "again.tif", spec), array)


def test_the_gil_is_released_while_writing(tmp_path):
    array = pattern((4, 1024, 1024), "<u2")
    ticks = [0]
    done = threading.Event()
    writer = threading.Thread(target=lambda: (vorn.write(tmp_path / "g.tif", array, threads=1,
                                                         profile="small", overviews="none"),
                                              done.set()))
    writer.start()
    while not done.is_set():
        ticks[0] += 1
        time.sleep(0)
    writer.join()
    assert ticks[0] > 100


# ------------------------------------------------------------------ xarray

def test_a_sliced_vorn_dataset_written_back_keeps_its_place(tmp_path):
    xr = pytest.importorskip("xarray")
    array = pattern((2, 60, 80), "<u2")
    src = tmp_path / "geo.vorn.tif"
    vorn.write(src, array, crs="EPSG:32633", transform=(500000, 10, 0, 4000000, 0, -10), nodata=7)
    ds = xr.open_dataset(src, engine="vorn")
    sub = ds.band_data[:, 10:30, 20:50]
    spec = vorn.to_vorn(sub, tmp_path / "sub.tif", tile_size=16)
    info = vorn.georeference(tmp_path / "sub.tif")
    assert info["geotransform"] == (500200.0, 10.0, 0.0, 3999900.0, 0.0, -10.0)
    assert "UTM zone 33N" in info["crs_wkt"] and info["nodata"] == [7.0, 7.0]
    assert np.array_equal(vorn.read(tmp_path / "sub.tif", spec), array[:, 10:30, 20:50])
    # A Dataset of one variable, and one band of it as (y, x).
    vorn.to_vorn(ds.isel(band=[1]), tmp_path / "one.tif")
    vorn.to_vorn(ds.band_data.isel(band=0), tmp_path / "plane.tif")
    for name in ("one.tif", "plane.tif"):
        assert vorn.georeference(tmp_path / name)["geotransform"][0] == 500000.0
    # Written back over the file it was opened from: read whole first, then replaced.
    vorn.to_vorn(ds.band_data[:, 10:30, 20:50], src)
    ds.close()
    assert vorn.georeference(src)["geotransform"] == (500200.0, 10.0, 0.0, 3999900.0, 0.0, -10.0)
    assert np.array_equal(vorn.read(src, vorn.index(src)), array[:, 10:30, 20:50])


def test_to_vorn_takes_coordinates_and_refuses_what_it_cannot_write(tmp_path):
    xr = pytest.importorskip("xarray")
    data = xr.DataArray(pattern((1, 5, 4), "<f4")[0], dims=("y", "x"),
                        coords={"y": [45.5, 44.5, 43.5, 42.5, 41.5], "x": [0.5, 1.5, 2.5, 3.5]},
                        attrs={"_FillValue": np.float32(-1)})
    vorn.to_vorn(data, tmp_path / "c.tif", crs="EPSG:4326")
    info = vorn.georeference(tmp_path / "c.tif")
    assert info["geotransform"] == (0.0, 1.0, 0.0, 46.0, 0.0, -1.0)
    assert info["nodata"] == [-1.0]
    with pytest.raises(ValueError):
        vorn.to_vorn(xr.Dataset({"a": data, "b": data}), tmp_path / "d.tif")
    with pytest.raises(TypeError):
        vorn.to_vorn(np.zeros((3, 3)), tmp_path / "d.tif")
    assert not (tmp_path / "d.tif").exists()


def test_to_vorn_writes_named_axes_in_any_order_as_rows_of_y(tmp_path):
    xr = pytest.importorskip("xarray")
    array = pattern((3, 5, 4), "<u2")
    coords = {"y": [45.5, 44.5, 43.5, 42.5, 41.5], "x": [0.5, 1.5, 2.5, 3.5]}
    plain = xr.DataArray(array, dims=("band", "y", "x"), coords=coords)
    for order in (("x", "y", "band"), ("y", "x", "band"), ("band", "x", "y")):
        path = tmp_path / f"{''.join(order)}.tif"
        vorn.to_vorn(plain.transpose(*order), path)
        assert np.array_equal(vorn.read(path, vorn.index(path)), array), order
        assert vorn.georeference(path)["geotransform"] == (0.0, 1.0, 0.0, 46.0, 0.0, -1.0), order
    path = tmp_path / "plane.tif"
    vorn.to_vorn(plain.isel(band=1).transpose("x", "y"), path)
    assert np.array_equal(vorn.read(path, vorn.index(path)), array[1:2])


def test_to_vorn_reads_rioxarray_when_present(tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("rioxarray")
    data = xr.DataArray(pattern((1, 6, 8), "<u2"), dims=("band", "y", "x"),
                        coords={"y": np.arange(6) * -2.0 + 99, "x": np.arange(8) * 2.0 + 301})
    data = data.rio.write_crs("EPSG:32631").rio.write_nodata(0)
    vorn.to_vorn(data, tmp_path / "rio.tif")
    info = vorn.georeference(tmp_path / "rio.tif")
    assert info["geotransform"] == (300.0, 2.0, 0.0, 100.0, 0.0, -2.0) and info["nodata"] == [0.0]


# -------------------------------------------------------------------- dask

def test_pack_many_on_worker_processes(pack, tmp_path):
    distributed = pytest.importorskip("distributed")
    import vorn.dask
    sources = [pack(pattern((1, 30, 40), "<u2", seed=k))[0] for k in range(4)]
    destinations = [str(tmp_path / f"many{k}.tif") for k in range(4)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        specs = vorn.dask.pack_many(sources, destinations, tile_size=8)
        assert [s.tile_width for s in specs] == [8] * 4
        for src, dst, spec in zip(sources, destinations, specs):
            assert np.array_equal(vorn.read(dst, spec), vorn.read(src, vorn.index(src)))
        with pytest.raises(vorn.VornError, match="absent.tif"):
            vorn.dask.pack_many([str(tmp_path / "absent.tif")], [str(tmp_path / "z.tif")])
    with pytest.raises(ValueError):
        vorn.dask.pack_many(sources, destinations[:1])
    with pytest.raises(ValueError):
        vorn.dask.pack_many(sources[:2], [destinations[0]] * 2)
    with pytest.raises(ValueError, match="the source of another pack"):  # read while replaced
        vorn.dask.pack_many(sources[:2], [str(tmp_path / "y.tif"), sources[0]])
    assert not (tmp_path / "z.tif").exists() and not (tmp_path / "y.tif").exists()


# ------------------------------------------------------- failing and killed

def mount_tmpfs(folder, options):
    """Mounts a tmpfs at folder (made here); skips where that is not permitted."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)],
                      capture_output=True).returncode != 0:
        pytest.skip("mount is not permitted here")
    return folder


@pytest.fixture
def small_disk(tmp_path):
    """A 512 KiB file system the test mounts and unmounts (needs root)."""
    mount = mount_tmpfs(tmp_path / "small", "size=512k")
    yield mount
    subprocess.run(["umount", str(mount)], check=True)


def test_a_full_disk_names_the_destination_and_keeps_the_older_file(small_disk, pack):
    noise = np.random.default_rng(0).integers(0, 65535, (1, 600, 600), dtype="<u2")  # 720 KB
    src, _ = pack(noise)
    dst = small_disk / "full.tif"
    dst.write_bytes(b"older")
    for attempt in (lambda: vorn.write(dst, noise, checksums=False),
                    lambda: vorn.pack(src, dst, checksums=False)):
        with pytest.raises(vorn.VornError) as caught:
            attempt()
        assert str(dst) in caught.value.message
        assert "No space left on device" in caught.value.message
        assert "\n" not in caught.value.message
        assert listing(small_disk) == ["full.tif"] and dst.read_bytes() == b"older"
    cli = os.environ.get("VORN_CLI")
    if cli:
        run = subprocess.run([cli, "pack", "-q", "--no-checksums", src, str(dst)],
                             capture_output=True, text=True)
        assert run.returncode != 0
        assert run.stderr.count("\n") == 1, run.stderr
        assert str(dst) in run.stderr and "No space left on device" in run.stderr, run.stderr
        assert listing(small_disk) == ["full.tif"] and dst.read_bytes() == b"older"


def test_a_directory_as_destination_is_refused_before_any_work(tmp_path, pack):
    src, _ = pack(np.zeros((1, 8, 8), "u1"))
    folder = tmp_path / "folder"
    folder.mkdir()
    for attempt in (lambda: vorn.write(folder, np.zeros((4, 4), "u1")),
                    lambda: vorn.pack(src, folder)):
        with pytest.raises(vorn.VornError) as caught:
            attempt()
        assert caught.value.message == f"the destination {folder} is a directory, not a file"
        assert listing(folder) == []


def test_a_read_only_folder_names_the_destination_and_its_cause(tmp_path):
    mount = mount_tmpfs(tmp_path / "ro", "size=64k,ro")
    try:
        with pytest.raises(vorn.VornError) as caught:
            vorn.write(mount / "x.tif", np.zeros((4, 4), "u1"))
        assert str(mount / "x.tif") in caught.value.message
        assert "Read-only file system" in caught.value.message
        assert listing(mount) == []
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def staging(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".tmp"))


def test_a_killed_packs_staging_files_are_removed_by_the_next(tmp_path):
    dst = tmp_path / "killed.tif"
    code = ("import sys, numpy, vorn\n"
            "a = numpy.random.default_rng(0).integers(0, 65535, (8, 2048, 2048), dtype='<u2')\n"
            "print('go', flush=True)\n"
            "vorn.write(sys.argv[1], a, threads=1, profile='small', overviews='none')\n")
    child = subprocess.Popen([sys.executable, "-c", code, str(dst)], stdout=subprocess.PIPE,
                             env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == b"go"
        deadline = time.time() + 60
        while not staging(tmp_path) and time.time() < deadline:
            time.sleep(0.01)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    left = staging(tmp_path)
    assert left and all(f".{child.pid}.tmp" in f for f in left)

    # Another live pack of the same destination keeps its own; a file named
    # by a pid that has been reused since goes.
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        live = tmp_path / f".killed.tif.{sleeper.pid}.tmp"
        live.write_bytes(b"live")
        reused = tmp_path / f".killed.tif.vornspec.{sleeper.pid}.tmp"
        reused.write_bytes(b"reused")
        old = time.time() - 3600
        os.utime(reused, (old, old))
        vorn.write(dst, np.zeros((8, 8), "u1"))
        assert staging(tmp_path) == [live.name]
    finally:
        sleeper.kill()
        sleeper.wait()
    assert listing(tmp_path) == sorted([live.name, "killed.tif", "killed.tif.vornspec"])
