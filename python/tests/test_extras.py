"""An optional module whose dependency is missing names the pip extra that
installs it, in a fresh interpreter with that dependency blocked."""

import subprocess
import sys

import pytest

from conftest import CHECKOUT


@pytest.mark.parametrize("module, blocked, extra", [
    ("tarvik.dask", "dask", "dask"),
    ("tarvik.dask", "distributed", "dask"),
])
def test_a_missing_dependency_names_its_extra(installed, module, blocked, extra):
    program = (f"import sys\nsys.modules[{blocked!r}] = None\n"
               + ("" if installed else f"sys.path.insert(0, {str(CHECKOUT / 'python')!r})\n")
               + f"import {module}\n")
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert result.returncode != 0
    assert f"ImportError: {module} needs {blocked}, which is not installed" in result.stderr
    assert f"pip install 'tarvik[{extra}]' installs it" in result.stderr
