"""Reads in the process models data loaders use: pickled specs in spawned
workers, fork children of a parent that has read (also while one of its
threads is mid-read, from disk and over HTTP), batches of windows in one
call, and the map-style dataset under fork, spawn and forkserver workers."""

import concurrent.futures
import multiprocessing
import os
import pathlib
import pickle
import shutil
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import vorn
from conftest import pattern

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "net"))

TIMEOUT = 120  # seconds for any pool of workers: a hang fails instead of waiting forever


@pytest.fixture
def stacks(pack):
    """Two stacks of three dates of 2 bands, of other sizes and tiles."""
    made = []
    for shape, tile, seed in (((2, 70, 90), 16, 0), ((2, 64, 64), 32, 10)):
        arrays = [pattern(shape, "u2", seed=seed + k) for k in range(3)]
        paths = [pack(a, tile=tile)[0] for a in arrays]
        made.append((paths, [vorn.index(p) for p in paths], np.stack(arrays)))
    return made


def test_a_spec_pickles_at_every_protocol_and_reads_the_same(stacks):
    paths, specs, arrays = stacks[0]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(specs[0], protocol=protocol))
        assert copy.blob == specs[0].blob and copy.shape == specs[0].shape
        np.testing.assert_array_equal(vorn.read(paths[0], copy), arrays[0])


# Workers' functions live at module level so spawned processes can import them.

def _read_stack(paths, specs, window, threads):
    return vorn.read_stack(paths, specs, window, threads=threads)


def _read_batch(dataset, indices):
    return np.stack(dataset.__getitems__(indices))


def test_spawned_workers_read_with_pickled_specs(stacks):
    paths, specs, arrays = stacks[0]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        futures = [pool.submit(_read_stack, paths, specs, (y, 20, 5, 30), 2) for y in (0, 17, 50)]
        for y, f in zip((0, 17, 50), futures):
            np.testing.assert_array_equal(f.result(timeout=TIMEOUT), arrays[:, :, y:y + 20, 5:35])


def test_fork_children_read_after_the_parent_read_on_the_pool(stacks):
    paths, specs, arrays = stacks[0]
    vorn.read_stack(paths, specs, None, threads=2)  # the parent's pool exists now
    windows = [(y, 16, x, 16) for y in (0, 30, 54) for x in (0, 40, 74)]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.starmap_async(_read_stack, [(paths, specs, w, t) for w in windows
                                                   for t in (1, 2)]).get(TIMEOUT)
    for (y, h, x, w), got in zip([w for w in windows for _ in (1, 2)], results):
        np.testing.assert_array_equal(got, arrays[:, :, y:y + h, x:x + w])


def _fork_while_another_thread_reads(paths, specs, expected):
    """Forks children while a thread of this process reads on the pool; each
    child reads at 1 and 2 threads. Returns the children's exit codes."""
    stop = threading.Event()
    errors = []

    def keep_reading():
        while not stop.is_set():
            try:
                np.testing.assert_array_equal(vorn.read_stack(paths, specs, None, threads=2),
                                              expected)
            except Exception as e:  # noqa: BLE001  (reported below)
                errors.append(e)
                return

    reader = threading.Thread(target=keep_reading)
    reader.start()
    codes = []
    try:
        for _ in range(6):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    for threads in (2, 1):
                        np.testing.assert_array_equal(
                            vorn.read_stack(paths, specs, None, threads=threads), expected)
                    code = 0
                finally:
                    os._exit(code)
            codes.append(_wait(pid))
    finally:
        stop.set()
        reader.join()
    assert not errors, errors
    return codes


def _wait(pid, seconds=TIMEOUT):
    """The child's exit status; kills it if it has not ended in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork with threads running
def test_a_child_forked_while_another_thread_reads_from_disk(stacks):
    paths, specs, arrays = stacks[0]
    assert _fork_while_another_thread_reads(paths, specs, arrays) == [0] * 6


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_child_forked_while_another_thread_reads_over_http(stacks):
    if shutil.which("nginx") is None:
        pytest.skip("nginx not installed")
    from net_reads import Nginx
    paths, specs, arrays = stacks[0]
    # Outside pytest's own folders, which nginx's workers (another user) cannot enter.
    root = tempfile.mkdtemp()
    try:
        os.chmod(root, 0o755)
        for p in paths:
            shutil.copy(p, root)
        work = os.path.join(root, "nginx")
        os.mkdir(work)
        server = Nginx(root, work)
        try:
            urls = [server.url(pathlib.Path(p).name) for p in paths]
            np.testing.assert_array_equal(vorn.read_stack(urls, specs, None, threads=2), arrays)
            assert _fork_while_another_thread_reads(urls, specs, arrays) == [0] * 6
        finally:
            server.stop()
    finally:
        shutil.rmtree(root)


def test_read_windows_equals_read_stack_item_by_item(stacks):
    (a_paths, a_specs, a), (b_paths, b_specs, b) = stacks
    items = [
        (a_paths, a_specs, (0, 24, 0, 24)),
        (a_paths, a_specs, (10, 24, 13, 24), [2, 1]),  # overlaps the first: shared tiles
        (b_paths, b_specs, (40, 24, 40, 24)),
        vorn.WindowItem(a_paths, a_specs, (10, 24, 13, 24)),
    ]
    for threads in (1, 2):
        for layout in ("n b y x", "y x n b"):
            batch = vorn.read_windows(items, threads=threads, layout=layout)
            assert batch.shape[0] == len(items)
            for item, got in zip(items, batch):
                item = vorn.WindowItem(*item)
                one = vorn.read_stack(item.paths, item.specs, item.window, bands=item.bands,
                                      layout=layout, threads=1)
                np.testing.assert_array_equal(got, one)
    out = np.zeros((len(items), 3, 2, 24, 24), "u2")
    assert vorn.read_windows(items, out=out) is out
    np.testing.assert_array_equal(out[2], b[:, :, 40:64, 40:64])


def test_read_windows_names_the_bad_item(stacks):
    (a_paths, a_specs, _), (b_paths, b_specs, _) = stacks
    with pytest.raises(vorn.VornError) as e:
        vorn.read_windows([(a_paths, a_specs, (0, 8, 0, 8)), (b_paths, b_specs, (60, 8, 0, 8))])
    assert e.value.message == "item 2: requested window out of bounds"
    with pytest.raises(vorn.VornError) as e:
        vorn.read_windows([(a_paths, a_specs, (0, 8, 0, 8)), (a_paths[:2], a_specs[:2], (0, 8, 0, 8))])
    assert e.value.message == "item 2: image count differs from item 1"
    with pytest.raises(ValueError, match="item 2: window is 8x9"):
        vorn.read_windows([(a_paths, a_specs, (0, 8, 0, 8)), (a_paths, a_specs, (0, 8, 0, 9))])


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_the_dataset_serves_batches_in_worker_processes(stacks, method):
    dataset = vorn.WindowDataset.random_crops([(p, s) for p, s, _ in stacks], (16, 16), 24, seed=3)
    arrays = [a for _, _, a in stacks]
    assert len(dataset) == 24
    k, y, x = dataset.windows[5]
    np.testing.assert_array_equal(dataset[5], arrays[k][:, :, y:y + 16, x:x + 16])
    batches = [list(range(i, i + 8)) for i in range(0, 24, 8)]
    with multiprocessing.get_context(method).Pool(2) as pool:
        got = pool.starmap_async(_read_batch, [(dataset, b) for b in batches]).get(TIMEOUT)
    for batch, result in zip(batches, got):
        for i, sample in zip(batch, result):
            k, y, x = dataset.windows[i]
            np.testing.assert_array_equal(sample, arrays[k][:, :, y:y + 16, x:x + 16])


def test_the_dataset_checks_its_windows(stacks):
    paths, specs, _ = stacks[1]
    with pytest.raises(ValueError, match="window 1: rows 60:76"):
        vorn.WindowDataset([(paths, specs)], [(0, 0, 0), (0, 60, 0)], (16, 16))
    with pytest.raises(ValueError, match="stack 1 out of range"):
        vorn.WindowDataset([(paths, specs)], [(1, 0, 0)], (16, 16))
    dataset = vorn.WindowDataset([paths], [(0, 0, 0)], (16, 16), bands=2)  # indexed here
    assert dataset[-1].shape == (3, 1, 16, 16)
    with pytest.raises(IndexError):
        dataset[1]
