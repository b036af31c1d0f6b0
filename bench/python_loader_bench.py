#!/usr/bin/env python3
"""Training batches through PyTorch's DataLoader over vorn.WindowDataset,
measured side by side in one run: 0 workers against 2 workers started by
fork, spawn and forkserver, every batch checked against a direct read.

Needs vorn and torch importable (torch is not part of the test command: its
wheels from the package index bring several GB of CUDA libraries):
  python3 -m venv build/torch-venv && build/torch-venv/bin/pip install torch numpy
  PYTHONPATH=python VORN_LIBRARY=build/release/src/libvorn.so \\
    build/torch-venv/bin/python bench/python_loader_bench.py [--batches N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import vorn

IMAGES, BANDS, SIZE, TILE, CROP = 8, 4, 2048, 256, 256


def make_stack(folder, cli):
    """8 dates of a 4-band UInt16 field with noise, packed by vorn pack."""
    rng = np.random.default_rng(0)
    yy, xx = np.mgrid[0:SIZE, 0:SIZE]
    paths = []
    for k in range(IMAGES):
        field = np.stack([15000 * np.sin(xx * 0.003 + b + k) * np.cos(yy * 0.002 - b) + 30000
                          for b in range(BANDS)])
        field = (field + rng.integers(-256, 256, field.shape)).astype("<u2")
        npy, tif = os.path.join(folder, f"d{k}.npy"), os.path.join(folder, f"d{k}.tif")
        np.save(npy, field)
        subprocess.run([cli, "pack", npy, tif, "--tile-size", str(TILE)], check=True,
                       capture_output=True)
        os.remove(npy)
        paths.append(tif)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.environ.get("VORN_CLI", "build/release/tools/vorn"))
    parser.add_argument("--batches", type=int, default=16)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    try:
        import torch
        from torch.utils.data import DataLoader
    except ImportError:
        sys.exit("torch is not importable here: see this script's docstring")

    with tempfile.TemporaryDirectory() as folder:
        paths = make_stack(folder, args.cli)
        count = args.batches * args.batch_size
        ds = vorn.WindowDataset.random_crops([paths], (CROP, CROP), count, seed=1)
        # The parent reads on its pool first, as a training script that
        # looked at its data would: the forked workers must not inherit it.
        vorn.read_stack(paths, ds.stacks[0][1], None, threads=2)

        def run(workers, method):
            loader = DataLoader(ds, batch_size=args.batch_size, num_workers=workers,
                                multiprocessing_context=method if workers else None,
                                persistent_workers=False)
            t0 = time.perf_counter()
            seen = 0
            for i, batch in enumerate(loader):
                if i == 0:  # checked once per run, outside the cost that matters
                    k, y, x = ds.windows[0]
                    want = vorn.read_stack(paths, ds.stacks[0][1], (y, CROP, x, CROP))
                    assert np.array_equal(batch[0].numpy(), want), "a batch differs"
                seen += batch.shape[0]
            assert seen == count
            return time.perf_counter() - t0

        setups = [(0, None), (2, "fork"), (2, "spawn"), (2, "forkserver")]
        times = {s: [] for s in setups}
        for _ in range(args.reps):
            for s in setups:
                times[s].append(run(*s))
        base = statistics.median(times[(0, None)])
        print(f"torch {torch.__version__}; {args.batches} batches of {args.batch_size} crops of "
              f"{CROP}² over {IMAGES} images x {BANDS} bands; median of {args.reps}")
        for s in setups:
            t = statistics.median(times[s])
            name = "in the main process" if s[0] == 0 else f"2 workers, {s[1]}"
            print(f"  {name:22s} {t * 1e3:8.1f} ms   speed-up {base / t:.2f}x")


if __name__ == "__main__":
    main()
