"""Builds gridspline's compiled module with the project's CMake build, for the interpreter that
runs this script, and packages it with the pure-Python sources of python/gridspline. On Debian 12,
whose own interpreter refuses installs outside a virtual environment:

    python3 -m venv --system-site-packages VENV      # numpy, setuptools from Debian
    VENV/bin/pip install --no-build-isolation .
    VENV/bin/pip wheel --no-build-isolation --no-deps .   # or a wheel, for other machines

The CMake build goes to a folder of its own below build/pip. GRIDSPLINE_CMAKE_BUILD=DIR builds in
DIR instead, a folder already configured with -DGRID_PYTHON=ON for the same interpreter (build/
after `make python`), so that only what changed is compiled. The metadata is in pyproject.toml;
this file only adds the CMake step."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# setuptools keeps its own build and metadata folders out of the CMake build folder.
os.makedirs(ROOT / "build" / "pip", exist_ok=True)


def cache_entry(build, name):
    """The value of NAME in BUILD's CMakeCache.txt, or None."""
    try:
        text = (build / "CMakeCache.txt").read_text()
    except OSError:
        return None
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key.split(":")[0] == name:
            return value
    return None


def configured_build(path):
    """The folder GRIDSPLINE_CMAKE_BUILD names, checked: its module must be for this interpreter
    (a venv's python is a link to the interpreter it was made from, so links are followed)."""
    build = pathlib.Path(path).resolve()
    if cache_entry(build, "GRID_PYTHON") not in ("ON", "TRUE", "1"):
        sys.exit(f"GRIDSPLINE_CMAKE_BUILD={path}: not a CMake build configured with "
                 "-DGRID_PYTHON=ON (make python makes one in build/)")
    python = cache_entry(build, "Python3_EXECUTABLE")
    if python is None or os.path.realpath(python) != os.path.realpath(sys.executable):
        sys.exit(f"GRIDSPLINE_CMAKE_BUILD={path}: its module is for {python}, "
                 f"not for {sys.executable}")
    return build


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        given = os.environ.get("GRIDSPLINE_CMAKE_BUILD")
        if given:
            build = configured_build(given)
        else:
            build = pathlib.Path(self.build_temp).resolve() / "cmake"
            build.mkdir(parents=True, exist_ok=True)
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build),
                            "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                            "-DGRID_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
                           check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "8")
        subprocess.run(["cmake", "--build", str(build), "--target", "gridspline_core",
                        "-j", jobs], check=True)
        built = build / "python" / "gridspline" / pathlib.Path(self.get_ext_filename(ext.name)).name
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("gridspline._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build/pip"}, "egg_info": {"egg_base": "build/pip"}})
