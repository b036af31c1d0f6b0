"""vorn.dask: lazy stacks, one read_stack per chunk, on threads and on a
two-process dask.distributed cluster."""

import numpy as np
import pytest

import vorn
from conftest import pattern

da = pytest.importorskip("dask.array")
import vorn.dask  # noqa: E402


@pytest.fixture
def stack(pack):
    images = [pack(pattern((3, 70, 90), "<i2", seed=k), tile=16) for k in range(3)]
    return [p for p, _ in images], np.stack([a for _, a in images])


@pytest.mark.parametrize("window, bands, chunks, expected_chunks", [
    # default: one image, all bands, chunk edges on tile edges
    (None, None, None, ((1, 1, 1), (3,), (70,), (90,))),
    ((5, 60, 7, 80), [3, 1], None, ((1, 1, 1), (2,), (60,), (80,))),
    ((5, 60, 7, 80), None, (2, 1, 25, 30), ((2, 1), (1, 1, 1), (25, 25, 10), (30, 30, 20))),
])
def test_stack_matches_numpy(stack, window, bands, chunks, expected_chunks):
    paths, arrays = stack
    lazy = vorn.dask.read_stack(paths, window=window, bands=bands, chunks=chunks)
    assert lazy.chunks == expected_chunks
    y, h, x, w = window or (0, 70, 0, 90)
    want = arrays[:, [b - 1 for b in bands] if bands else slice(None), y:y + h, x:x + w]
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), want)
    np.testing.assert_array_equal(lazy[1:, :, 10:20].mean(axis=0).compute(),
                                  want[1:, :, 10:20].mean(axis=0))


def test_default_chunks_split_on_tile_edges(pack):
    path, array = pack(pattern((1, 40, 4200), "u1"), tile=16)
    lazy = vorn.dask.read_stack([path], window=(3, 30, 10, 4100))
    # 128 tiles of 16 per chunk: edges at columns 2048 and 4096 of the image
    assert lazy.chunks[3] == (2038, 2048, 14)
    np.testing.assert_array_equal(lazy.compute()[0], array[:, 3:33, 10:4110])


@pytest.mark.parametrize("chunks, road, threads", [
    (None, "whole chunk", 4),          # one image, all bands, whole rows: contiguous
    ((2, 3, 25, 90), "per plane", 2),  # whole rows of several bands
    ((1, 2, 35, 40), "copied", 1),     # parts of rows
])
def test_to_numpy_reads_chunks_into_place(stack, monkeypatch, chunks, road, threads):
    paths, arrays = stack
    lazy = vorn.dask.read_stack(paths, window=(0, 70, 0, 90), chunks=chunks)
    into, used = [], set()
    real = vorn.read_stack

    def read_stack(*args, out=None, **kw):
        into.append(out is not None)
        used.add(kw["threads"])
        return real(*args, out=out, **kw)

    monkeypatch.setattr(vorn, "read_stack", read_stack)
    # 12 threads shared among 3, 6 or 36 chunks
    np.testing.assert_array_equal(vorn.dask.to_numpy(lazy, num_workers=12), arrays)
    assert used == {threads}
    assert all(into) if road != "copied" else not any(into)
    if road == "per plane":
        assert len(into) == 3 * 3 * 3  # images x bands x row blocks
    out = np.zeros_like(arrays)
    assert vorn.dask.to_numpy(lazy, out=out, num_workers=1) is out
    np.testing.assert_array_equal(out, arrays)


def test_to_numpy_of_any_dask_array_and_its_errors(stack):
    paths, arrays = stack
    lazy = vorn.dask.read_stack(paths, chunks=(1, 3, 35, 90))
    # a derived array is stored chunk by chunk
    np.testing.assert_array_equal(vorn.dask.to_numpy(lazy[1:, ::2] * 2), arrays[1:, ::2] * 2)
    np.testing.assert_array_equal(vorn.dask.to_numpy(lazy.persist()), arrays)
    with pytest.raises(ValueError, match="shape"):
        vorn.dask.to_numpy(lazy, out=np.empty((3, 3, 70, 91), arrays.dtype))
    with pytest.raises(ValueError, match="dtype"):
        vorn.dask.to_numpy(lazy, out=np.empty(arrays.shape, "f8"))
    _damage(paths[2])
    with pytest.raises(vorn.VornError) as e:
        vorn.dask.to_numpy(lazy)
    assert e.value.code == vorn.ERR_READ and paths[2] in str(e.value)


def test_bad_stacks_are_refused_before_any_read(stack, pack):
    paths, _ = stack
    other, _ = pack(pattern((3, 70, 90), "f4"), tile=16)
    with pytest.raises(ValueError, match="image 2: dtype differs"):
        vorn.dask.read_stack([paths[0], other])
    with pytest.raises(ValueError, match="outside"):
        vorn.dask.read_stack(paths, window=(60, 20, 0, 10))
    with pytest.raises(ValueError, match="bands"):
        vorn.dask.read_stack(paths, bands=[4])
    with pytest.raises(ValueError):
        vorn.dask.read_stack([])


def _damage(path):
    """Zeroes the file's tile bytes, keeping its size and directory."""
    spec = vorn.index(path)
    with open(path, "r+b") as f:
        f.seek(spec.first_tile_offset)
        f.write(b"\0" * 64)


def test_a_failed_chunk_raises_vorn_error_with_its_files(stack):
    paths, _ = stack
    lazy = vorn.dask.read_stack(paths, chunks=(1, 3, 35, 90))
    _damage(paths[1])
    with pytest.raises(vorn.VornError) as e:
        lazy.compute(scheduler="threads")
    assert e.value.code == vorn.ERR_READ
    assert paths[1] in str(e.value) and "rows 0:35" in str(e.value)
    # the chunks of the other files still read
    lazy[2].compute()


@pytest.mark.timeout(180)
def test_reduction_on_a_two_process_cluster(stack):
    distributed = pytest.importorskip("distributed")
    paths, arrays = stack
    lazy = vorn.dask.read_stack(paths, chunks=(1, 3, 32, 45))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        total = client.compute(lazy.astype("f8").sum(axis=(0, 2, 3))).result(timeout=60)
        np.testing.assert_allclose(total, arrays.astype("f8").sum(axis=(0, 2, 3)))
        _damage(paths[0])
        with pytest.raises(vorn.VornError) as e:
            client.compute(lazy[0].sum()).result(timeout=60)
        assert e.value.code == vorn.ERR_READ and paths[0] in str(e.value)
