"""Stacks of compatible files as lazy Dask arrays.

    import vorn.dask
    stack = vorn.dask.read_stack(paths)             # n b y x, nothing read yet
    stack[:, 0].mean(axis=0).compute()              # one vorn.read_stack per chunk
    pixels = vorn.dask.to_numpy(stack)              # each chunk read straight into place

Each chunk's task holds the paths and spec blobs (bytes) of its own images
only, so the graph pickles to any Dask scheduler, dask.distributed included,
and no shared key ties every chunk to the worker that holds it. A failed
chunk raises VornError naming its files and window.
"""

import os
import threading

import dask.array as da
import dask.threaded
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

import vorn as _vorn

from ._chunks import tile_aligned

__all__ = ["read_stack", "to_numpy", "pack_many"]

_STACK = "vorn-stack-"  # the name of every array read_stack makes starts with it


class StackSource:
    """Paths and spec blobs of a chunk's images; parses the blobs once per
    process that runs the chunk."""

    def __init__(self, paths, blobs):
        self.paths = tuple(paths)
        self.blobs = tuple(blobs)
        self._lock = threading.Lock()
        self._specs = None

    def __getstate__(self):
        return (self.paths, self.blobs)

    def __setstate__(self, state):
        self.__init__(*state)

    def specs(self):
        with self._lock:
            if self._specs is None:
                self._specs = [_vorn.Spec(b) for b in self.blobs]
            return self._specs


def read_block(source, images, window, bands, threads, out=None):
    """One chunk: images (0-based, of the source), a window (y, h, x, w),
    bands; into out (C-contiguous, of the chunk's shape) when given."""
    specs = source.specs()
    paths = [source.paths[i] for i in images]
    try:
        return _vorn.read_stack(paths, [specs[i] for i in images], window, bands=bands,
                                threads=threads, out=out)
    except _vorn.VornError as e:
        y, h, x, w = window
        where = f"rows {y}:{y + h}, columns {x}:{x + w} of {', '.join(paths)}"
        raise _vorn.VornError(e.code, e.message, where) from e


def read_block_into(source, images, window, bands, threads, target):
    """One chunk read into its place in the result (a view): whole when the
    view is contiguous, else plane by plane when its rows are whole, else
    through a chunk-sized array copied in while it is hot."""
    if target.flags.c_contiguous:
        read_block(source, images, window, bands, threads, out=target)
    elif target[0, 0].flags.c_contiguous:
        for i, image in enumerate(images):
            for j, band in enumerate(bands):
                read_block(source, [image], window, [band], threads,
                           out=target[i:i + 1, j:j + 1])
    else:
        target[...] = read_block(source, images, window, bands, threads)


def read_stack(paths, specs=None, window=None, bands=None, chunks=None, threads=1):
    """A lazy n b y x Dask array of the same window of compatible files.

    specs: a Spec, blob or base64 text per path; None indexes the files now.
    window: (y, h, x, w), None for the whole image. bands: 1-based band
    numbers, None for all. chunks: None for one image, all bands and a
    tile-aligned square of several tiles per chunk; otherwise anything
    dask.array.normalize_chunks takes for the shape (n, b, h, w). threads:
    decoding threads of each chunk's read (Dask already runs chunks side by side).
    """
    paths = [os.fsdecode(p) for p in paths]
    if not paths:
        raise ValueError("paths must not be empty")
    if specs is None:
        specs = [_vorn.index(p) for p in paths]
    specs = [_vorn._as_spec(s) for s in specs]
    if len(specs) != len(paths):
        raise ValueError("paths and specs must be of the same length")
    first = specs[0]
    for k, spec in enumerate(specs[1:], start=2):
        for what in ("width", "height", "tile_width", "tile_height", "band_count", "dtype"):
            if getattr(spec, what) != getattr(first, what):
                raise ValueError(f"image {k}: {what} differs from image 1")
    y, h, x, w = _vorn._window(window, first)
    if y + h > first.height or x + w > first.width:
        raise ValueError(f"window (y={y}, h={h}, x={x}, w={w}) outside the "
                         f"{first.height} x {first.width} image")
    band_list = _vorn._band_list(bands)
    if band_list is not None and not all(1 <= b <= first.band_count for b in band_list):
        raise ValueError(f"bands must lie in [1, {first.band_count}]")
    n_bands = len(band_list) if band_list is not None else first.band_count
    threads = _vorn._threads(threads)

    shape = (len(paths), n_bands, h, w)
    if chunks is None:
        chunks = ((1,) * len(paths), (n_bands,),
                  tile_aligned(y, h, first.tile_height), tile_aligned(x, w, first.tile_width))
    else:
        chunks = da.core.normalize_chunks(chunks, shape, dtype=first.dtype)

    blobs = [s.blob for s in specs]
    token = tokenize(paths, blobs, y, h, x, w, band_list, chunks, threads)
    name = f"{_STACK}{token}"
    graph = {}
    starts = [np.cumsum((0,) + c[:-1]).tolist() for c in chunks]
    selected = band_list or list(range(1, first.band_count + 1))
    for i, (n0, nc) in enumerate(zip(starts[0], chunks[0])):
        # A chunk's own images travel with its task: with one key shared by
        # all, a distributed scheduler would run every chunk where it lives.
        source = StackSource(paths[n0:n0 + nc], blobs[n0:n0 + nc])
        for j, (b0, bc) in enumerate(zip(starts[1], chunks[1])):
            for k, (y0, yc) in enumerate(zip(starts[2], chunks[2])):
                for m, (x0, xc) in enumerate(zip(starts[3], chunks[3])):
                    graph[(name, i, j, k, m)] = (
                        read_block, source, list(range(nc)),
                        [y + y0, yc, x + x0, xc], selected[b0:b0 + bc], threads)
    hlg = HighLevelGraph.from_collections(name, graph, dependencies=())
    return da.Array(hlg, name, chunks, dtype=first.dtype)


def to_numpy(stack, out=None, num_workers=None):
    """Computes a Dask array into a NumPy array on this machine's threads.

    An array just as vorn.dask.read_stack made it has each chunk read straight
    into its place in the result (no chunk arrays, no concatenation: as fast
    as one vorn.read_stack); any other Dask array is stored chunk by chunk.
    out: a C-contiguous array of the stack's shape and dtype to fill, None
    for a new one. num_workers: threads, None for all cores.
    """
    if not isinstance(stack, da.Array):
        raise TypeError("stack must be a dask.array.Array")
    if out is None:
        out = np.empty(stack.shape, dtype=stack.dtype)
    elif not isinstance(out, np.ndarray) or out.shape != stack.shape or out.dtype != stack.dtype:
        raise ValueError(f"out must be a numpy.ndarray of shape {stack.shape} and dtype "
                         f"{stack.dtype}")
    layer = _reads_of(stack)
    if layer is None:
        da.store(stack, out, lock=False, scheduler="threads", num_workers=num_workers)
        return out
    # Fewer chunks than threads: each chunk's read decodes on the idle ones too.
    workers = num_workers or os.cpu_count() or 1
    share = max(1, workers // stack.npartitions)
    graph, keys = {}, []
    places = zip(np.ndindex(*stack.numblocks), da.core.slices_from_chunks(stack.chunks))
    for index, slices in places:
        _, source, images, window, bands, threads = layer[(stack.name,) + index]
        threads = max(threads, share)
        key = ("vorn-into-" + stack.name,) + index
        graph[key] = (read_block_into, source, images, window, bands, threads, out[slices])
        keys.append(key)
    dask.threaded.get(graph, keys, num_workers=num_workers)
    return out


def _reads_of(stack):
    """The chunk reads of an array as read_stack made it, None for any other
    (sliced, computed on, persisted)."""
    if not stack.name.startswith(_STACK):
        return None
    layers = stack.dask.layers
    if len(layers) != 1 or stack.name not in layers:
        return None
    layer = layers[stack.name]
    for index in np.ndindex(*stack.numblocks):
        task = layer.get((stack.name,) + index)
        if not (isinstance(task, tuple) and task and task[0] is read_block):
            return None
    return layer


def _pack_one(src, dst, options):
    """One task of pack_many: the blob of dst packed from src."""
    try:
        return _vorn.pack(src, dst, **options).blob
    except _vorn.VornError as e:
        raise _vorn.VornError(e.code, f"{e.message} (packing {src} into {dst})") from e


def pack_many(sources, destinations, **options):
    """Packs each source into its destination, one vorn.pack per task on the
    current Dask scheduler (a distributed.Client when one is active, else
    Dask's default), and returns their Specs in order.

    Options are vorn.pack's; threads defaults to 1 per task, since Dask
    already runs tasks side by side. A Dask progress bar (dask.diagnostics.
    ProgressBar, or the dashboard of a distributed.Client) shows the tasks.
    A failed pack raises VornError naming its source and destination; the
    other destinations already written stay.
    """
    import dask
    sources = [os.fspath(s) for s in sources]
    destinations = [os.fspath(d) for d in destinations]
    if len(sources) != len(destinations):
        raise ValueError(f"{len(sources)} sources for {len(destinations)} destinations")
    if len(set(map(os.path.abspath, destinations))) != len(destinations):
        raise ValueError("each destination must be named once")
    # Tasks run side by side: one must not replace a file another reads.
    written = {os.path.abspath(d): k for k, d in enumerate(destinations)}
    for k, s in enumerate(sources):
        j = written.get(os.path.abspath(s), k)
        if j != k:
            raise ValueError(f"{destinations[j]} is both a destination and the source of another pack")
    options.setdefault("threads", 1)
    from ._write import check_options
    check_options(**options)
    tasks = [dask.delayed(_pack_one, pure=False)(s, d, options)
             for s, d in zip(sources, destinations)]
    blobs = dask.compute(*tasks)
    return [_vorn.Spec(b) for b in blobs]
