#!/usr/bin/env python3
"""Network faults over HTTP: nginx on 127.0.0.1 behind the tests' own fault
proxy (fault_proxy.py), read through the command line (the C interface) and
through the plug-in by GDAL's own gdal_translate.

- Transient faults (429, 500, 502, 503, 504 on the first try of every
  request, a reset half-way through a body) are retried: the read returns
  the same bytes as from disk, prints nothing, and the proxy's log shows
  each failed request asked again.
- 403, 404 and 416 on every tile request are not retried: each range is
  asked once and the read fails in one line naming the status and the URL.
- What an open or a read that fails says, in GDAL's words with the URL, one
  line: 404, 403, a TLS failure, a refused connection, a timeout and
  missing credentials.

Usage: net_faults.py VORN_CLI PLUGIN_DIR
Exit 77 when nginx or GDAL's curl support is missing (the test is skipped).
"""

import base64
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from net_reads import (SKIP, Check, Nginx, finish, free_port, linked_library,  # noqa: E402
                       needs_curl, plugin_env, write_npy)

HERE = os.path.dirname(os.path.abspath(__file__))


class FaultProxy:
    """fault_proxy.py in front of nginx, stopped by its pid."""

    def __init__(self, upstream_port, work):
        self.log = os.path.join(work, "proxy.log")
        port_file = os.path.join(work, "proxy.port")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fault_proxy.py"),
                                      str(upstream_port), port_file, self.log],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("fault proxy did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def url(self, fault, name="img.tif"):
        return f"/vsicurl/http://127.0.0.1:{self.port}/{fault}/{name}"

    def requests(self, fault):
        """(method, range, action) of every request of one fault's URLs."""
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            method, path, rng, action = line.split(" ")
            if path.startswith(f"/{fault}/"):
                out.append((method, rng.strip('"'), action))
        return out

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)


def one_line(text):
    return text.count("\n") == 1 and text.endswith("\n")


def main():
    cli, plugins = sys.argv[1], sys.argv[2]
    gdal = linked_library(cli, "libgdal.so")
    if gdal and not needs_curl(gdal):
        print(f"{gdal} was built without curl: it has no /vsicurl/")
        return SKIP
    if shutil.which("nginx") is None:
        print("nginx not installed")
        return SKIP
    check = Check()
    work = tempfile.mkdtemp(prefix="vorn_faults_")
    os.chmod(work, 0o755)
    root = os.path.join(work, "www")
    os.makedirs(root)
    # Quick back-off, so the table of faults takes seconds.
    env = dict(os.environ, GDAL_DISABLE_READDIR_ON_OPEN="EMPTY_DIR", CPL_VSIL_CURL_USE_HEAD="YES",
               GDAL_HTTP_RETRY_DELAY="0.01")
    env.pop("GDAL_HTTP_MAX_RETRY", None)

    def run(args, extra=None):
        return subprocess.run(args, capture_output=True, text=True, timeout=120,
                              env=dict(env, **(extra or {})))

    src = os.path.join(work, "src.npy")
    write_npy(src, 3, 512, 512, seed=11)
    local = os.path.join(root, "img.tif")
    r = run([cli, "pack", "-q", src, local, "--tile-size", "256"])
    check(r.returncode == 0, "pack " + r.stderr.strip())
    spec = local + ".vornspec"
    with open(spec, "rb") as f:
        b64 = base64.b64encode(f.read()).decode()
    want = os.path.join(work, "want.npy")
    r = run([cli, "read", local, "--spec", spec, "-o", want])
    check(r.returncode == 0, "local read " + r.stderr.strip())
    with open(want, "rb") as f:
        want_bytes = f.read()
    plug = plugin_env(cli, plugins)
    gtiff_want = os.path.join(work, "want.tif")
    r = run(["gdal_translate", "-q", "-oo", f"VORN_HEADER={b64}", local, gtiff_want], plug)
    check(r.returncode == 0, "local plug-in copy " + r.stderr.strip())

    nginx = proxy = None
    try:
        nginx = Nginx(root, work)
        proxy = FaultProxy(nginx.port, work)

        def cli_read(url, threads=2, extra=None):
            got = os.path.join(work, "got.npy")
            if os.path.exists(got):
                os.remove(got)
            r = run([cli, "read", url, "--spec", spec, "--threads", str(threads), "-o", got],
                    extra)
            same = r.returncode == 0 and os.path.exists(got) and open(got, "rb").read() == want_bytes
            return r, same

        # Transient faults: the read ends with the right pixels, each failed
        # request asked again.
        for fault in ("first429", "first500", "first502", "first503", "first504", "reset"):
            for threads in (1, 2):
                tag = f"{fault}-t{threads}"
                r, same = cli_read(proxy.url(tag), threads)
                check(same and r.stderr == "",
                      f"{tag}: same bytes as local after retries {r.stderr.strip()}")
                seen = proxy.requests(tag)
                faulted = [(m, rng) for m, rng, action in seen if action != "pass"]
                ends = collections.Counter(rng.rpartition("-")[2] for m, rng, a in seen if m == "GET")
                check(faulted and all(ends[rng.rpartition("-")[2]] >= 2 for m, rng in faulted if m == "GET"),
                      f"{tag}: every faulted request asked again ({len(seen)} requests)")
        # A stack of files GDAL has not seen opens them side by side: one
        # round of opens, not one after another.
        urls = [proxy.url(f"together3-{k}") for k in range(3)]
        args = [cli, "read", "--stack"] + urls
        for _ in urls:
            args += ["--spec", spec]
        r = run(args + ["--threads", "2"])
        heads = [a for k in range(3) for m, rng, a in proxy.requests(f"together3-{k}") if m == "HEAD"]
        check(r.returncode == 0 and heads and set(heads) == {"together"},
              f"a stack of three cold files: opens side by side {heads} {r.stderr.strip()}")
        # ... and one of them missing still fails with its cause.
        missing = proxy.url("pass", "missing-in-stack.tif")
        r = run([cli, "read", "--stack", proxy.url("pass-stack"), missing, "--spec", spec, "--spec", spec])
        check(r.returncode != 0 and one_line(r.stderr) and "HTTP response code: 404" in r.stderr
              and missing in r.stderr, f"a stack with a missing file: {r.stderr.strip()}")
        # Through the plug-in, with GDAL's own retry settings for GDAL's own
        # open (which warns of each retry as it does for GTiff).
        out = os.path.join(work, "plug.tif")
        r = run(["gdal_translate", "-q", "-oo", f"VORN_HEADER={b64}", "-oo", "NUM_THREADS=2",
                 proxy.url("first503-plugin"), out],
                dict(plug, GDAL_HTTP_MAX_RETRY="2"))
        check(r.returncode == 0 and "ERROR" not in r.stderr and
              run(["cmp", out, gtiff_want]).returncode == 0,
              f"plug-in after 503s: same pixels as local {r.stderr.strip()}")

        # Never retried: each range once, the status in the one line.
        for code in (403, 404, 416):
            tag = f"reads{code}"
            r, _ = cli_read(proxy.url(tag))
            url = proxy.url(tag)
            check(r.returncode != 0 and one_line(r.stderr) and
                  f"HTTP response code: {code}" in r.stderr and url in r.stderr,
                  f"{tag}: fails in one line with the status and URL: {r.stderr.strip()}")
            gets = [rng for m, rng, a in proxy.requests(tag) if m == "GET"]
            check(gets and len(gets) == len(set(gets)), f"{tag}: no range asked twice: {gets}")
            # The header's read fails as the tiles' do, with the status.
            r = run([cli, "index", url])
            check(r.returncode != 0 and one_line(r.stderr) and
                  f"HTTP response code: {code}" in r.stderr and url in r.stderr,
                  f"index, {tag}: fails in one line with the status and URL: {r.stderr.strip()}")

        # What a failure says on each face: GDAL's words, with the URL.
        refused = f"/vsicurl/http://127.0.0.1:{free_port()}/img.tif"
        tls = f"/vsicurl/https://127.0.0.1:{nginx.port}/img.tif"
        cases = [
            # name, URL, extra settings, text of the cause
            ("404", proxy.url("pass", "missing.tif"), {}, "HTTP response code: 404"),
            ("403", proxy.url("always403"), {}, "HTTP response code: 403"),
            ("TLS", tls, {}, "CURL error: "),
            ("refused", refused, {}, "Failed to connect to 127.0.0.1 port"),
            ("timeout", proxy.url("stall"), {"GDAL_HTTP_TIMEOUT": "1"}, "timed out"),
            # No credential anywhere (and no look for a cloud machine's own).
            ("missing credentials", "/vsis3/vorn/img.tif",
             {"AWS_S3_ENDPOINT": f"127.0.0.1:{proxy.port}", "AWS_HTTPS": "NO",
              "CPL_AWS_AUTODETECT_EC2": "NO", "HOME": work, "AWS_CONFIG_FILE": os.devnull,
              "AWS_SHARED_CREDENTIALS_FILE": os.devnull, "AWS_ACCESS_KEY_ID": "",
              "AWS_SECRET_ACCESS_KEY": "", "AWS_NO_SIGN_REQUEST": "NO"},
             "AWS_SECRET_ACCESS_KEY"),
        ]
        for name, url, extra, cause in cases:
            started = time.time()
            r, _ = cli_read(url, extra=extra)
            check(r.returncode != 0 and one_line(r.stderr) and cause in r.stderr and url in r.stderr,
                  f"vorn read, {name}: {r.stderr.strip()}")
            check(time.time() - started < 20, f"vorn read, {name}: ends in {time.time() - started:.1f} s")
            # info looks at the path before it opens it, and GDAL keeps a
            # failed look without its cause: the open still says why.
            r = run([cli, "info", url], extra)
            check(r.returncode != 0 and one_line(r.stderr) and cause in r.stderr and url in r.stderr,
                  f"vorn info, {name}: {r.stderr.strip()}")
            r = run(["gdal_translate", "-q", "-oo", f"VORN_HEADER={b64}", url,
                     os.path.join(work, "fail.tif")], dict(plug, **extra))
            lines = [l for l in r.stderr.splitlines() if l.startswith("ERROR")]
            shown = url.split("/vsicurl/")[-1]
            check(r.returncode != 0 and any(cause in l and shown in l for l in lines),
                  f"plug-in, {name}: {r.stderr.strip()}")
    finally:
        status = finish(work, proxy, nginx)
    return status


if __name__ == "__main__":
    sys.exit(main())
