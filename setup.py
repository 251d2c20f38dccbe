"""Builds gridspline's compiled module with the project's CMake build, for the interpreter that
runs this script, and packages it with the pure-Python sources of python/gridspline.

    /usr/bin/python3 -m pip install --no-build-isolation .

The metadata is in pyproject.toml; this file only adds the CMake step."""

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


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", "-DGRID_PYTHON=ON",
                        f"-DPython3_EXECUTABLE={sys.executable}"],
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
