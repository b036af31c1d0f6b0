"""HTTPS trust of the self-contained wheel: a private CA named by the user
(SSL_CERT_FILE) is used though rasterio, imported first, has put certifi's
bundle into GDAL_CURL_CA_BUNDLE; without it the read fails. Against an nginx
on 127.0.0.1 serving TLS with a certificate of a CA made here by openssl.

Only a libvorn that carries its own GDAL chooses its CA certificates (one on
a system GDAL follows that GDAL's configuration): elsewhere this skips. Run
it against the wheel: VORN_CLI=<venv>/bin/vorn <venv>/bin/python -m pytest.
"""

import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import vorn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "net"))
from net_reads import free_port, wait_for_port  # noqa: E402

CA_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "GDAL_CURL_CA_BUNDLE",
                "REQUESTS_CA_BUNDLE", "NIX_SSL_CERT_FILE")


def _self_contained():
    # Only that build has the command line inside the library.
    return hasattr(ctypes.CDLL(vorn._lib()._name), "vorn_cli_main")


def _make_ca(folder):
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=vorn test CA",
        "-keyout", f"{folder}/ca.key", "-out", f"{folder}/ca.crt")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", f"{folder}/server.key", "-out", f"{folder}/server.csr")
    with open(f"{folder}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", f"{folder}/server.csr", "-CA", f"{folder}/ca.crt", "-CAkey",
        f"{folder}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{folder}/ext.cnf",
        "-out", f"{folder}/server.crt")
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o644)


@pytest.fixture
def tls_server():
    """(root, url, ca): an nginx serving root over HTTPS with a certificate of ca."""
    for tool in ("nginx", "openssl"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} not installed")
    # Outside pytest's own folders, which nginx's workers (another user) cannot enter.
    root = tempfile.mkdtemp()
    os.chmod(root, 0o755)
    work = os.path.join(root, "work")
    os.makedirs(os.path.join(work, "tmp"))
    _make_ca(work)
    port = free_port()
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {work}/server.crt; ssl_certificate_key {work}/server.key;
    root {root};
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", f"{work}/nginx.conf", "-p", work],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
        yield root, f"https://127.0.0.1:{port}", f"{work}/ca.crt"
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(root)


# In a new interpreter: rasterio first, then a read of URL by vorn.
READ_AFTER_RASTERIO = """
import os, sys
import rasterio
import numpy as np
import vorn
print("GDAL_CURL_CA_BUNDLE", os.environ.get("GDAL_CURL_CA_BUNDLE"))
try:
    a = vorn.read(sys.argv[1], vorn.index(sys.argv[1]))
except vorn.VornError as e:
    print("FAILED", e)
else:
    np.save(sys.argv[2], a)
    print("READ")
"""


def test_a_private_ca_named_by_ssl_cert_file_wins_over_rasterios_certifi(pack, tls_server, tmp_path):
    if not _self_contained():
        pytest.skip("libvorn reads through a system GDAL, which chooses its own CA certificates")
    pytest.importorskip("rasterio")
    root, url, ca = tls_server
    path, array = pack(np.arange(3 * 40 * 50, dtype="u2").reshape(3, 40, 50), tile=16)
    shutil.copy(path, os.path.join(root, "remote.tif"))
    remote = f"/vsicurl/{url}/remote.tif"
    got = tmp_path / "got.npy"
    env = {k: v for k, v in os.environ.items() if k not in CA_VARIABLES}

    def run(extra):
        out = subprocess.run([sys.executable, "-c", READ_AFTER_RASTERIO, remote, str(got)],
                             env={**env, **extra}, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout

    for name in ("SSL_CERT_FILE", "CURL_CA_BUNDLE"):
        text = run({name: ca})
        assert "certifi" in text.splitlines()[0], text  # rasterio did set its bundle
        assert text.splitlines()[-1] == "READ", (name, text)
        np.testing.assert_array_equal(np.load(got), array)
    # The folder form: OpenSSL's hashed names, as c_rehash makes them.
    folder = tmp_path / "certs"
    folder.mkdir()
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True,
                                  capture_output=True, text=True).stdout.strip()
    shutil.copy(ca, folder / f"{subject_hash}.0")
    assert run({"SSL_CERT_DIR": str(folder)}).splitlines()[-1] == "READ"
    # Nothing named: the system's store and certifi, neither of which has the CA.
    assert run({}).splitlines()[-1].startswith("FAILED"), "read without the CA"
