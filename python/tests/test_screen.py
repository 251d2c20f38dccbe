import warnings

import numpy as np
import pytest

import gridspline
from conftest import run


@pytest.fixture(scope="module")
def screened(samples):
    """gridscreen run on make_sample's observations (with outliers and points outside the
    window), and the same screening from Python."""
    d = samples("smooth", 1500)
    program = run("gridscreen", "obs.dat", 0.05, 4, 3, cwd=d)
    lon, lat, value = gridspline.load_observations(d / "obs.dat")
    model = gridspline.Model.load(d / "QUARVEL.dat")
    return d, program, model, gridspline.screen(model, lon, lat, value, 0.05, 4, 3)


def test_screen_matches_program(screened):
    d, program, _, result = screened
    assert result.report == program.stdout.decode()
    for name in ("valores.dat", "valores_malos.dat"):
        assert result.files[name] == (d / name).read_bytes(), name
    assert result.rejected.sum() > 0 and (~result.inside).sum() > 0


def test_screen_with_no_observation_inside(samples, tmp_path):
    """No observation inside the window: every spread is a NaN and nothing is chosen, but there
    is nothing to judge either, so gridscreen ends normally with none deleted, and so does the
    report."""
    d = samples("smooth")
    (tmp_path / "QUARVEL.dat").write_bytes((d / "QUARVEL.dat").read_bytes())
    (tmp_path / "obs.dat").write_text("1.0 30.0 5.0\n2.0 31.0 6.0\n")
    program = run("gridscreen", "obs.dat", 0.05, 3, 2, cwd=tmp_path)
    lon, lat, value = gridspline.load_observations(tmp_path / "obs.dat")
    model = gridspline.Model.load(tmp_path / "QUARVEL.dat")
    r = gridspline.screen(model, lon, lat, value, 0.05, 3, 2)
    assert (r.kx, r.ky) == (0, 0) and not r.inside.any()
    assert r.report == program.stdout.decode()
    for name in ("valores.dat", "valores_malos.dat"):
        assert r.files[name] == (tmp_path / name).read_bytes(), name

def test_screen_result_is_consistent(screened):
    d, program, model, result = screened
    assert [(p["kx"], p["ky"]) for p in result.pairs] == [
        (kx, ky) for kx in range(2, 5) for ky in range(2, 4)]
    best = result.pairs["spread"].min()
    assert result.spread == best
    assert f"Order in the X-direction={result.kx:12d}" in program.stdout.decode()
    # Accepted and rejected split the observations inside the window; the fitted values are
    # the chosen spline's, rounded to single.
    assert not (result.accepted & result.rejected).any()
    assert ((result.accepted | result.rejected) == result.inside).all()
    assert np.isnan(result.fitted[~result.inside]).all()
    lon, lat, _ = gridspline.load_observations(d / "obs.dat")
    chosen = gridspline.Model(model.values, kx=result.kx, ky=result.ky)
    inside = result.inside
    fitted = chosen(lat[inside].astype(float), lon[inside].astype(float)).astype(np.float32)
    assert (fitted == result.fitted[inside]).all()


def test_screen_arguments(smooth_model):
    lon, lat, value = [10.0, 11.0], [40.0, 41.0], [5.0, 5.0]
    with pytest.raises(ValueError):
        gridspline.screen(smooth_model, lon, lat, value, 0.1, 1, 3)
    with pytest.raises(ValueError):
        gridspline.screen(smooth_model, lon, lat, value, 0.1, 3, 11)
    unpickled = gridspline.Model._from_impl(smooth_model._impl)
    with pytest.raises(ValueError):
        gridspline.screen(unpickled, lon, lat, value, 0.1, 2, 2)
    pair = (smooth_model.geometry, smooth_model.values)
    r = gridspline.screen(pair, lon, lat, value, 100.0, 2, 2)
    assert (r.kx, r.ky) == (2, 2) and r.accepted.all()


@pytest.mark.parametrize("kxmax, kymax", [(1, 3), (3, 11)])
def test_screen_orders_are_the_programs(smooth_model, samples, kxmax, kymax):
    """Python refuses the orders gridscreen refuses, naming the same range."""
    d = samples("smooth", 50)
    program = run("gridscreen", "obs.dat", 0.05, kxmax, kymax, cwd=d, check=False)
    assert program.returncode == 2
    with pytest.raises(ValueError) as refused:
        gridspline.screen(smooth_model, [10.0], [40.0], [5.0], 0.1, kxmax, kymax)
    bounds = f"outside {gridspline._screen.MIN_ORDER}..{gridspline._screen.MAX_ORDER}"
    assert bounds in str(refused.value) and bounds.encode() in program.stderr


def test_screen_without_a_choice(samples):
    """On a grid whose spline overflows no spread is a number: no pair is chosen, nothing is
    judged, and the report and files stop where gridscreen stops with its kernel error."""
    d = samples("huge", 60)
    program = run("gridscreen", "obs.dat", 0.05, 3, 2, cwd=d, check=False)
    assert program.returncode == 70
    lon, lat, value = gridspline.load_observations(d / "obs.dat")
    model = gridspline.Model.load(d / "QUARVEL.dat")
    r = gridspline.screen(model, lon, lat, value, 0.05, 3, 2)
    assert (r.kx, r.ky) == (0, 0) and np.isnan(r.pairs["spread"]).all()
    assert not r.accepted.any() and not r.rejected.any() and np.isnan(r.fitted).all()
    assert program.stdout.decode().startswith(r.report)
    assert "TERMINAL ERROR" in program.stdout.decode()[len(r.report):]
    for name in ("valores.dat", "valores_malos.dat"):
        assert r.files[name] == (d / name).read_bytes(), name


@pytest.mark.parametrize("tol", ["nan", "0", "-1", "1e-46", "-1e-46", "inf", "1e39", "-1e39"])
def test_screen_tolerance_as_gridscreen_judges_it(smooth_model, tmp_path, tol):
    """A tolerance gridscreen refuses is a ValueError naming tol, for the same reason in the
    same words: a magnitude a single cannot hold, or a single that is not positive and
    finite."""
    program = run("gridscreen", "obs.dat", tol, 2, 2, cwd=tmp_path, check=False)
    assert program.returncode == 2
    line = program.stderr.decode().splitlines()[0]
    reason = line.split(f"TOL '{tol}' ", 1)[1].split(";")[0]
    with pytest.raises(ValueError) as caught:
        gridspline.screen(smooth_model, [10.0], [40.0], [5.0], float(tol), 2, 2)
    assert str(caught.value) == f"tol = {float(tol)!r} {reason}"


@pytest.mark.parametrize("field, index", [("value", 1), ("lat", 2), ("lon", 0)])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e39])
def test_screen_refuses_observations_no_file_holds(smooth_model, field, index, bad):
    """No observation file can hold a NaN or an infinity (or a single beyond range): such an
    observation is refused by its index, where it used to stop the judging unseen."""
    obs = {"lon": [10.0, 11.0, 12.0], "lat": [40.0, 41.0, 42.0], "value": [5.0, 5.0, 5.0]}
    obs[field][index] = bad
    with pytest.warns(RuntimeWarning) if bad == 1e39 else warnings.catch_warnings():
        with pytest.raises(ValueError, match=rf"^observation {index} has {field} = "):
            gridspline.screen(smooth_model, obs["lon"], obs["lat"], obs["value"], 0.05, 2, 2)


def test_screen_refuses_non_finite_nodes(smooth_model):
    values = smooth_model.values.copy()
    values[3, 7] = np.nan
    with pytest.raises(ValueError, match=r"node \(row 3, column 7\) is nan"):
        gridspline.screen((smooth_model.geometry, values), [10.0], [40.0], [5.0], 0.05, 2, 2)
