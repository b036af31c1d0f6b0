"""Reads over HTTP from Python: nginx on 127.0.0.1 behind the tests' fault
proxy (tests/net/fault_proxy.py). Transient faults are retried and the read
returns the right pixels; every other failure raises VornError whose message
is one line with GDAL's words for the cause and the URL."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import vorn
from conftest import _cli, pattern

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "net"))


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A packed file behind nginx and the fault proxy: (proxy, nginx, spec, pixels)."""
    if shutil.which("nginx") is None:
        pytest.skip("nginx not installed")
    from net_faults import FaultProxy
    from net_reads import Nginx

    array = pattern((3, 96, 80), "u2", seed=3)
    # Outside pytest's own folders, which nginx's workers (another user) cannot enter.
    root = tempfile.mkdtemp()
    os.chmod(root, 0o755)
    made = tmp_path_factory.mktemp("net")
    np.save(made / "src.npy", array)
    src = made / "img.tif"
    subprocess.run([_cli(), "pack", str(made / "src.npy"), str(src), "--tile-size", "32"],
                   check=True, capture_output=True)
    shutil.copy(src, root)
    work = os.path.join(root, "servers")
    os.mkdir(work)
    nginx = Nginx(root, work)
    proxy = FaultProxy(nginx.port, work)
    os.environ["GDAL_HTTP_RETRY_DELAY"] = "0.01"
    try:
        yield proxy, nginx, vorn.index(str(src)), array
    finally:
        os.environ.pop("GDAL_HTTP_RETRY_DELAY", None)
        proxy.stop()
        nginx.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("fault", ["first503", "first429", "reset"])
def test_transient_faults_end_with_the_right_pixels(served, fault):
    proxy, _, spec, array = served
    np.testing.assert_array_equal(vorn.read(proxy.url(f"{fault}-py"), spec, threads=2), array)


@pytest.mark.parametrize("case", ["404", "403", "TLS", "refused", "timeout"])
def test_failures_say_their_cause_and_url(served, case, monkeypatch):
    from net_reads import free_port

    proxy, nginx, spec, _ = served
    url, cause = {
        "404": (proxy.url("pass-py", "missing.tif"), "HTTP response code: 404"),
        "403": (proxy.url("always403-py"), "HTTP response code: 403"),
        "TLS": (f"/vsicurl/https://127.0.0.1:{nginx.port}/img.tif", "CURL error: "),
        "refused": (f"/vsicurl/http://127.0.0.1:{free_port()}/img.tif", "Failed to connect"),
        "timeout": (proxy.url("stall-py"), "timed out"),
    }[case]
    if case == "timeout":
        monkeypatch.setenv("GDAL_HTTP_TIMEOUT", "1")
    with pytest.raises(vorn.VornError) as e:
        vorn.read(url, spec)
    text = str(e.value)
    assert cause in text and url in text and "\n" not in text, text
