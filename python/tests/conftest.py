import pathlib
import sys

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent.parent


def pytest_addoption(parser):
    parser.addoption("--installed", action="store_true",
                     help="test the installed tarvik package instead of this checkout's")


def pytest_configure(config):
    if not config.getoption("--installed"):
        sys.path.insert(0, str(CHECKOUT / "python"))


@pytest.fixture
def installed(request):
    return request.config.getoption("--installed")
