"""Checks an installed self-contained wheel on a system without GDAL or PROJ.

clean_system_check.py DATA URL [HTTPS_URL CA_FILE S3_ENDPOINT]: DATA holds a
GeoTIFF, src.tif; URL is where an HTTP server serves DATA, HTTPS_URL where a
server with a certificate of the private CA in CA_FILE does; S3_ENDPOINT
(host:port) is a moto_server. Packs src.tif with the wheel's `vorn` command,
then indexes, reads, reads a stack, reads over HTTP, over HTTPS trusting the
CA named by SSL_CERT_FILE with rasterio imported first, from /vsis3/,
georeferences, opens the file in xarray, and reads with rasterio's own GDAL in
the same process, comparing every array with what rasterio reads from
src.tif. Prints one line per check and ends with "N passed, N failed".
"""

import os
import subprocess
import sys
import traceback
import urllib.request

import numpy as np

data, url = sys.argv[1], sys.argv[2]
https_url, ca_file, s3_endpoint = (sys.argv[3:6] + [None] * 3)[:3]
src = os.path.join(data, "src.tif")
packed = os.path.join(data, "packed.tif")
results = []


def check(name):
    def run(fn):
        try:
            detail = fn()
            results.append(True)
            print(f"ok   {name}" + (f": {detail}" if detail else ""), flush=True)
        except Exception:
            results.append(False)
            print(f"FAIL {name}", flush=True)
            traceback.print_exc()
        return fn
    return run


def expected():
    # rasterio's wheel reads the source with its own GDAL: the reference.
    import rasterio
    with rasterio.open(src) as ds:
        return ds.read(), ds.crs.to_epsg(), ds.transform


@check("pack a GeoTIFF with the wheel's vorn command")
def _():
    subprocess.run(["vorn", "pack", src, packed, "--tile-size", "256"], check=True)
    out = subprocess.run(["vorn", "--version"], check=True, capture_output=True, text=True)
    return out.stdout.strip()


import vorn  # noqa: E402

# rasterio's GDAL loads here, before libvorn (loaded by the first call below).
array, epsg, transform = expected()


@check("index and read")
def _():
    spec = vorn.index(packed)
    np.testing.assert_array_equal(vorn.read(packed, spec, threads=2), array)
    return f"{spec.band_count} bands, {spec.height}x{spec.width}, {array.dtype}"


@check("read_stack")
def _():
    spec = vorn.index(packed)
    h, w = array.shape[1:]
    window = (h // 4, h // 2, w // 4, w // 2)
    got = vorn.read_stack([packed, packed], [spec, spec], window, threads=2)
    part = array[:, h // 4:h // 4 + h // 2, w // 4:w // 4 + w // 2]
    np.testing.assert_array_equal(got, np.stack([part, part]))


@check("read over HTTP (/vsicurl/)")
def _():
    remote = f"/vsicurl/{url}/packed.tif"
    spec = vorn.index(remote)
    np.testing.assert_array_equal(vorn.read(remote, spec, threads=2), array)


def read_in_fresh_process(path, env, first="import rasterio"):
    """Reads path with vorn in a new interpreter after `first`; returns
    (equal to the reference, what went wrong)."""
    code = f"""
{first}
import numpy as np, vorn
try:
    a = vorn.read({path!r}, vorn.index({path!r}), threads=2)
except Exception as e:
    print("ERROR", e)
else:
    b = vorn.read({packed!r}, vorn.index({packed!r}))
    print("EQUAL" if np.array_equal(a, b) else "DIFFERENT")
"""
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, **env},
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out
    return out.stdout.strip()


if https_url:
    @check("HTTPS with a private CA named by SSL_CERT_FILE, rasterio imported first")
    def _():
        remote = f"/vsicurl/{https_url}/packed.tif"
        first = "import rasterio, os; print('GDAL_CURL_CA_BUNDLE after rasterio:', os.environ.get('GDAL_CURL_CA_BUNDLE'))"
        got = read_in_fresh_process(remote, {"SSL_CERT_FILE": ca_file}, first)
        assert got.endswith("EQUAL") and "DIFFERENT" not in got, got
        # Without it, the system's store, which lacks the CA: a TLS failure.
        env = {k: v for k, v in os.environ.items() if k != "SSL_CERT_FILE"}
        code = f"import vorn\ntry:\n    vorn.index({remote!r})\nexcept Exception as e:\n    print(e)\nelse:\n    print('OPENED')"
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                             timeout=300)
        assert "OPENED" not in out.stdout, out
        assert "CA certificates:" in out.stdout, out  # names the bundle it tried
        return f"{got.splitlines()[0]}; without SSL_CERT_FILE: {out.stdout.strip()}"

if s3_endpoint:
    @check("/vsis3/ from moto_server")
    def _():
        # A bucket of this run's own: the server outlives one system's checks.
        base = f"http://{s3_endpoint}/vorn-check-{os.getpid()}"
        urllib.request.urlopen(urllib.request.Request(base, method="PUT"), timeout=60).read()
        with open(packed, "rb") as f:
            # Not urllib's default form type, which moto's server would parse as a form.
            put = urllib.request.Request(f"{base}/packed.tif", data=f.read(), method="PUT",
                                         headers={"Content-Type": "application/octet-stream"})
        urllib.request.urlopen(put, timeout=60).read()
        env = {"AWS_S3_ENDPOINT": s3_endpoint, "AWS_HTTPS": "NO", "AWS_VIRTUAL_HOSTING": "FALSE",
               "AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
               "AWS_REGION": "us-east-1"}
        got = read_in_fresh_process(f"/vsis3/vorn-check-{os.getpid()}/packed.tif", env, first="")
        assert got == "EQUAL", got


@check("georeference (the bundled PROJ and its database)")
def _():
    geo = vorn.georeference(packed)
    assert f'ID["EPSG",{epsg}]' in geo["crs_wkt"], geo["crs_wkt"]
    assert geo["geotransform"] == tuple(transform.to_gdal()), geo["geotransform"]
    keys = vorn.geokeys("EPSG:26711")
    assert len(keys[0]) > 0, keys
    return f"EPSG:{epsg}, geokeys of EPSG:26711: {len(keys[0])} shorts"


@check("xarray engine")
def _():
    import xarray as xr
    ds = xr.open_dataset(packed, engine="vorn")
    var = next(iter(ds.data_vars.values()))
    np.testing.assert_array_equal(var.values, array)


@check("rasterio's GDAL beside the wheel's")
def _():
    import rasterio
    with rasterio.open(src) as ds:
        np.testing.assert_array_equal(ds.read(1), array[0])
        assert ds.transform == transform
    np.testing.assert_array_equal(vorn.read(packed, vorn.index(packed)), array)
    return f"rasterio {rasterio.__version__} (GDAL {rasterio.__gdal_version__})"


@check("libvorn first, then rasterio's GDAL, in a fresh process")
def _():
    code = f"""
import numpy as np, vorn
a = vorn.read({packed!r}, vorn.index({packed!r}))
import rasterio
with rasterio.open({src!r}) as ds:
    np.testing.assert_array_equal(ds.read(), a)
print(vorn.georeference({packed!r})["geotransform"] == ds.transform.to_gdal())
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "True", out


failed = results.count(False)
print(f"{len(results) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
