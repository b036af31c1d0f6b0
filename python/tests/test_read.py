import os
import threading

import numpy as np
import pytest

import vorn
from conftest import pattern

NUMPY_TYPES = ["u1", "u2", "u4", "u8", "i1", "i2", "i4", "i8", "f2", "f4", "f8", "c8"]


@pytest.mark.parametrize("dtype", NUMPY_TYPES)
def test_every_numpy_type_reads_back_what_was_written(pack, dtype):
    path, src = pack(pattern((2, 37, 45), dtype), tile=16)
    spec = vorn.index(path)
    assert spec.dtype == np.dtype(dtype).newbyteorder("<")
    assert spec.shape == (2, 37, 45)
    whole = vorn.read(path, spec)
    np.testing.assert_array_equal(whole, src)
    part = vorn.read(path, spec, window=(5, 20, 13, 30), bands=[2, 1, 2])
    np.testing.assert_array_equal(part, src[[1, 0, 1], 5:25, 13:43])


def test_layouts_shape_the_result(pack):
    path, src = pack(pattern((3, 40, 50), "u2"))
    spec = vorn.index(path)
    cases = {
        "b y x": src,
        "y x b": src.transpose(1, 2, 0),
        "(b y) x": src.reshape(3 * 40, 50),
        "y (x b)": src.transpose(1, 2, 0).reshape(40, 150),
    }
    for layout, expected in cases.items():
        got = vorn.read(path, spec, layout=layout, threads=2)
        np.testing.assert_array_equal(got, expected, err_msg=layout)


def test_spec_travels_as_bytes_and_base64(pack):
    path, src = pack(pattern((1, 20, 20), "f4"))
    spec = vorn.index(path)
    again = vorn.Spec.from_base64(spec.base64)
    assert again.blob == spec.blob
    assert again.tile_count == spec.tile_count == 4
    np.testing.assert_array_equal(vorn.read(path, spec.base64)[0], src[0])
    np.testing.assert_array_equal(vorn.read(path, spec.blob)[0], src[0])


def test_out_is_filled_in_place_and_checked(pack):
    path, src = pack(pattern((2, 30, 30), "i2"))
    spec = vorn.index(path)
    out = np.zeros((2, 10, 10), dtype="<i2")
    for y in (0, 10, 20):
        got = vorn.read(path, spec, window=(y, 10, 5, 10), out=out)
        assert got is out
        np.testing.assert_array_equal(out, src[:, y:y + 10, 5:15])
    with pytest.raises(ValueError, match="dtype"):
        vorn.read(path, spec, window=(0, 10, 0, 10), out=np.zeros((2, 10, 10), "f4"))
    with pytest.raises(ValueError, match="shape"):
        vorn.read(path, spec, window=(0, 10, 0, 10), out=np.zeros((2, 10, 11), "<i2"))
    with pytest.raises(ValueError, match="contiguous"):
        vorn.read(path, spec, window=(0, 10, 0, 10), out=np.zeros((2, 10, 20), "<i2")[:, :, ::2])
    frozen = np.zeros((2, 10, 10), "<i2")
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        vorn.read(path, spec, window=(0, 10, 0, 10), out=frozen)


def test_library_errors_raise_vorn_error(pack, tmp_path):
    path, _ = pack(pattern((3, 20, 20), "u1"))
    spec = vorn.index(path)
    with pytest.raises(vorn.VornError) as e:
        vorn.read(path, spec, bands=[5])
    assert e.value.code == vorn.ERR_READ
    assert e.value.message == "band 5 out of range [1, 3]"
    with pytest.raises(vorn.VornError) as e:
        vorn.read(path, spec, window=(15, 10, 0, 5))
    assert e.value.message == "requested window out of bounds"
    with pytest.raises(vorn.VornError) as e:
        vorn.read(str(tmp_path / "missing.tif"), spec)
    assert e.value.message == f"could not open: {tmp_path / 'missing.tif'}: No such file or directory"
    with pytest.raises(vorn.VornError) as e:
        vorn.read(path, spec, layout="b y")
    assert e.value.code == vorn.ERR_INVALID_ARGUMENT
    assert e.value.message == "pattern must contain b, y, x"
    with pytest.raises(vorn.VornError) as e:
        vorn.index(str(tmp_path / "missing.tif"))
    assert e.value.code == vorn.ERR_INDEX
    with pytest.raises(vorn.VornError) as e:
        vorn.Spec(b"\0" * 30)
    assert (e.value.code, e.value.message) == (vorn.ERR_SPEC, "bad magic")
    for bad in [dict(window=(0, 0, 0, 5)), dict(window=(1, 2, 3)), dict(bands=[]),
                dict(threads=-1)]:
        with pytest.raises(ValueError):
            vorn.read(path, spec, **bad)


def test_threads_read_in_parallel_and_agree(pack):
    path, src = pack(pattern((3, 64, 64), "f8"))
    spec = vorn.index(path)
    results = [None] * 8

    def worker(i):
        results[i] = vorn.read(path, spec, window=(i, 50, 3, 60), threads=1 + i % 3)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, r in enumerate(results):
        np.testing.assert_array_equal(r, src[:, i:i + 50, 3:63])


def test_complex_integers_come_back_as_re_im_records(pack):
    src = pattern((1, 20, 20), "i2")
    rec = np.zeros(src.shape, dtype=[("re", "<i2"), ("im", "<i2")])
    rec["re"], rec["im"] = src, -src
    path, _ = pack(rec)
    spec = vorn.index(path)
    assert spec.gdal_type == "CInt16"
    got = vorn.read(path, spec)
    np.testing.assert_array_equal(got["re"], src)
    np.testing.assert_array_equal(got["im"], -src)


def test_another_files_spec_fails_with_the_tiles_cause_at_any_thread_count(pack, capfd):
    path, _ = pack(pattern((2, 40, 40), "u2"))
    other, _ = pack(pattern((2, 40, 40), "u2", seed=5), tile=8)
    spec = vorn.index(other)
    capfd.readouterr()
    messages = []
    for threads in (1, 4):
        with pytest.raises(vorn.VornError) as e:
            vorn.read(path, spec, threads=threads)
        messages.append(e.value.message)
        assert e.value.code == vorn.ERR_READ
        assert e.value.message.startswith("vorn: OpenZL decode failed: ")
        assert f"({path}, band " in e.value.message
        assert "\n" not in e.value.message
    assert capfd.readouterr().err == ""


def _refused(what):
    return lambda p: f"could not open: {p} ({what}, not a regular file)"


# What each kind of path gives: the indexer's message and the read's, from
# the path; None where the read is not tried.
PATHS_THAT_ARE_NOT_FILES = {
    "directory": (_refused("a directory"), _refused("a directory")),
    "device": (_refused("a character device"), _refused("a character device")),
    "fifo": (_refused("a FIFO"), _refused("a FIFO")),
    "empty file": (lambda p: f"could not read the 16-byte BigTIFF header (in {p}, which holds 0 bytes)",
                   None),
}


@pytest.mark.parametrize("kind", sorted(PATHS_THAT_ARE_NOT_FILES))
def test_paths_that_are_not_files_are_refused_with_the_path_and_the_cause(pack, tmp_path, kind):
    good, _ = pack(pattern((1, 20, 20), "u1"))
    spec = vorn.index(good)
    held = []
    if kind == "directory":
        path = str(tmp_path)
    elif kind == "device":
        path = "/dev/zero"
    elif kind == "fifo":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
        # Both ends held, so a regression that opens the FIFO fails rather than waits.
        held = [os.open(path, os.O_RDONLY | os.O_NONBLOCK)]
        held.append(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    else:
        path = str(tmp_path / "empty.tif")
        open(path, "wb").close()
    index_message, read_message = PATHS_THAT_ARE_NOT_FILES[kind]
    try:
        with pytest.raises(vorn.VornError) as e:
            vorn.index(path)
        assert (e.value.code, e.value.message) == (vorn.ERR_INDEX, index_message(path))
        if read_message is not None:
            with pytest.raises(vorn.VornError) as e:
                vorn.read(path, spec)
            assert (e.value.code, e.value.message) == (vorn.ERR_READ, read_message(path))
            with pytest.raises(vorn.VornError) as e:
                vorn.read_stack([good, path], [spec, spec], (0, 20, 0, 20))
            assert e.value.message == "image 2: " + read_message(path)
    finally:
        for fd in held:
            os.close(fd)


def test_a_path_with_a_nul_byte_is_refused_as_python_refuses_it(pack):
    good, _ = pack(pattern((1, 20, 20), "u1"))
    spec = vorn.index(good)
    cut = good + "\0.ignored"
    with pytest.raises(ValueError, match="embedded null byte"):
        open(cut, "rb")
    calls = {
        "index": lambda: vorn.index(cut),
        "georeference": lambda: vorn.georeference(cut),
        "read": lambda: vorn.read(cut, spec),
        "read_stack": lambda: vorn.read_stack([good, cut], [spec, spec], (0, 20, 0, 20)),
        "read_windows": lambda: vorn.read_windows([([cut], [spec], (0, 20, 0, 20))]),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError, match="embedded null byte"):
            call()
