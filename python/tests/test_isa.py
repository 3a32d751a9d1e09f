"""TARVIK_ISA: the table the graph library counts with, chosen for a process,
and a clear error where the request cannot be met."""
import os
import pathlib
import subprocess
import sys
import textwrap

import tarvik


def run_python(script, **env):
    package_root = str(pathlib.Path(tarvik.__file__).resolve().parent.parent)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), package_root],
                          capture_output=True, text=True, env={**os.environ, **env})


CHECK = """
    import sys
    sys.path[:0] = sys.argv[1:]
    import numpy as np, tarvik
    from tarvik import _native
    print(_native.graph_library().tarvik_graph_isa().decode())
    assert tarvik.similarity(np.ones((3, 3)))[0, 1] == (6 / 7) * (6 / 7)   # k = 3, both denominators 7
"""


def test_the_scalar_table_is_taken_when_asked_for():
    done = run_python(CHECK, TARVIK_ISA="scalar")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["scalar"]


def test_a_table_that_cannot_be_used_is_a_clear_error():
    done = run_python(CHECK, TARVIK_ISA="no_such_table")
    assert done.returncode != 0
    assert "RuntimeError: TARVIK_ISA=no_such_table" in done.stderr
    assert "it counts with" in done.stderr
