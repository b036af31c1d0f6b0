import numpy as np
import pytest

import vorn
from conftest import pattern


@pytest.fixture
def stack(pack):
    images = [pack(pattern((2, 30, 40), "u2", seed=k)) for k in range(4)]
    return [p for p, _ in images], [vorn.index(p) for p, _ in images], [a for _, a in images]


def test_stack_reads_n_b_y_x(stack):
    paths, specs, arrays = stack
    got = vorn.read_stack(paths, specs, window=(3, 20, 5, 30), threads=2)
    assert got.shape == (4, 2, 20, 30)
    np.testing.assert_array_equal(got, np.stack(arrays)[:, :, 3:23, 5:35])


def test_selection_reorders_and_repeats_into_a_reused_array(stack):
    paths, specs, arrays = stack
    out = np.empty((3, 1, 10, 10), dtype="<u2")
    got = vorn.read_stack(paths, specs, (0, 10, 0, 10), bands=[2], select=[4, 1, 4], out=out)
    assert got is out
    for k, image in enumerate([4, 1, 4]):
        np.testing.assert_array_equal(out[k, 0], arrays[image - 1][1, :10, :10])


def test_stack_layout_y_x_b_n(stack):
    paths, specs, arrays = stack
    got = vorn.read_stack(paths[:2], specs[:2], (0, 30, 0, 40), layout="y x b n")
    np.testing.assert_array_equal(got, np.stack(arrays[:2]).transpose(2, 3, 1, 0))


def test_stack_errors(stack, pack):
    paths, specs, _ = stack
    with pytest.raises(vorn.VornError) as e:
        vorn.read_stack(paths, specs, (0, 10, 0, 10), select=[5])
    assert e.value.message == "n=5 out of range [1, 4]"
    other, _ = pack(pattern((2, 30, 40), "f4"))
    with pytest.raises(vorn.VornError) as e:
        vorn.read_stack([paths[0], other], [specs[0], vorn.index(other)], (0, 10, 0, 10))
    assert e.value.message == "image 2: dtype mismatch"
    with pytest.raises(ValueError):
        vorn.read_stack(paths, specs[:2], (0, 10, 0, 10))


def test_compile_layout_and_versions():
    layout = vorn.compile_layout("(b y) x", 1, 3, 256, 512)
    assert layout.shape == (768, 512)
    assert layout.strides == (0, 131072, 512, 1)
    assert layout.natural_order
    with pytest.raises(vorn.VornError) as e:
        vorn.compile_layout("b b y x", 1, 3, 4, 5)
    assert e.value.message == "axis 'b' used more than once"
    assert vorn.library_version == "0.8.3"
    assert vorn.api_version == 1
    assert vorn.openzl_format_version == 24


def test_geokeys():
    keys = vorn.geokeys("EPSG:4326")
    assert keys.key_directory.dtype == np.uint16 and len(keys.key_directory) >= 4
    point = vorn.geokeys("EPSG:4326", pixel_is_point=True)
    assert not np.array_equal(keys.key_directory, point.key_directory)
    with pytest.raises(vorn.VornError) as e:
        vorn.geokeys("not a crs at all")
    assert e.value.message == "unrecognised CRS: not a crs at all"
