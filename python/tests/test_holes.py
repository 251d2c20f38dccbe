import pickle

import numpy as np
import pytest

import gridspline


def _field(geometry):
    lat = geometry.lat0 + geometry.step * np.arange(geometry.ny)
    lon = geometry.lon0 + geometry.step * np.arange(geometry.nx)
    return 3.0 + np.sin(0.7 * lat)[:, None] * np.cos(0.5 * lon)[None, :]


def test_a_nan_node_is_refused_by_default_and_masked_on_request():
    g = gridspline.Geometry(40, 30, 10.0, -20.0, 0.25)
    values = _field(g)
    complete = gridspline.Model(values, g)
    holed = values.copy()
    holed[12:15, 20:23] = np.nan
    for kwargs in ({}, {"holes": "refuse"}):
        with pytest.raises(ValueError, match=r"node \(row 12, column 20\) is nan"):
            gridspline.Model(holed, g, **kwargs)
    with pytest.raises(ValueError, match="holes must be"):
        gridspline.Model(holed, g, holes="fill")
    inf = values.copy()
    inf[0, 0] = np.inf
    with pytest.raises(ValueError, match=r"node \(row 0, column 0\)"):
        gridspline.Model(inf, g, holes="mask")

    m = gridspline.Model(holed, g, holes="mask")
    assert m.holes.sum() == 9 and m.holes[13, 21]
    assert np.isnan(m.values[13, 21])  # the values as given
    lat_hole = g.lat0 + 13 * g.step
    lon_hole = g.lon0 + 21 * g.step
    assert np.isnan(m(lat_hole, lon_hole))
    assert np.isnan(m(lat_hole + 2 * g.step, lon_hole))      # the patch's edge node is in support
    assert not np.isnan(m(lat_hole, lon_hole + 3.2 * g.step))  # clear of the support
    far_lat = g.lat0 + g.step * np.linspace(0, 2, 7)
    far_lon = g.lon0 + g.step * np.linspace(0, 5, 7)
    np.testing.assert_allclose(m(far_lat, far_lon), complete(far_lat, far_lon), rtol=1e-6)
    rec = m.records([lat_hole], [lon_hole])
    assert rec.endswith(b"******\r\n")

    back = pickle.loads(pickle.dumps(m))
    q_lat = g.lat0 + g.step * np.linspace(0, g.ny - 1, 50)
    q_lon = g.lon0 + g.step * np.linspace(0, g.nx - 1, 50)
    grid_lat, grid_lon = np.meshgrid(q_lat, q_lon)
    np.testing.assert_array_equal(back(grid_lat, grid_lon), m(grid_lat, grid_lon))
    assert complete.holes is None
    assert gridspline.Model(values, g, holes="mask").holes is None


def _support(knots, k, t):
    """The first node of the spline support along one axis: the knot interval's index - k + 1,
    the first and last intervals reaching to the ends."""
    n = len(knots) - k
    l = int(np.searchsorted(knots[k:n], t, side="right")) + k - 1
    return l - k + 1


# (node counts, orders, holes as node indices)
ND_HOLE_CASES = [
    ((50,), (4,), [(20,), (21,), (49,)]),
    ((26, 24, 22), (3, 4, 3), [(12, 11, 10), (12, 12, 10), (0, 0, 21)]),
    ((16, 15, 14, 14), (3, 3, 3, 4), [(2, 2, 2, 2), (2, 3, 2, 2), (15, 0, 13, 0)]),
]


@pytest.mark.parametrize("counts, orders, holes", ND_HOLE_CASES)
def test_holes_in_n_dimensions(counts, orders, holes):
    """from_axes(holes="mask") on irregular axes, one given decreasing: NaN where the support
    touches a hole (values, derivatives and gradients), the filled spline elsewhere, which far
    from every hole is the complete grid's to 1e-6; refused by default, naming the node; the
    mask pickles."""
    rng = np.random.default_rng(len(counts))
    d = len(counts)
    axes = []
    for n in counts:
        x = np.concatenate([[0.0], np.cumsum(rng.uniform(0.5, 1.5, n - 1))])
        axes.append(x)
    mesh = np.meshgrid(*axes, indexing="ij")
    values = 3.0 + sum(np.sin(0.4 * m + p) for p, m in enumerate(mesh))
    holed = values.copy()
    for h in holes:
        holed[h] = np.nan
    # The last axis given decreasing: the mask turns around with it.
    given_axes = axes[:-1] + [axes[-1][::-1]]
    given = np.flip(holed, axis=-1)
    with pytest.raises(ValueError, match=r"values\[" + ", ".join(
            map(str, min(tuple(h[:-1]) + (counts[-1] - 1 - h[-1],) for h in holes))) + r"\] is nan"):
        gridspline.Model.from_axes(tuple(given_axes), given, orders)
    complete = gridspline.Model.from_axes(tuple(axes), values, orders)
    model = gridspline.Model.from_axes(tuple(given_axes), given, orders, holes="mask")
    assert complete.holes is None
    assert model.holes.shape == tuple(counts) and model.holes.sum() == len(holes)
    assert all(model.holes[h] for h in holes)

    n = 6000
    u = [rng.uniform(0, c - 1, n) for c in counts]
    pts = [np.interp(ui, np.arange(c), x) for ui, c, x in zip(u, counts, axes)]
    got = model(*pts)
    touches = np.zeros(n, dtype=bool)
    far = np.ones(n, dtype=bool)
    for h in holes:
        inside = np.ones(n, dtype=bool)
        distance = np.zeros(n)
        for a in range(d):
            first = np.array([_support(model.knots[a], orders[a], t) for t in pts[a]])
            inside &= (first <= h[a]) & (h[a] < first + orders[a])
            distance = np.maximum(distance, np.abs(u[a] - h[a]))
        touches |= inside
        far &= distance > 10
    assert touches.sum() > 0 and far.sum() > 100
    np.testing.assert_array_equal(np.isnan(got), touches)
    np.testing.assert_allclose(got[far], complete(*(p[far] for p in pts)), rtol=1e-6)
    nu = (1,) + (0,) * (d - 1)
    np.testing.assert_array_equal(np.isnan(model(*pts, nu=nu)), touches)
    gradient = model.gradient(*pts)
    np.testing.assert_array_equal(np.isnan(gradient).all(axis=-1), touches)
    assert not np.isnan(gradient[~touches]).any()

    back = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(back.holes, model.holes)
    assert back(*pts).tobytes() == got.tobytes()
    restore, args = model.__reduce__()
    assert len(args) == 6  # orders, knots, coefficients, periods, longitude, hole flags
    for flags in (args[5][:-1], np.concatenate([args[5], [0]])):
        with pytest.raises(ValueError, match="hole flags"):
            restore(*args[:5], flags)


def test_n_dimensional_hole_refusals():
    x = np.linspace(0.0, 1.0, 5)
    v = np.ones((5, 5, 5))
    with pytest.raises(ValueError, match="holes must be"):
        gridspline.Model.from_axes((x, x, x), v, holes="fill")
    inf = v.copy()
    inf[1, 2, 3] = np.inf
    with pytest.raises(ValueError, match=r"values\[1, 2, 3\] is inf"):
        gridspline.Model.from_axes((x, x, x), inf, holes="mask")
    with pytest.raises(ValueError, match="every node is NaN"):
        gridspline.Model.from_axes((x, x, x), np.full((5, 5, 5), np.nan), holes="mask")
    # Without a NaN node the mask changes nothing.
    plain = gridspline.Model.from_axes((x, x, x), v * x, holes="mask")
    assert plain.holes is None
    assert plain.coefficients.tobytes() == \
        gridspline.Model.from_axes((x, x, x), v * x).coefficients.tobytes()


def test_two_axes_mask_as_the_two_dimensional_model():
    """On a geometry's nodes, from_axes(holes="mask") fills as the 2-D model does: the same
    coefficients to the bit, the same holes, NaN at the same points."""
    g = gridspline.Geometry(40, 30, 10.0, -20.0, 0.25)
    holed = _field(g)
    holed[12:15, 20:23] = np.nan
    holed[0, 39] = np.nan
    flat = gridspline.Model(holed, g, 4, 3, holes="mask")
    model = gridspline.Model.from_axes((g.lat_nodes(), g.lon_nodes()), holed, (3, 4),
                                       holes="mask")
    assert model.coefficients.tobytes() == flat.coefficients.tobytes()
    np.testing.assert_array_equal(model.holes, flat.holes)
    rng = np.random.default_rng(2)
    lat = rng.uniform(g.lat0, g.lat0 + (g.ny - 1) * g.step, 5000)
    lon = rng.uniform(g.lon0, g.lon0 + (g.nx - 1) * g.step, 5000)
    np.testing.assert_array_equal(np.isnan(model(lat, lon)), np.isnan(flat(lat, lon)))
    assert np.isnan(model(lat, lon)).sum() > 50
