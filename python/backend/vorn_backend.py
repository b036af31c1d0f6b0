"""The package's build backend: scikit-build-core's, without source distributions.

libvorn is built by the project's CMake from the repository root, one folder
up from python/; an sdist of python/ alone would not carry it and could never
build, so making one fails at once with the reason instead.
"""

from scikit_build_core.build import (  # noqa: F401  (the hooks pip calls)
    build_editable,
    build_wheel,
    get_requires_for_build_editable,
    get_requires_for_build_wheel,
    prepare_metadata_for_build_editable,
    prepare_metadata_for_build_wheel,
)

SDIST_REFUSED = (
    "vorn has no source distribution of python/ alone: its library is built by the "
    "CMake project one folder up. Build from a checkout of the whole repository "
    "instead: pip install ./python, or pip wheel ./python for a wheel."
)


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_sdist(sdist_directory, config_settings=None):
    raise RuntimeError(SDIST_REFUSED)
