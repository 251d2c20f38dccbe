"""Fixtures: the programs of the build (GRIDSPLINE_BIN, default build/bin) and sample folders
made by make_sample, on which the programs are run to give the bytes the package must match."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("GRIDSPLINE_BIN", ROOT / "build" / "bin")).resolve()


def program(name):
    path = BIN / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first (make build)")
    return str(path)


def run(name, *args, cwd, check=True):
    return subprocess.run([program(name), *map(str, args)], cwd=cwd, capture_output=True,
                          check=check)


@pytest.fixture(scope="session")
def samples(tmp_path_factory):
    """A folder per grid field, each with QUARVEL.dat and make_sample's 2,000 queries."""
    made = {}

    def make(field, observations=0):
        key = (field, observations)
        if key not in made:
            d = tmp_path_factory.mktemp(f"{field}-{observations}")
            run("make_sample", d, 2000, 977, field, observations, cwd=d)
            made[key] = d
        return made[key]

    return make


@pytest.fixture(scope="session")
def smooth_model(samples):
    import gridspline

    return gridspline.Model.load(samples("smooth") / "QUARVEL.dat")


def random_queries(rng, n):
    """Points over the window and a margin around it, with the window's edges, the strip beyond
    the last knot and the last row and column among them."""
    import gridspline

    g = gridspline.Geometry.legacy()
    lat_lo, lat_hi, lon_lo, lon_hi = g.window()
    lat = rng.uniform(lat_lo - 0.3, lat_hi + 0.3, n)
    lon = rng.uniform(lon_lo - 0.3, lon_hi + 0.3, n)
    last_lat = g.lat_nodes()[-1]
    last_lon = g.lon_nodes()[-1]
    edges_lat = [lat_lo, lat_hi, last_lat, 47.975, 37.0, 36.99999999, 45.5, 40.0]
    edges_lon = [lon_lo, lon_hi, last_lon, 18.975, 18.9750003, 5.99999999, 10.25, 18.97500037]
    k = len(edges_lat) * len(edges_lon)
    lat[:k] = np.repeat(edges_lat, len(edges_lon))
    lon[:k] = np.tile(edges_lon, len(edges_lat))
    # Points that fall exactly on nodes.
    i = rng.integers(0, g.nx, 100)
    j = rng.integers(0, g.ny, 100)
    lat[k:k + 100] = g.lat_nodes()[j]
    lon[k:k + 100] = g.lon_nodes()[i]
    return lat, lon


def write_queries(path, lat, lon):
    """An Input.dat whose text reads back as exactly these doubles."""
    with open(path, "w") as f:
        for a, b in zip(lat.tolist(), lon.tolist()):
            f.write(f"{a!r} {b!r}\n")
