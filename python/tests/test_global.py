"""Global grids and geographic longitudes in the 2-D model: the same bits as grideval, either
longitude convention, a repeated last column, pickling."""

import pickle

import numpy as np
import pytest

import gridspline
from conftest import run

NX, NY = 72, 9


def field(lat, lon):
    r = np.radians(np.mod(lon, 360.0))
    return 2000.0 + 300.0 * np.sin(r) * np.cos(np.radians(lat)) + 50.0 * np.cos(3 * r) + lat


def global_grid(lon0, nx=NX):
    g = gridspline.Geometry(nx, NY, 30.0, lon0, 2.5, lon_step=5.0)
    lat = g.lat_nodes()[:, None]
    lon = g.lon_nodes()[None, :]
    # The same number at the same point of the circle, whichever turn the grid counts in.
    return g, field(lat, np.where(lon < 0, lon + 360.0, lon))


def queries(n=500):
    rng = np.random.default_rng(7)
    lat = rng.uniform(30.0, 50.0, n)
    lon = rng.uniform(-720.0, 720.0, n)
    lat[:6] = 40.2
    lon[:6] = [-180.0, 180.0, 0.0, 359.99, 360.0, -0.01]
    return lat, lon


def test_a_global_model_answers_every_longitude_with_grideval_s_bits(tmp_path):
    g, values = global_grid(0.0)
    model = gridspline.Model(values, g, kx=3, ky=3)
    assert model.periodic
    lat, lon = queries()
    with open(tmp_path / "grid.txt", "w") as f:
        for v in values.reshape(-1):
            f.write(f"{v!r}\n")
    with open(tmp_path / "q.txt", "w") as f:
        for la, lo in zip(lat, lon):
            f.write(f"{la!r} {lo!r}\n")
    common = ["--grid", "grid.txt", "--nodes", NX, NY, "--origin", 30, 0, "--step", 2.5, 5,
              "--input", "q.txt"]
    full = run("grideval", *common, "--output", "-", "--format", "full", cwd=tmp_path)
    assert full.stderr == b""
    cli = np.array([float(line.split()[2]) for line in full.stdout.decode().splitlines()])
    got = model(lat, lon)
    assert not np.isnan(got).any()
    assert got.tobytes() == cli.tobytes()
    fixed = run("grideval", *common, "--output", "Output.dat", cwd=tmp_path)
    assert fixed.returncode == 0
    assert model.records(lat, lon) == (tmp_path / "Output.dat").read_bytes()
    gridspline.evaluate_file(model, tmp_path / "q.txt", tmp_path / "py.dat")
    assert (tmp_path / "py.dat").read_bytes() == (tmp_path / "Output.dat").read_bytes()


def test_both_conventions_and_a_repeated_column_give_the_same_bits():
    lat, lon = queries()
    g_east, v_east = global_grid(0.0)
    g_west, v_west = global_grid(-180.0)
    east = gridspline.Model(v_east, g_east, kx=4, ky=3)
    west = gridspline.Model(v_west, g_west, kx=4, ky=3)
    g, repeated = global_grid(0.0, NX + 1)
    closed = gridspline.Model(repeated, g, kx=4, ky=3)
    assert closed.geometry.nx == NX and closed.values.shape == (NY, NX)
    assert west.periodic and closed.periodic
    want = east(lat, lon).tobytes()
    assert west(lat, lon).tobytes() == want
    assert closed(lat, lon).tobytes() == want
    # A last column that differs from the first is kept: the grid is not periodic.
    repeated[:, -1] += 0.5
    apart = gridspline.Model(repeated, g, kx=4, ky=3)
    assert not apart.periodic and apart.geometry.nx == NX + 1
    assert not np.isnan(apart(lat, lon)).any()


def test_a_regional_grid_wraps_longitudes_but_stays_regional():
    g = gridspline.Geometry(40, 30, 10.0, -20.0, 0.25)
    values = np.add.outer(np.arange(30.0), np.sin(np.arange(40.0)))
    model = gridspline.Model(values, g)
    assert not model.periodic
    lat = np.array([12.0, 12.0, 12.0, 12.0])
    lon = np.array([-15.3, 344.7, -375.3, -10.0])
    v = model(lat, lon)
    # The same point a turn or two away (the wrapped longitude rounds to a neighbour of -15.3).
    assert v[1] == pytest.approx(v[0], rel=1e-13) and v[2] == pytest.approx(v[0], rel=1e-13)
    assert np.isnan(v[3])  # east of the grid's last column, -10.25


def test_pickling_keeps_a_global_model_periodic():
    g, values = global_grid(-180.0)
    values[3, 10] = np.nan
    model = gridspline.Model(values, g, kx=5, ky=3, holes="mask")
    back = pickle.loads(pickle.dumps(model))
    assert back.periodic
    lat, lon = queries()
    assert back(lat, lon).tobytes() == model(lat, lon).tobytes()
    # Knots of another layout are refused.
    impl = model._impl
    x = impl.x_knots.copy()
    x[3] += 1e-9
    with pytest.raises(ValueError):
        gridspline._restore(impl.geometry, 5, 3, x, impl.y_knots, impl.coefficients, None)


def test_holes_of_a_global_grid_reach_across_the_seam():
    g, values = global_grid(0.0)
    values[4, 0] = np.nan  # 0 E
    model = gridspline.Model(values, g, kx=3, ky=3, holes="mask")
    lat = g.lat_nodes()[4]
    v = model(np.full(4, lat), np.array([359.0, -1.0, 3.0, 180.0]))
    assert np.isnan(v[:3]).all() and not np.isnan(v[3])


def test_from_axes_longitude_wraps_and_is_periodic_like_the_2d_model():
    g, values = global_grid(0.0)
    lat, lon = queries()
    model = gridspline.Model(values, g, kx=4, ky=3)
    axes = gridspline.Model.from_axes((g.lat_nodes(), g.lon_nodes()), values, orders=(3, 4),
                                      latitude=0, longitude=1)
    assert axes.periods == (0.0, 360.0) and axes.longitude == 1
    assert axes(lat, lon).tobytes() == model(lat, lon).tobytes()
    # A last node on 360 repeating the first is dropped; pickling keeps the periodic axis.
    g73, v73 = global_grid(0.0, NX + 1)
    closed = gridspline.Model.from_axes((g73.lat_nodes(), g73.lon_nodes()), v73,
                                        orders=(3, 4), latitude=0, longitude=1)
    assert closed.shape == (NY, NX)
    assert closed(lat, lon).tobytes() == model(lat, lon).tobytes()
    back = pickle.loads(pickle.dumps(closed))
    assert back.periods == (0.0, 360.0)
    assert back(lat, lon).tobytes() == model(lat, lon).tobytes()


def test_from_axes_three_dimensions_with_a_global_longitude_in_the_middle():
    lat = np.linspace(-60.0, 60.0, 13)
    lon = np.arange(-180.0, 180.0, 10.0)
    depth = np.array([0.0, 10.0, 30.0, 70.0, 150.0])
    v = field(lat[:, None, None], lon[None, :, None]) * (1.0 + 0.001 * depth)
    m = gridspline.Model.from_axes((lat, lon, depth), v, orders=(3, 5, 3), latitude=0,
                                   longitude=1)
    assert m.periods == (0.0, 360.0, 0.0)
    assert np.allclose(m(lat[:, None, None], lon[None, :, None], depth), v, rtol=0, atol=1e-9)
    # Round the seam: continuous, and the same point in either convention.
    assert m(12.0, -180.0, 20.0) == pytest.approx(m(12.0, 180.0, 20.0), abs=1e-9)
    assert m(12.0, 190.0, 20.0) == m(12.0, -170.0, 20.0)
    g = m.gradient(12.0, 179.999999, 20.0)
    h = m.gradient(12.0, -179.999999, 20.0)
    assert g[1] == pytest.approx(h[1], rel=1e-5)
    # A regional longitude axis wraps but is not periodic.
    r = gridspline.Model.from_axes((lat, lon[:10], depth), v[:, :10], longitude=1)
    assert r.periods == (0.0, 0.0, 0.0)
    assert r(0.0, -150.0, 5.0) == r(0.0, 210.0, 5.0)
    assert np.isnan(r(0.0, 0.0, 5.0))


@pytest.mark.parametrize("kwargs, message", [
    (dict(latitude=0, axes_lat=np.linspace(-95.0, 60.0, 13)), "outside -90..90"),
    (dict(latitude=0, longitude=0), "both latitude and longitude"),
    (dict(longitude=3), "names no axis"),
    (dict(orders=(3, 11, 3), longitude=1), "order 11"),
    (dict(longitude=1, axes_lon=np.where(np.arange(36) == 4, np.inf, np.arange(36) * 10.0)),
     "not finite"),
])
def test_from_axes_refuses_what_the_command_line_refuses(kwargs, message):
    lat = kwargs.pop("axes_lat", np.linspace(-60.0, 60.0, 13))
    lon = kwargs.pop("axes_lon", np.arange(36) * 10.0)
    v = np.ones((13, 36, 4))
    with pytest.raises(ValueError, match=message):
        gridspline.Model.from_axes((lat, lon, np.arange(4.0)), v, **kwargs)
