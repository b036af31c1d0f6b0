"""A map-style dataset of windows over stacks, for data loaders."""

import random as _random

import vorn as _vorn


class WindowDataset:
    """Windows of stacks as samples: len(ds), ds[i] and the batched ds.__getitems__.

    stacks: the stacks, each a list of paths (indexed here, once) or a pair
    (paths, specs). windows: (stack, y, x) per sample: the window of `size`
    (h, w) at row y, column x of stack number `stack` (from 0). bands: band
    numbers from 1, or None for all. layout: one sample's arrangement of its
    images, bands, rows and columns. threads: decoding threads of each read
    (1 suits worker processes, which are the parallelism then).

    A sample is a NumPy array, (images, bands, h, w) with the default layout.
    __getitems__ reads a whole batch with one read_windows, each tile once.
    The dataset pickles with its specs' blobs, so worker processes started
    by fork, spawn or forkserver read without indexing again: PyTorch's
    DataLoader takes it as it is (num_workers, batch_size), with no import
    of torch here.
    """

    def __init__(self, stacks, windows, size, bands=None, layout="n b y x", threads=1):
        self.stacks = [_stack(s) for s in stacks]
        self.size = tuple(int(v) for v in size)
        if len(self.size) != 2 or min(self.size) < 1:
            raise ValueError("size must be (h, w), both positive")
        self.bands = _vorn._band_list(bands)
        self.layout = layout
        self.threads = threads
        self.windows = [_checked_window(self.stacks, self.size, k, w) for k, w in enumerate(windows)]

    @classmethod
    def random_crops(cls, stacks, size, count, seed=0, **options):
        """count windows of size (h, w) at random places of random stacks."""
        stacks = [_stack(s) for s in stacks]
        h, w = size
        rng = _random.Random(seed)
        windows = []
        for _ in range(count):
            k = rng.randrange(len(stacks))
            spec = stacks[k][1][0]
            if h > spec.height or w > spec.width:
                raise ValueError(f"stack {k}: {spec.height}x{spec.width} is smaller than {h}x{w}")
            windows.append((k, rng.randrange(spec.height - h + 1), rng.randrange(spec.width - w + 1)))
        return cls(stacks, windows, size, **options)

    def __len__(self):
        return len(self.windows)

    def __getitem__(self, i):
        return self.__getitems__([i])[0]

    def __getitems__(self, indices):
        h, w = self.size
        items = []
        for i in indices:
            k, y, x = self.windows[_position(i, len(self.windows))]
            paths, specs = self.stacks[k]
            items.append(_vorn.WindowItem(paths, specs, (y, h, x, w), self.bands))
        batch = _vorn.read_windows(items, layout=self.layout, threads=self.threads)
        return list(batch)

    def __repr__(self):
        return (f"WindowDataset({len(self.windows)} windows of {self.size[0]}x{self.size[1]} "
                f"over {len(self.stacks)} stack(s))")


def _stack(stack):
    """(paths, specs) of a stack given as paths or as (paths, specs)."""
    if isinstance(stack, tuple) and len(stack) == 2 and not isinstance(stack[0], (str, bytes)):
        paths, specs = list(stack[0]), [_vorn._as_spec(s) for s in stack[1]]
    else:
        paths = list(stack)
        specs = [_vorn.index(p) for p in paths]
    if not paths or len(paths) != len(specs):
        raise ValueError("a stack needs paths and as many specs")
    return paths, specs


def _checked_window(stacks, size, n, window):
    k, y, x = (int(v) for v in window)
    if not 0 <= k < len(stacks):
        raise ValueError(f"window {n}: stack {k} out of range [0, {len(stacks)})")
    spec = stacks[k][1][0]
    h, w = size
    if y < 0 or x < 0 or y + h > spec.height or x + w > spec.width:
        raise ValueError(f"window {n}: rows {y}:{y + h}, columns {x}:{x + w} leave stack {k} "
                         f"({spec.height}x{spec.width})")
    return k, y, x


def _position(i, length):
    i = int(i)
    if not -length <= i < length:
        raise IndexError(f"index {i} out of range for {length} windows")
    return i % length
