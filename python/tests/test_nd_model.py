"""Models on one to four coordinate axes: Model.from_axes and AxesModel."""

import itertools
import math
import pickle

import numpy as np
import pytest

import gridspline


def irregular_axis(rng, n, lo=0.0, hi=2.0):
    """n strictly increasing coordinates over [lo, hi], spacings varying by a factor of 4."""
    steps = rng.uniform(1.0, 4.0, n - 1)
    x = np.concatenate([[0.0], np.cumsum(steps)])
    return lo + (hi - lo) * x / x[-1]


def polynomial(c, coords, nu):
    """sum over e of c[e] * prod_a x_a ** e_a, differentiated nu[a] times along each axis a."""
    d = c.ndim
    factors = []
    for a in range(d):
        e = np.arange(c.shape[a])
        # d^m/dx^m x^e = e! / (e - m)! x^(e - m), 0 for e < m.
        fall = np.array([math.perm(int(j), nu[a]) for j in e], dtype=np.float64)
        power = np.maximum(e - nu[a], 0)
        factors.append(fall[None, :] * coords[a][:, None] ** power[None, :])
    letters = "abcd"[:d]
    subscripts = letters + "," + ",".join("i" + l for l in letters) + "->i"
    return np.einsum(subscripts, c, *factors)


# (node counts, orders, axes given decreasing)
POLYNOMIAL_CASES = [
    ((9,), (4,), ()),
    ((8, 7), (3, 5), (0,)),
    ((7, 6, 8), (4, 2, 3), (2,)),
    ((5, 6, 5, 4), (3, 4, 2, 3), (1, 3)),
]


@pytest.mark.parametrize("counts, orders, flipped", POLYNOMIAL_CASES)
def test_polynomials_and_their_derivatives_are_reproduced(counts, orders, flipped):
    """A polynomial of degree below the order on every axis is the spline itself: its values
    and every partial derivative below the orders come out to rounding, on irregular axes (some
    given decreasing); an order at or above an axis's order gives exactly 0."""
    rng = np.random.default_rng(sum(counts))
    d = len(counts)
    axes = [irregular_axis(rng, n) for n in counts]
    c = rng.normal(size=orders)
    mesh = np.meshgrid(*axes, indexing="ij")
    values = polynomial(c, [m.ravel() for m in mesh], [0] * d).reshape(counts)
    given_axes = list(axes)
    given_values = values
    for a in flipped:
        given_axes[a] = axes[a][::-1]
        given_values = np.flip(given_values, axis=a)
    model = gridspline.Model.from_axes(tuple(given_axes), given_values, orders)
    assert isinstance(model, gridspline.AxesModel)
    assert model.ndim == d and model.shape == counts and model.orders == orders

    points = [rng.uniform(0.0, 2.0, 300) for _ in range(d)]
    for a in range(d):  # the ends of every axis among them
        points[a][:2] = [0.0, 2.0]
    for nu in itertools.product(*(range(k) for k in orders)):
        exact = polynomial(c, points, nu)
        scale = 1.0 + np.abs(exact).max()
        got = model(*points, nu=nu)
        # Rounding grows about fivefold with every derivative taken.
        np.testing.assert_allclose(got, exact, rtol=0, atol=1e-14 * scale * 6.0 ** sum(nu),
                                   err_msg=f"nu={nu}")
    assert np.array_equal(model(*points), model(*points, nu=(0,) * d))
    np.testing.assert_allclose(model(*mesh), values,
                               rtol=0, atol=1e-12 * (1.0 + np.abs(values).max()))
    for a in range(d):
        beyond = [0] * d
        beyond[a] = orders[a]
        assert (model(*points, nu=beyond) == 0.0).all()
        beyond[a] = orders[a] + 3
        assert (model(*points, nu=beyond) == 0.0).all()

    # The gradient is the first partial derivatives, bit for bit, in the order of the axes.
    grad = model.gradient(*points)
    assert grad.shape == (300, d)
    for a in range(d):
        unit = [0] * d
        unit[a] = 1
        assert grad[:, a].tobytes() == model(*points, nu=unit).tobytes()


def test_a_decreasing_axis_is_turned_around_with_the_values():
    rng = np.random.default_rng(3)
    z = irregular_axis(rng, 7, 0.0, 50.0)
    y = irregular_axis(rng, 6, -1.0, 1.0)
    v = rng.normal(size=(7, 6))
    up = gridspline.Model.from_axes((z, y), v, (4, 3))
    down = gridspline.Model.from_axes((z[::-1], y), v[::-1], (4, 3))
    assert down.coefficients.tobytes() == up.coefficients.tobytes()
    pz, py = rng.uniform(0.0, 50.0, 100), rng.uniform(-1.0, 1.0, 100)
    assert down(pz, py).tobytes() == up(pz, py).tobytes()
    assert down.gradient(pz, py).tobytes() == up.gradient(pz, py).tobytes()
    # Values in any memory layout or type, orders as any integers, give the same model.
    for values, orders in [(np.asfortranarray(v), np.array([4, 3])), (v.T.copy().T, (4, 3)),
                           (v.astype(np.float32).astype(np.float64), [np.int8(4), 3])]:
        again = gridspline.Model.from_axes((z, y), values, orders)
        expected = gridspline.Model.from_axes((z, y), np.ascontiguousarray(values), (4, 3))
        assert again.coefficients.tobytes() == expected.coefficients.tobytes()
    single = gridspline.Model.from_axes((z, y), v.astype(np.float32), (4, 3))
    widened = gridspline.Model.from_axes((z, y), v.astype(np.float32).astype(np.float64), (4, 3))
    assert single.coefficients.tobytes() == widened.coefficients.tobytes()


def two_d_cases():
    rng = np.random.default_rng(11)
    g = gridspline.Geometry(37, 29, 40.0, 5.0, 0.125)
    return [
        ("legacy", None, 3, 3),
        ("small", (g, rng.normal(size=(g.ny, g.nx))), 4, 2),
        ("small", (g, rng.normal(size=(g.ny, g.nx))), 5, 6),
    ]


@pytest.mark.parametrize("name, grid, kx, ky", two_d_cases())
def test_two_axes_give_the_bits_of_the_two_dimensional_model(smooth_model, name, grid, kx, ky):
    """On the nodes of a geometry, latitude then longitude, the N-D model is the 2-D model:
    the same coefficients and, wherever both answer, the same value bits."""
    if grid is None:
        flat = smooth_model
    else:
        flat = gridspline.Model(grid[1], grid[0], kx, ky)
    g = flat.geometry
    model = gridspline.Model.from_axes((g.lat_nodes(), g.lon_nodes()), flat.values, (ky, kx))
    assert model.coefficients.tobytes() == flat.coefficients.tobytes()
    rng = np.random.default_rng(kx * 10 + ky)
    lat_lo, lat_hi, lon_lo, lon_hi = g.window()
    lat = rng.uniform(lat_lo - 0.2, lat_hi + 0.2, 50_000)
    lon = rng.uniform(lon_lo - 0.2, lon_hi + 0.2, 50_000)
    lat[:50] = g.lat_nodes()[rng.integers(0, g.ny, 50)]
    lon[:50] = g.lon_nodes()[rng.integers(0, g.nx, 50)]
    mine, theirs = model(lat, lon), flat(lat, lon)
    both = ~np.isnan(mine) & ~np.isnan(theirs)
    assert both.sum() > 30_000
    assert mine[both].tobytes() == theirs[both].tobytes()
    # Outside the nodes' range the N-D model gives NaN; the 2-D one outside its window.
    outside = (lat < g.lat_nodes()[0]) | (lat > g.lat_nodes()[-1] + 1e-9) | \
              (lon < g.lon_nodes()[0]) | (lon > g.lon_nodes()[-1] + 1e-9)
    assert np.isnan(mine[outside]).all()


@pytest.fixture(scope="module")
def cube():
    """A latitude x longitude x depth model, depth irregular and given decreasing."""
    rng = np.random.default_rng(8)
    lat = np.linspace(40.0, 44.0, 9)
    lon = np.linspace(5.0, 11.0, 13)
    depth = np.array([0.0, 2.0, 5.0, 10.0, 20.0, 35.0, 60.0, 100.0])[::-1]
    v = rng.normal(size=(9, 13, 8))
    return gridspline.Model.from_axes((lat, lon, depth), v, (3, 4, 3))


def test_coordinates_broadcast(cube):
    lat = np.linspace(40.5, 43.5, 4)[:, None, None]
    lon = np.linspace(6.0, 10.0, 5)[None, :, None]
    depth = np.linspace(1.0, 90.0, 6)
    v = cube(lat, lon, depth)
    assert v.shape == (4, 5, 6)
    assert cube.gradient(lat, lon, depth).shape == (4, 5, 6, 3)
    assert cube(lat, lon, depth, nu=(0, 1, 2)).shape == (4, 5, 6)
    # Each entry is the value of its own point.
    assert v[2, 3, 4] == cube(lat[2, 0, 0], lon[0, 3, 0], depth[4])
    scalar = cube(41.0, 7.0, 3.0)
    assert isinstance(scalar, float)
    assert cube.gradient(41.0, 7.0, 3.0).shape == (3,)
    assert cube(np.full((2, 0), 41.0), 7.0, 3.0).shape == (2, 0)
    assert cube.gradient(np.full((2, 0), 41.0), 7.0, 3.0).shape == (2, 0, 3)
    with pytest.raises(ValueError):
        cube(lat, lon)  # two coordinates for three axes
    with pytest.raises(ValueError):
        cube(np.zeros(3), np.zeros(4), np.zeros(3))  # shapes that do not broadcast


def test_outside_the_range_is_nan(cube):
    lat, lon, depth = 42.0, 8.0, 10.0
    assert np.isfinite(cube(40.0, lon, depth)) and np.isfinite(cube(lat, lon, 0.0))
    assert np.isfinite(cube(44.0, 11.0, 100.0))
    points = [(np.nextafter(40.0, 0.0), lon, depth), (lat, 11.001, depth), (lat, lon, -1e-12),
              (lat, lon, 100.1), (np.nan, lon, depth), (lat, -np.inf, depth),
              (lat, lon, np.inf)]
    for p in points:
        assert np.isnan(cube(*p)), p
        assert np.isnan(cube(*p, nu=(1, 0, 0))), p
        assert np.isnan(cube.gradient(*p)).all(), p


def test_threads_change_no_bit(cube):
    rng = np.random.default_rng(4)
    n = 100_003
    lat = rng.uniform(39.9, 44.1, n)
    lon = rng.uniform(4.9, 11.1, n)
    depth = rng.uniform(-1.0, 101.0, n)
    one = cube(lat, lon, depth, threads=1)
    assert one.tobytes() == cube(lat, lon, depth, threads=5).tobytes()
    assert one.tobytes() == cube(lat, lon, depth).tobytes()
    d1 = cube(lat, lon, depth, nu=(1, 0, 2), threads=1)
    assert d1.tobytes() == cube(lat, lon, depth, nu=(1, 0, 2), threads=3).tobytes()
    g1 = cube.gradient(lat, lon, depth, threads=1)
    assert g1.tobytes() == cube.gradient(lat, lon, depth, threads=4).tobytes()
    # Single points give the batch's bits.
    for i in range(0, n, 9973):
        assert cube(lat[i], lon[i], depth[i]) == one[i] or np.isnan(one[i])


def refusal_cases():
    x5 = np.linspace(0.0, 1.0, 5)
    x4 = np.linspace(0.0, 1.0, 4)
    v = np.ones((5, 4))
    nan_value = v.copy()
    nan_value[3, 2] = np.nan
    inf_value = v.copy()
    inf_value[0, 1] = -np.inf
    return [
        ((x5, x4), v, 1, r"axis 0: order 1 \(2 to 10"),
        ((x5, x4), v, (3, 11), r"axis 1: order 11 \(2 to 10"),
        ((x5, x4), v, (3, 3, 3), r"3 orders for 2 axes"),
        ((x5, x4), v, (3, 3.5), r"order must be an integer"),
        ((x5, x4), v, (3, 5), r"axis 1: 4 nodes for order 5"),
        ((x5, [0.0, np.nan, 0.5, 1.0]), v, None, r"axis 1: coordinate 1 is nan, not finite"),
        (([0.0, 0.1, np.inf, 0.5, 1.0], x4), v, None, r"axis 0: coordinate 2 is inf"),
        ((x5, [0.0, 0.5, 0.5, 1.0]), v, 2, r"axis 1 is not strictly monotone: coordinate 2"),
        ((x5, [1.0, 0.5, 0.6, 0.0]), v, 2, r"axis 1 is not strictly monotone: coordinate 2"),
        ((x5, x4), nan_value, None, r"values\[3, 2\] is nan; every node needs a value"),
        ((x5, x4), inf_value, None, r"values\[0, 1\] is -inf"),
        ((x5, x5), v, None, r"axis 1 has 5 coordinates for 4 nodes"),
        ((x5,), v, None, r"values has 2 dimensions"),
        ((x5, x4, x4), v, None, r"values has 2 dimensions"),
        ((x5, x4[:, None]), v, None, r"axis 1: coordinates must be a 1-D array"),
        ((), np.ones(()), None, r"0 axes \(1 to 4"),
        ((x4,) * 5, np.ones((4,) * 5), None, r"5 axes \(1 to 4"),
    ]


@pytest.mark.parametrize("axes, values, orders, message", refusal_cases())
def test_what_cannot_make_a_spline_is_refused(axes, values, orders, message):
    with pytest.raises(ValueError, match=message):
        gridspline.Model.from_axes(axes, values, orders)


def test_bad_derivative_orders_are_refused(cube):
    with pytest.raises(ValueError, match="3 axes"):
        cube(41.0, 7.0, 3.0, nu=(1, 0))
    with pytest.raises(ValueError, match="negative"):
        cube(41.0, 7.0, 3.0, nu=(0, -1, 0))
    with pytest.raises(ValueError, match="threads"):
        cube(41.0, 7.0, 3.0, threads=0)
    with pytest.raises(TypeError):
        gridspline.AxesModel()


class Tampered:
    """Pickles as a model whose stored parts have been changed."""

    def __init__(self, restore, args):
        self.restore, self.args = restore, args

    def __reduce__(self):
        return self.restore, self.args


def test_pickling_round_trip_and_tampered_parts(cube):
    back = pickle.loads(pickle.dumps(cube))
    assert back.orders == cube.orders and back.shape == cube.shape
    for a, b in zip(back.knots, cube.knots):
        assert a.tobytes() == b.tobytes()
    assert back.coefficients.tobytes() == cube.coefficients.tobytes()
    rng = np.random.default_rng(6)
    p = (rng.uniform(40, 44, 500), rng.uniform(5, 11, 500), rng.uniform(0, 100, 500))
    assert back(*p).tobytes() == cube(*p).tobytes()
    assert back(*p, nu=(2, 1, 0)).tobytes() == cube(*p, nu=(2, 1, 0)).tobytes()
    assert back.gradient(*p).tobytes() == cube.gradient(*p).tobytes()

    restore, (orders, knots, coef) = cube.__reduce__()
    assert pickle.loads(pickle.dumps(Tampered(restore, (orders, knots, coef))))(*p).tobytes() \
        == cube(*p).tobytes()
    down = list(knots)
    down[1] = knots[1][::-1].copy()
    holed = list(knots)
    holed[2] = knots[2].copy()
    holed[2][5] = np.nan
    tampered = [
        ((3, 11, 3), knots, coef),               # an order no build makes
        ((3, 4), knots[:2], coef),               # orders and knots differ in number
        (orders, tuple(down), coef),             # knots decreasing
        (orders, tuple(holed), coef),            # a knot not finite
        (orders, knots, coef[:-1]),              # a coefficient missing
        ((2, 4, 3), knots, coef),                # the first knots not k equal
        ((3,) * 5, knots + knots[:2], coef),     # five axes
    ]
    for args in tampered:
        with pytest.raises(ValueError):
            pickle.loads(pickle.dumps(Tampered(restore, args)))


def test_one_axis_pickles_and_evaluates():
    x = np.array([0.0, 0.3, 1.0, 1.1, 2.5, 4.0])
    model = gridspline.Model.from_axes((x,), x ** 2, 3)
    assert model(x).tolist() == pytest.approx((x ** 2).tolist(), abs=1e-12)
    assert model(1.7, nu=1) == pytest.approx(3.4, abs=1e-11)
    assert model(1.7, nu=[2]) == pytest.approx(2.0, abs=1e-9)
    assert model.gradient(1.7).shape == (1,)
    assert pickle.loads(pickle.dumps(model))(x).tobytes() == model(x).tobytes()


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_dask_evaluate_equals_direct(cube, scheduler):
    da = pytest.importorskip("dask.array")
    import gridspline.dask

    rng = np.random.default_rng(9)
    n = 20_000
    lat = rng.uniform(39.9, 44.1, n)
    lon = rng.uniform(4.9, 11.1, n)
    depth = rng.uniform(-1.0, 101.0, n)
    got = gridspline.dask.evaluate(cube, da.from_array(lat, chunks=3_000),
                                   da.from_array(lon, chunks=7_000), depth)
    assert got.compute(scheduler=scheduler).tobytes() == cube(lat, lon, depth).tobytes()
    # Broadcast blocks, and models of one and four axes.
    grid = gridspline.dask.evaluate(cube, da.from_array(lat[:12, None], chunks=(5, 1)),
                                    lon[None, :10], 30.0)
    assert grid.compute(scheduler=scheduler).tobytes() == \
        cube(lat[:12, None], lon[None, :10], 30.0).tobytes()
    x = np.linspace(0.0, 1.0, 6)
    one = gridspline.Model.from_axes((x,), np.sin(x))
    four = gridspline.Model.from_axes((x,) * 4, rng.normal(size=(6,) * 4), (2, 3, 4, 5))
    q = [rng.uniform(0.0, 1.0, 1000) for _ in range(4)]
    assert gridspline.dask.evaluate(one, da.from_array(q[0], chunks=300)).compute(
        scheduler=scheduler).tobytes() == one(q[0]).tobytes()
    assert gridspline.dask.evaluate(four, *(da.from_array(c, chunks=250) for c in q)).compute(
        scheduler=scheduler).tobytes() == four(*q).tobytes()
