"""The README's install recipe for Debian 12, run as written in a scratch virtual environment
(pip without the network), and the wheel pip builds: each must give an importable gridspline
that evaluates. The compiled part comes from this build's CMake folder (GRIDSPLINE_CMAKE_BUILD),
so nothing is compiled again."""

import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

from conftest import BIN, ROOT

BUILD = BIN.parent


def recipe_env():
    # Neither the build tree nor pip's settings of this machine (an index, a folder of wheels,
    # a cache) take part: pip sees the source tree and the system's packages only.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k != "PYTHONPATH"}
    env.update(GRIDSPLINE_CMAKE_BUILD=str(BUILD), PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1",
               PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    return env


def run(args, cwd, env):
    r = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True, text=True)
    assert r.returncode == 0, f"{' '.join(map(str, args))}:\n{r.stdout}\n{r.stderr}"
    return r


CHECK = """
import gridspline, numpy as np
print(gridspline.__file__)
g = gridspline.Geometry(nx=6, ny=5, lat0=40.0, lon0=8.0, step=0.5)
lat, lon = np.meshgrid(np.arange(5) * 0.5 + 40.0, np.arange(6) * 0.5 + 8.0, indexing="ij")
m = gridspline.Model(lat * 100.0 + lon, g, kx=3, ky=3)
print(repr(float(m(41.25, 9.75))))
"""


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.skip(f"skipped: {BUILD} is not a CMake build folder")
    d = tmp_path_factory.mktemp("install") / "venv"
    # The interpreter running the tests is the one the build's module is for.
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(d)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("skipped: python3 -m venv cannot make an environment here (Debian package "
                    f"python3-venv): {made.stderr.strip()}")
    return d


def test_venv_recipe_installs_an_importable_package(venv, tmp_path):
    env = recipe_env()
    run([venv / "bin" / "pip", "install", "--no-build-isolation", ROOT], tmp_path, env)
    out = run([venv / "bin" / "python", "-c", CHECK], tmp_path, env).stdout.split()
    assert pathlib.Path(out[0]).resolve().is_relative_to(venv.resolve()), out[0]
    assert float(out[1]) == pytest.approx(4125.0 + 9.75, abs=1e-9)


def test_pip_wheel_holds_module_and_sources(venv, tmp_path):
    env = recipe_env()
    run([venv / "bin" / "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", tmp_path,
         ROOT], tmp_path, env)
    wheels = list(tmp_path.glob("gridspline-1.0.0-*.whl"))
    assert len(wheels) == 1, list(tmp_path.iterdir())
    names = zipfile.ZipFile(wheels[0]).namelist()
    sources = sorted(p.name for p in (ROOT / "python" / "gridspline").glob("*.py"))
    for name in sources:
        assert f"gridspline/{name}" in names
    assert any(n.startswith("gridspline/_core.") and n.endswith(".so") for n in names), names
