"""The Python layer's overhead: vorn.read_stack into a preallocated array
against the same read through the C interface from C++ (bench/stack_read_c),
side by side in one run.

    python bench/python_stack_bench.py BUILD_DIR [--size 2048] [--reps 9] [--threads 2]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import vorn


def field(seed, bands, size):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32)
    planes = [(np.sin(yy / 97 + k) * np.cos(xx / 131 - k) * 9000 + 20000
               + rng.normal(0, 40, (size, size))) for k in range(bands)]
    return np.stack(planes).astype("<u2")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--bands", type=int, default=3)
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    cli, c_bench = build / "tools" / "vorn", build / "bench" / "stack_read_c"
    vorn.load_library(build / "src" / "libvorn.so")

    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for k in range(4):
            src, dst = f"{tmp}/src{k}.npy", f"{tmp}/img{k}.tif"
            np.save(src, field(k, args.bands, args.size))
            subprocess.run([str(cli), "pack", "-q", src, dst, "--tile-size", "512"], check=True,
                           stdout=subprocess.DEVNULL)
            os.remove(src)
            paths.append(dst)
        specs = [vorn.index(p) for p in paths]
        window = (0, args.size, 0, args.size)
        out = np.empty((4, args.bands, args.size, args.size), dtype="<u2")
        vorn.read_stack(paths, specs, window, threads=args.threads, out=out)  # warm-up

        py_times, c_times = [], []
        for _ in range(args.reps):
            t0 = time.perf_counter()
            vorn.read_stack(paths, specs, window, threads=args.threads, out=out)
            py_times.append(time.perf_counter() - t0)
            run = subprocess.run([str(c_bench), str(args.threads), "2", *paths], check=True,
                                 capture_output=True, text=True)
            c_times.append(float(run.stdout.split()[-1]))  # the second, warm read

    py, c = statistics.median(py_times), statistics.median(c_times)
    mb = out.nbytes / 1e6
    print(f"stack of 4 x {args.bands} x {args.size} x {args.size} UInt16 ({mb:.0f} MB), "
          f"threads {args.threads}, median of {args.reps}")
    print(f"  C interface from C++   {c * 1e3:8.1f} ms  {mb / c:7.0f} MB/s")
    print(f"  vorn.read_stack        {py * 1e3:8.1f} ms  {mb / py:7.0f} MB/s")
    print(f"  Python overhead        {(py / c - 1) * 100:+.1f} %  (target: under 5 %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
