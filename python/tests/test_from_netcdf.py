"""Model.from_netcdf reads a grid with grideval's own reader: the same model, whose values are
the bits of grideval's full records, and the same refusals, as ValueError."""

import shutil
import subprocess

import numpy as np
import pytest

import gridspline
from conftest import run

pytestmark = pytest.mark.skipif(shutil.which("ncgen") is None, reason="ncgen is missing")


def _cdl(axes, values, var="v", extra=""):
    """CDL text of `var` on `axes` ((name, units, coordinates), in dimension order)."""
    lines = ["netcdf g {", "dimensions:"]
    lines += [f" {name} = {len(c)} ;" for name, _, c in axes]
    lines.append("variables:")
    for name, units, _ in axes:
        lines += [f" double {name}({name}) ;", f'  {name}:units = "{units}" ;']
    lines.append(f" double {var}({', '.join(a[0] for a in axes)}) ;")
    lines.append(extra)
    lines.append("data:")
    for name, _, c in axes:
        lines.append(f" {name} = {', '.join(repr(float(x)) for x in c)} ;")
    flat = ", ".join("NaN" if np.isnan(x) else repr(float(x)) for x in np.ravel(values))
    lines += [f" {var} = {flat} ;", "}"]
    return "\n".join(lines) + "\n"


def _make(tmp_path, name, text):
    (tmp_path / f"{name}.cdl").write_text(text)
    subprocess.run(["ncgen", "-o", name, f"{name}.cdl"], cwd=tmp_path, check=True)
    return tmp_path / name


def _cube(tmp_path, decreasing_depth=False):
    lat = np.array([40.0, 40.4, 41.0, 41.7, 42.0])
    lon = np.array([8.0, 8.5, 9.0, 9.5])
    depth = np.array([0.0, 4.0, 10.0, 25.0, 60.0])
    if decreasing_depth:
        depth = depth[::-1]
    rng = np.random.default_rng(7)
    values = rng.normal(size=(lat.size, lon.size, depth.size))
    axes = [("lat", "degrees_north", lat), ("lon", "degrees_east", lon), ("depth", "km", depth)]
    return _make(tmp_path, "cube.nc", _cdl(axes, values)), values


def _records(tmp_path, grid, points, *options):
    """grideval's full records at the points (rows of the query's coordinates), as floats."""
    text = "".join(" ".join(repr(float(x)) for x in p) + "\n" for p in points)
    (tmp_path / "q.dat").write_text(text)
    r = run("grideval", "--grid", grid, "--input", "q.dat", "--output", "-", "--format", "full",
            *options, cwd=tmp_path)
    return np.array([[float(f) for f in line.split()] for line in r.stdout.decode().splitlines()])


def _points(n, seed=3):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(40.0, 42.0, n), rng.uniform(8.0, 9.5, n),
                            rng.uniform(0.0, 60.0, n)])


@pytest.mark.parametrize("decreasing", [False, True])
def test_three_dimensional_grid_gives_the_option_runs_bits(tmp_path, decreasing):
    grid, values = _cube(tmp_path, decreasing)
    model = gridspline.Model.from_netcdf(grid)
    assert model.shape == values.shape
    p = _points(200)
    rec = _records(tmp_path, grid, p)
    assert np.array_equal(rec[:, :3], p)
    got = model(p[:, 0], p[:, 1], p[:, 2])
    assert got.tobytes() == rec[:, 3].tobytes()
    # Orders per axis, in the variable's dimension order; the command line gives longitude's
    # first.
    model = gridspline.Model.from_netcdf(grid, orders=(4, 2, 3))
    rec = _records(tmp_path, grid, p, "--order", "2", "4", "3")
    assert model(p[:, 0], p[:, 1], p[:, 2]).tobytes() == rec[:, 3].tobytes()
    # The gradient is --derivatives' columns.
    rec = _records(tmp_path, grid, p[:20], "--order", "2", "4", "3", "--derivatives")
    assert model.gradient(p[:20, 0], p[:20, 1], p[:20, 2]).tobytes() == rec[:, 4:].tobytes()


def test_two_dimensional_grids_regular_and_irregular(tmp_path):
    lon = np.arange(8.0, 12.01, 0.5)
    for lat in (np.arange(40.0, 43.01, 0.25), np.array([40.0, 40.3, 41.0, 41.2, 42.5, 43.0])):
        values = np.cos(lat)[:, None] * np.sin(lon)[None, :]
        grid = _make(tmp_path, "plane.nc", _cdl([("lat", "degrees_north", lat),
                                                 ("lon", "degrees_east", lon)], values))
        model = gridspline.Model.from_netcdf(grid)
        p = _points(100)[:, :2] * [1.0, 1.0] + [0.5, 1.0]
        rec = _records(tmp_path, grid, p)
        assert model(p[:, 0], p[:, 1]).tobytes() == rec[:, 2].tobytes()


def test_the_axes_and_refusals(tmp_path):
    grid, _ = _cube(tmp_path)
    from gridspline._netcdf import read_grid
    g = read_grid(grid)
    assert g["names"] == ["lat", "lon", "depth"]
    assert (g["latitude"], g["longitude"], g["geographic"]) == (0, 1, True)
    bad = _make(tmp_path, "bad.nc", _cdl([("depth", "km", [0.0, 2.0, 1.0])], [1.0, 2.0, 3.0]))
    r = run("grideval", "--grid", bad, "--format", "full", "--input", "-", "--output", "-",
            cwd=tmp_path, check=False)
    assert r.returncode == 65
    with pytest.raises(ValueError) as e:
        gridspline.Model.from_netcdf(bad)
    assert r.stderr.decode() == f"grideval: {e.value}\n"
    with pytest.raises(ValueError, match="has no variable 'w'"):
        gridspline.Model.from_netcdf(grid, var="w")
    with pytest.raises(ValueError, match='holes must be "refuse" or "mask"'):
        gridspline.Model.from_netcdf(grid, holes="fill")
    assert gridspline.Model.from_netcdf(grid, holes="mask").holes is None
    with pytest.raises(ValueError, match="is not a netCDF file"):
        gridspline.Model.from_netcdf(tmp_path / "cube.nc.cdl")


def test_latitudes_beyond_the_poles_are_refused(tmp_path):
    lat = np.array([80.0, 85.0, 90.0, 95.0])
    lon = np.array([0.0, 1.0, 2.0, 3.0])
    axes = [("lat", "degrees_north", lat), ("lon", "degrees_east", lon)]
    grid = _make(tmp_path, "polar.nc", _cdl(axes, np.ones((4, 4))))
    r = run("grideval", "--grid", grid, "--input", "-", "--output", "-", cwd=tmp_path,
            check=False)
    assert r.returncode == 65
    assert r.stderr.decode() == (f"grideval: {grid}: 'v': the latitudes run from 80 to 95, "
                                 "beyond the poles (-90 to 90)\n")
    with pytest.raises(ValueError, match="beyond the poles|outside -90..90"):
        gridspline.Model.from_netcdf(grid)
