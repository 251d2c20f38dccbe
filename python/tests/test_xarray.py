"""xarray DataArrays: Model.from_xarray, the coordinate rules it shares with the netCDF reader,
and the da.gridspline accessor (pointwise interp, options, lazy Dask queries)."""

import pickle

import numpy as np
import pytest

import gridspline
from gridspline import _axis_roles

xr = pytest.importorskip("xarray")

LAT = np.linspace(40.0, 44.0, 17)
LON = np.linspace(5.0, 11.0, 25)


def field(lat, lon):
    return 3.0 + np.sin(0.9 * lat)[:, None] * np.cos(0.6 * lon)[None, :] + 0.01 * lat[:, None]


@pytest.fixture
def grid():
    """A latitude x longitude DataArray stored north to south, CF attributes on both."""
    lat = LAT[::-1]
    return xr.DataArray(field(lat, LON), dims=("lat", "lon"), name="vp",
                        coords={"lat": ("lat", lat, {"units": "degrees_north"}),
                                "lon": ("lon", LON, {"units": "degrees_east"})},
                        attrs={"units": "m/s"})


@pytest.fixture
def recorded(monkeypatch):
    """The keyword arguments from_xarray hands to from_axes, call by call (the test's own
    calls, without latitude=, are left out)."""
    calls = []
    original = gridspline.Model.from_axes.__func__

    def spy(cls, axes, values, orders=None, **kwargs):
        if "latitude" in kwargs:
            calls.append(kwargs)
        return original(cls, axes, values, orders, **kwargs)

    monkeypatch.setattr(gridspline.Model, "from_axes", classmethod(spy))
    return calls


def points(n=400, seed=3):
    rng = np.random.default_rng(seed)
    return rng.uniform(40.0, 44.0, n), rng.uniform(5.0, 11.0, n)


def test_either_dimension_order_and_a_decreasing_latitude(grid, recorded):
    """The DataArray's model is from_axes's on the sorted arrays, bit for bit, in da.dims
    order; the other dimension order gives the transposed model, the same spline to rounding
    (its lines are solved in the other order)."""
    lat, lon = points()
    sorted_model = gridspline.Model.from_axes((LAT, LON), field(LAT, LON))
    m = gridspline.Model.from_xarray(grid)
    assert m.shape == (17, 25)
    assert m(lat, lon).tobytes() == sorted_model(lat, lon).tobytes()
    assert m.coefficients.tobytes() == sorted_model.coefficients.tobytes()

    flipped = grid.transpose("lon", "lat")
    t = gridspline.Model.from_xarray(flipped, orders=(4, 3))
    assert t.shape == (25, 17) and t.orders == (4, 3)
    sorted_t = gridspline.Model.from_axes((LON, LAT), field(LAT, LON).T, (4, 3))
    assert t(lon, lat).tobytes() == sorted_t(lon, lat).tobytes()
    np.testing.assert_allclose(t(lon, lat), gridspline.Model.from_axes(
        (LAT, LON), field(LAT, LON), (3, 4))(lat, lon), rtol=1e-12)
    # The geographic axes go to from_axes by their index in da.dims.
    assert [(c["latitude"], c["longitude"]) for c in recorded] == [(0, 1), (1, 0)]


def test_three_dimensions_with_an_irregular_depth(recorded):
    depth = np.array([0.0, 2.0, 5.0, 10.0, 20.0, 35.0, 60.0, 100.0])
    rng = np.random.default_rng(5)
    v = rng.normal(size=(8, 9, 11))
    lat = np.linspace(40.0, 44.0, 9)
    lon = np.linspace(5.0, 11.0, 11)
    # Depth first and given downwards from 100 m; latitude and longitude known by name only.
    da = xr.DataArray(v[::-1], dims=("depth", "latitude", "longitude"),
                      coords={"depth": ("depth", depth[::-1], {"units": "m", "positive": "down"}),
                              "latitude": lat, "longitude": lon})
    m = gridspline.Model.from_xarray(da, orders=(4, 3, 3))
    want = gridspline.Model.from_axes((depth, lat, lon), v, (4, 3, 3))
    q = (rng.uniform(0, 100, 300), rng.uniform(40, 44, 300), rng.uniform(5, 11, 300))
    assert m(*q).tobytes() == want(*q).tobytes()
    assert m(*q, nu=(1, 0, 0)).tobytes() == want(*q, nu=(1, 0, 0)).tobytes()
    assert (recorded[0]["latitude"], recorded[0]["longitude"]) == (1, 2)
    # The accessor gives the same values, along the queries' dimension.
    got = da.gridspline.interp(depth=xr.DataArray(q[0], dims="p"),
                               latitude=xr.DataArray(q[1], dims="p"),
                               longitude=xr.DataArray(q[2], dims="p"), orders=(4, 3, 3))
    assert got.dims == ("p",) and got.values.tobytes() == want(*q).tobytes()


# (dimension name, coordinate attributes, role, geographic)
ROLE_CASES = [
    ("lat", {}, "latitude", True),
    ("LATITUDE", {}, "latitude", True),
    ("y", {}, "latitude", False),
    ("northing", {"axis": "Y", "units": "m"}, "latitude", False),
    ("phi", {"units": "degrees_north"}, "latitude", True),
    ("phi", {"units": "degreeN"}, "latitude", True),
    ("phi", {"standard_name": "latitude"}, "latitude", True),
    ("phi", {"standard_name": "latitude", "units": "radians"}, "latitude", False),
    ("lat", {"units": "degrees"}, "latitude", True),
    ("lon", {}, "longitude", True),
    ("Longitude", {"units": "degree"}, "longitude", True),
    ("x", {}, "longitude", False),
    ("x", {"units": "degrees_east"}, "longitude", True),
    ("lon", {"units": "km"}, "longitude", False),
    ("lam", {"units": "Degrees_E"}, "longitude", True),
    ("lam", {"standard_name": "longitude"}, "longitude", True),
    ("easting", {"axis": "X"}, "longitude", False),
    ("lon", {"units": "degrees_north"}, "latitude", True),   # units come before the name
    ("lat", {"standard_name": "longitude"}, "longitude", True),
    ("depth", {"units": "m"}, None, False),
    ("time", {"axis": "T"}, None, False),
    ("level", {"units": 3}, None, False),                     # a non-text attribute is ignored
]


@pytest.mark.parametrize("name, attrs, role, geographic", ROLE_CASES)
def test_axis_roles_follow_the_netcdf_readers_rules(name, attrs, role, geographic):
    assert _axis_roles.role(name, attrs) == role
    test = {"latitude": _axis_roles.geographic_latitude,
            "longitude": _axis_roles.geographic_longitude}.get(role)
    assert (test(name, attrs) if test else False) == geographic


def test_geographic_axes_are_passed_by_index(recorded):
    v = np.ones((4, 5, 6))
    a4, a5, a6 = np.arange(4.0), np.arange(5.0), np.arange(6.0)
    cases = [
        (("time", "y", "x"), {}, (None, None)),              # projected: no geographic axis
        (("time", "lat", "x"), {}, (1, None)),
        (("lon", "depth", "lat"), {}, (2, 0)),
        (("a", "b", "c"), {"c": {"units": "degrees_east"}}, (None, 2)),
    ]
    for dims, attrs, want in cases:
        coords = {d: (d, x, attrs.get(d, {})) for d, x in zip(dims, (a4, a5, a6))}
        gridspline.Model.from_xarray(xr.DataArray(v, dims=dims, coords=coords))
        assert (recorded[-1]["latitude"], recorded[-1]["longitude"]) == want, dims


def test_what_cannot_be_read_is_refused(grid):
    v = np.ones((4, 5))
    cases = [
        (xr.DataArray(v, dims=("lat", "lon"), coords={"lat": np.arange(4.0)}),
         r"dimension 'lon' has no coordinate"),
        (xr.DataArray(v, dims=("lat", "y"), coords={"lat": np.arange(4.0), "y": np.arange(5.0)}),
         r"dimensions 'lat' and 'y' are both latitude"),
        (xr.DataArray(v, dims=("time", "lon"),
                      coords={"time": np.arange(4).astype("datetime64[D]"),
                              "lon": np.arange(5.0)}),
         r"dimension 'time' has coordinates of type datetime64"),
        (xr.DataArray(np.ones((2,) * 5), dims=tuple("abcde"),
                      coords={d: [0.0, 1.0] for d in "abcde"}), r"5 dimensions \(1 to 4"),
        (xr.DataArray(1.0), r"0 dimensions"),
        (xr.DataArray(v, dims=("lat", "lon"),
                      coords={"lat": np.arange(4.0), "lon": np.arange(5.0) + 1j}),
         r"'lon' has coordinates of type complex128"),
        (xr.DataArray(v, dims=("lat", "lon"),
                      coords={"lat": [0.0, 1.0, 1.0, 2.0], "lon": np.arange(5.0)}),
         r"axis 0 is not strictly monotone"),
    ]
    for da, message in cases:
        with pytest.raises(ValueError, match=message):
            gridspline.Model.from_xarray(da)
    with pytest.raises(TypeError, match="takes an xarray.DataArray"):
        gridspline.Model.from_xarray(grid.to_dataset())
    holed = grid.copy()
    holed[3, 4] = np.nan
    with pytest.raises(ValueError, match=r"values\[3, 4\] is nan"):
        gridspline.Model.from_xarray(holed)
    with pytest.raises(ValueError, match=r"values\[3, 4\] is nan"):
        holed.gridspline.interp(lat=41.0, lon=7.0)


def test_interp_with_queries_sharing_a_dimension(grid):
    """DataArrays sharing a dimension are taken point by point, broadcast against the others;
    the result has the queries' dimensions and coordinates, the query points as coordinates
    named after the grid's dimensions, and the grid's name and attributes."""
    m = gridspline.Model.from_xarray(grid)
    lat = xr.DataArray([[40.5, 41.0, 41.5], [42.0, 42.5, 43.0]], dims=("run", "station"),
                       coords={"station": ["a", "b", "c"], "run": [1, 2]})
    lon = xr.DataArray([6.0, 7.5, 9.0], dims="station", coords={"station": ["a", "b", "c"]})
    out = grid.gridspline.interp(lat=lat, lon=lon)
    assert out.dims == ("run", "station") and out.shape == (2, 3)
    assert list(out.coords["station"].values) == ["a", "b", "c"]
    assert list(out.coords["run"].values) == [1, 2]
    assert out.coords["lat"].dims == ("run", "station")
    assert out.coords["lon"].dims == ("station",)
    np.testing.assert_array_equal(out.coords["lon"].values, lon.values)
    assert out.name == "vp" and out.attrs == {"units": "m/s"}
    la, lo = np.broadcast_arrays(lat.values, lon.values[None, :])
    assert out.values.tobytes() == m(la, lo).tobytes()

    # The query order of the dimensions of the result follows the queries, not the grid.
    other = grid.gridspline.interp(lon=lon, lat=lat.isel(run=0))
    assert other.dims == ("station",)
    assert other.values.tobytes() == m(lat.values[0], lon.values).tobytes()

    # A scalar stays a scalar coordinate; a 1-D array is a new dimension of that name; a
    # dimension left out is taken at the grid's own coordinates.
    s = grid.gridspline.interp({"lat": 41.25}, lon=[6.0, 8.0])
    assert s.dims == ("lon",) and float(s.coords["lat"]) == 41.25
    assert s.values.tobytes() == m(41.25, np.array([6.0, 8.0])).tobytes()
    left = grid.gridspline.interp(lat=41.25)
    assert left.dims == ("lon",) and left.sizes["lon"] == 25
    assert left.values.tobytes() == m(41.25, LON).tobytes()
    assert grid.gridspline.interp(lat=40.0 - 1e-9, lon=7.0).isnull().item()
    chosen = grid.assign_coords(time=np.float64(3.5))
    assert float(chosen.gridspline.interp(lat=41.0, lon=7.0).coords["time"]) == 3.5

    for kwargs, message in [
            ({"depth": 3.0}, r"'depth' is not a dimension"),
            ({"lat": np.ones((2, 2)), "lon": 7.0}, "as a DataArray"),
            ({"lat": "41", "lon": 7.0}, "not real numbers"),
            ({"lat": 41.0, "lon": 7.0, "nu": {"z": 1}}, r"nu names 'z'")]:
        with pytest.raises(ValueError, match=message):
            grid.gridspline.interp(**kwargs)
    with pytest.raises(ValueError, match="given twice"):
        grid.gridspline.interp({"lat": 41.0}, lat=42.0)


def test_interp_options_pass_through(grid):
    lat, lon = points(50)
    qlat, qlon = xr.DataArray(lat, dims="p"), xr.DataArray(lon, dims="p")
    m = gridspline.Model.from_xarray(grid, orders=(4, 5))
    got = grid.gridspline.interp(lat=qlat, lon=qlon, orders=(4, 5), nu={"lon": 1})
    assert got.values.tobytes() == m(lat, lon, nu=(0, 1)).tobytes()
    assert "units" not in got.attrs  # a derivative is not in the grid's units
    assert grid.gridspline.interp(lat=qlat, lon=qlon, orders=(4, 5), nu=[2, 1]).values.tobytes() \
        == m(lat, lon, nu=(2, 1)).tobytes()

    holed = grid.copy()
    holed[8, 12] = np.nan  # latitude LAT[::-1][8], longitude LON[12]
    masked = holed.gridspline.interp(lat=xr.DataArray([LAT[::-1][8], 40.2], dims="p"),
                                     lon=xr.DataArray([LON[12], 5.3], dims="p"), holes="mask")
    assert np.isnan(masked.values[0]) and np.isfinite(masked.values[1])
    assert holed.gridspline.model(holes="mask").holes.sum() == 1


def test_the_model_is_built_once_per_dataarray(grid, recorded):
    a = grid.gridspline.model()
    for _ in range(3):
        grid.gridspline.interp(lat=41.0, lon=7.0)
    assert grid.gridspline.model() is a
    assert len(recorded) == 1
    grid.gridspline.interp(lat=41.0, lon=7.0, orders=4)
    assert len(recorded) == 2
    grid.gridspline.interp(lat=41.0, lon=7.0, orders=(4, 4))
    assert len(recorded) == 3
    # A DataArray made by an operation is a new one, with a model of its own.
    (grid * 2).gridspline.interp(lat=41.0, lon=7.0)
    assert len(recorded) == 4
    assert pickle.loads(pickle.dumps(a))(41.0, 7.0) == a(41.0, 7.0)


def test_dask_queries_stay_lazy_and_give_the_eager_bits(grid):
    dask = pytest.importorskip("dask")
    da = pytest.importorskip("dask.array")
    lat, lon = points(5000, seed=8)
    computed = []

    def watched(x):
        if len(x):  # not Dask's look at an empty block for the output's type
            computed.append(len(x))
        return x

    lazy_lat = da.from_array(lat, chunks=700).map_blocks(watched, dtype=np.float64)
    lazy_lon = da.from_array(lon, chunks=700)
    out = grid.gridspline.interp(lat=xr.DataArray(lazy_lat, dims="p"),
                                 lon=xr.DataArray(lazy_lon, dims="p"))
    assert isinstance(out.data, da.Array) and out.chunks == ((700,) * 7 + (100,),)
    assert computed == []
    eager = grid.gridspline.interp(lat=xr.DataArray(lat, dims="p"),
                                   lon=xr.DataArray(lon, dims="p"))
    for scheduler in ("threads", "processes"):
        with dask.config.set(scheduler=scheduler):
            assert out.compute().values.tobytes() == eager.values.tobytes()
    assert computed  # the threaded run went through the watched blocks


def test_the_accessor_is_registered_on_import():
    assert isinstance(xr.DataArray([1.0, 2.0, 3.0], dims="x", coords={"x": [0.0, 1.0, 2.0]})
                      .gridspline, gridspline._xarray.GridsplineAccessor)


def test_the_package_works_without_xarray():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['xarray'] = None\n"
        "import numpy as np, gridspline\n"
        "assert 'gridspline._xarray' not in sys.modules\n"
        "m = gridspline.Model.from_axes((np.arange(5.0),), np.arange(5.0) ** 2)\n"
        "assert abs(m(2.5) - 6.25) < 1e-12\n"
        "try:\n"
        "    gridspline.Model.from_xarray(None)\n"
        "except ImportError as e:\n"
        "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert "needs xarray" in out.stdout
