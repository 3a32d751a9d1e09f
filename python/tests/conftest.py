import pathlib
import sys

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent.parent


def pytest_addoption(parser):
    parser.addoption("--installed", action="store_true",
                     help="test the installed tarvik package instead of this checkout's")
    parser.addoption("--dask", action="store_true",
                     help="also run the tests that start a Dask LocalCluster (test_dask.py)")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--dask"):
        return
    skip = pytest.mark.skip(reason="starts a Dask cluster: run with --dask")
    for item in items:
        if item.get_closest_marker("dask") is not None:
            item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "dask: starts a Dask LocalCluster (run with --dask)")
    if not config.getoption("--installed"):
        sys.path.insert(0, str(CHECKOUT / "python"))


@pytest.fixture
def installed(request):
    return request.config.getoption("--installed")
