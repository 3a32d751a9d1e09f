"""Builds libtarvik.so and libtarvik_graph.so with CMake and ships a copy of
each inside the Python package.

    pip install .                  (offline, in a venv made with
    pip wheel --no-deps .           --system-site-packages: add
                                    --no-build-isolation)

The module itself is plain Python (ctypes); the wheel is still tagged for
this platform, since it carries the native libraries (`auditwheel repair`
makes it a manylinux wheel). The version is the header's
TARVIK_VERSION_STRING.
"""

import os
import pathlib
import re
import shutil
import subprocess

from setuptools import Command, Distribution, setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building without wheel: no wheel command to adjust
    bdist_wheel = None

ROOT = pathlib.Path(__file__).resolve().parent


def header_version():
    header = (ROOT / "include" / "tarvik.h").read_text(encoding="utf-8")
    return re.search(r'^#define TARVIK_VERSION_STRING "([^"]+)"', header, re.MULTILINE).group(1)


def check_build_tools(cmake):
    """Stops the build with one line when CMake or a C++ compiler is
    missing, instead of an OSError deep in pip's log."""
    missing = []
    if shutil.which(cmake) is None:
        missing.append(f"CMake 3.25 or newer ({cmake!r} is not on PATH)")
    compiler = os.environ.get("CXX", "").split()
    if compiler:
        if shutil.which(compiler[0]) is None:
            missing.append(f"the C++ compiler that CXX names ({compiler[0]!r} is not on PATH)")
    elif not any(shutil.which(name) for name in ("c++", "g++", "clang++")):
        missing.append("a C++20 compiler (none of c++, g++ or clang++ is on PATH)")
    if missing:
        raise SystemExit("error: building tarvik needs " + " and ".join(missing)
                         + "; on Debian: apt-get install cmake make g++")


class build_native(Command):
    """Configures and builds the shared library alone, in build_temp."""

    description = "build libtarvik.so and libtarvik_graph.so with CMake"
    user_options = []

    def initialize_options(self):
        self.build_temp = None
        self.libraries = None

    def finalize_options(self):
        self.set_undefined_options("build", ("build_temp", "build_temp"))

    def run(self):
        tree = pathlib.Path(self.build_temp).resolve() / "cmake"
        cmake = os.environ.get("CMAKE", "cmake")
        check_build_tools(cmake)
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                        "-DTARVIK_BUILD_TESTS=OFF", "-DTARVIK_BUILD_EXAMPLES=OFF",
                        "-DTARVIK_INSTALL=OFF"], check=True)
        build = [cmake, "--build", str(tree), "--target", "tarvik", "tarvik_graph"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["--parallel", str(os.cpu_count() or 2)]
        subprocess.run(build, check=True)
        # Package name: the SONAME file it is copied from.
        self.libraries = {"libtarvik.so": tree / "src" / "libtarvik.so.0",
                          "libtarvik_graph.so": tree / "src" / "libtarvik_graph.so.0"}


class build_py_with_library(build_py):
    """The package's Python files, its version and its own copies of the
    libraries."""

    def run(self):
        super().run()
        self.run_command("build_native")
        package = pathlib.Path(self.build_lib) / "tarvik"
        package.mkdir(parents=True, exist_ok=True)
        for name, library in self.get_finalized_command("build_native").libraries.items():
            shutil.copyfile(library, package / name)  # follows the SONAME link
        (package / "_version.py").write_text(f'version = "{header_version()}"\n', encoding="utf-8")


class native_distribution(Distribution):
    """Installed as platform code (platlib), since it carries a native library."""

    def has_ext_modules(self):
        return True


commands = {"build_native": build_native, "build_py": build_py_with_library}

if bdist_wheel is not None:

    class platform_wheel(bdist_wheel):
        """Any Python 3, no Python ABI, but this platform's native library."""

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = platform_wheel

setup(
    version=header_version(),
    packages=["tarvik"],
    package_dir={"": "python"},
    package_data={"tarvik": ["py.typed"]},
    cmdclass=commands,
    distclass=native_distribution,
    zip_safe=False,
)
