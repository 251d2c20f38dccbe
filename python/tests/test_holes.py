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
