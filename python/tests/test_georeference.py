"""vorn.georeference: a packed file's georeferencing as a dict."""

import math
import pathlib
import subprocess

import pytest

import vorn

from conftest import _cli, pattern

# Real rasters from other projects, beside the clone.
CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"


def _pack_file(source, dst):
    subprocess.run([_cli(), "pack", str(source), str(dst), "--tile-size", "256",
                    "--threads", "2"], check=True, capture_output=True)
    return str(dst)


def test_georeferenced_file_gives_crs_and_geotransform(tmp_path):
    source = CORPUS / "utm.tif"
    if not source.exists():
        pytest.skip("corpus not present")
    info = vorn.georeference(_pack_file(source, tmp_path / "utm.vorn.tif"))
    assert "NAD27 / UTM zone 11N" in info["crs_wkt"]
    assert info["geotransform"] == (440720.0, 60.0, 0.0, 3751320.0, 0.0, -60.0)
    assert info["area_or_point"] == "Area"
    assert info["color_interpretation"] == ["Gray"]
    assert info["gcps"] == [] and info["rpc"] is None and info["warnings"] == []


def test_plain_array_gives_nones(pack):
    path, _ = pack(pattern((2, 20, 30), "float32"))
    info = vorn.georeference(path)
    for key in ("crs_wkt", "geotransform", "area_or_point", "nodata", "gcp_crs_wkt", "rpc"):
        assert info[key] is None, key
    assert info["descriptions"] == ["", ""]
    assert info["scale"] == [None, None] and info["units"] == ["", ""]


def test_missing_and_foreign_files_raise(tmp_path):
    with pytest.raises(vorn.VornError, match="cannot open"):
        vorn.georeference(tmp_path / "none.tif")
    text = tmp_path / "text.tif"
    text.write_bytes(b"II*\x00" + b"\x00" * 60)
    with pytest.raises(vorn.VornError, match="not a little-endian BigTIFF") as e:
        vorn.georeference(text)
    assert e.value.code == vorn.ERR_READ


def test_gis_properties_reach_the_dict(tmp_path):
    # Any little-endian BigTIFF will do: GDAL writes one with every property.
    source = CORPUS / "utm.tif"
    if not source.exists():
        pytest.skip("corpus not present")
    path = tmp_path / "props.tif"
    subprocess.run(["gdal_translate", "-q", "-ot", "Float32", "-a_nodata", "nan",
                    "-a_scale", "0.5", "-a_offset", "-3", "-mo", "SENSOR=demo",
                    "-co", "BIGTIFF=YES", "-co", "TILED=YES", str(source), str(path)],
                   check=True)
    info = vorn.georeference(path)
    assert len(info["nodata"]) == 1 and math.isnan(info["nodata"][0])
    assert info["scale"] == [0.5] and info["offset"] == [-3.0]
    assert info["metadata"]["SENSOR"] == "demo"
    assert info["metadata"]["AREA_OR_POINT"] == "Area"
