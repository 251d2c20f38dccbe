import errno
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import gridspline
from conftest import random_queries, run, write_queries


@pytest.mark.parametrize("field", ["smooth", "noisy", "huge"])
def test_records_match_program(samples, field, tmp_path):
    """model.records and evaluate_file give grideval's Output.dat, byte for byte, on the
    program's own queries and on random ones that reach the window's edges and the strip."""
    d = samples(field)
    model = gridspline.Model.load(d / "QUARVEL.dat")

    lat, lon = gridspline.read_queries(d / "Input.dat")
    run("grideval", cwd=d)
    expected = (d / "Output.dat").read_bytes()
    assert model.records(lat, lon) == expected

    rng = np.random.default_rng(5)
    lat, lon = random_queries(rng, 3000)
    write_queries(tmp_path / "Input.dat", lat, lon)
    (tmp_path / "QUARVEL.dat").symlink_to(d / "QUARVEL.dat")
    run("grideval", cwd=tmp_path)
    expected = (tmp_path / "Output.dat").read_bytes()
    assert model.records(lat, lon) == expected

    out = tmp_path / "mine.dat"
    out.write_bytes(b"x" * 500_000)  # an old, longer file: the records end it
    assert gridspline.evaluate_file(model, tmp_path / "Input.dat", out) == 3000
    assert out.read_bytes() == expected


def test_values_at_nodes_are_node_values(samples, smooth_model):
    g = smooth_model.geometry
    values = smooth_model.values
    lat = g.lat_nodes()[:, None]
    lon = g.lon_nodes()[None, :]
    v = smooth_model(lat, lon)
    assert v.shape == (g.ny, g.nx)
    # The last row lies above the window's upper bound (47.97500016 > 47.9749985).
    assert np.isnan(v[-1]).all()
    np.testing.assert_allclose(v[:-1], values[:-1], rtol=0, atol=1e-12)
    assert v[0, 0] == pytest.approx(values[0, 0], abs=1e-13)


def test_window(smooth_model):
    g = smooth_model.geometry
    lat_lo, lat_hi, lon_lo, lon_hi = g.window()
    last_knot = smooth_model.x_knots[g.nx]
    assert g.lon_nodes()[-1] < last_knot < lon_hi
    outside = [(36.99999999, 10.0), (47.975, 10.0), (40.0, 5.99999999),
               (40.0, np.nextafter(lon_hi, 99)), (np.nextafter(lat_hi, 99), 10.0),
               (-np.inf, 10.0), (40.0, np.inf), (np.nan, 10.0), (40.0, np.nan)]
    lat, lon = np.array(outside).T
    assert np.isnan(smooth_model(lat, lon)).all()
    # The bounds are inside, and a longitude beyond the last knot takes the value there.
    inside = smooth_model([lat_lo, lat_hi, 40.0, 40.0], [lon_lo, lon_hi, 18.9750003, last_knot])
    assert np.isfinite(inside).all()
    assert inside[2] == inside[3]


def test_broadcasting_and_scalars(smooth_model):
    lat = np.linspace(38, 47, 7)
    lon = np.linspace(7, 18, 5)
    grid = smooth_model(lat[:, None], lon)
    assert grid.shape == (7, 5)
    assert grid[3, 2] == smooth_model(lat[3], lon[2])
    assert isinstance(smooth_model(40.0, 10.0), np.floating)
    assert smooth_model([], []).shape == (0,)
    fortran = np.asfortranarray(np.tile(lat, (5, 1)).T)
    assert (smooth_model(fortran, lon) == grid).all()


def test_thread_count_changes_no_bit(smooth_model):
    rng = np.random.default_rng(11)
    lat, lon = random_queries(rng, 300_000)
    one = smooth_model(lat, lon, threads=1)
    records = smooth_model.records(lat, lon, threads=1)
    for threads in (2, 3, 8, 15, None):
        assert smooth_model(lat, lon, threads=threads).tobytes() == one.tobytes()
        assert smooth_model.records(lat, lon, threads=threads) == records
    with pytest.raises(ValueError):
        smooth_model(lat, lon, threads=0)


def test_pickle_carries_the_spline(smooth_model):
    data = pickle.dumps(smooth_model)
    copy = pickle.loads(data)
    g = smooth_model.geometry
    # Knots and coefficients, not the node values as well.
    assert len(data) < 1.2 * (g.nx * g.ny + g.nx + g.ny + 6) * 8
    assert copy.values is None and copy.geometry == g
    assert (copy.kx, copy.ky) == (smooth_model.kx, smooth_model.ky)
    assert (copy.coefficients == smooth_model.coefficients).all()
    rng = np.random.default_rng(3)
    lat, lon = random_queries(rng, 20_000)
    assert copy(lat, lon).tobytes() == smooth_model(lat, lon).tobytes()
    assert copy.records(lat, lon) == smooth_model.records(lat, lon)
    assert pickle.loads(pickle.dumps(g)) == g


@pytest.mark.parametrize("text, number", [
    (None, 29),                      # no such file
    ("1.0\n2.0\nabc\n", 59),         # not a number
    ("1.0\n1E.5\n", 64),             # well formed for the scan, not a number
    ("1.0\n" * 1000, 24),            # one grid short
])
def test_load_stops(tmp_path, text, number):
    """A missing, malformed or short grid file raises Stop with grideval's message line."""
    path = tmp_path / "QUARVEL.dat"
    if text is not None:
        path.write_text(text)
    with pytest.raises(gridspline.Stop) as caught:
        gridspline.Model.load(path)
    stop = caught.value
    assert (stop.number, stop.unit, stop.path) == (number, 1, str(path))
    program = run("grideval", cwd=tmp_path, check=False)
    assert program.returncode == number
    assert str(stop) == program.stderr.decode().splitlines()[0]


def test_query_file_stops(smooth_model, tmp_path):
    with pytest.raises(gridspline.Stop) as caught:
        gridspline.evaluate_file(smooth_model, tmp_path / "none.dat", tmp_path / "out.dat")
    assert caught.value.number == 29 and not (tmp_path / "out.dat").exists()
    (tmp_path / "in.dat").write_text("40.0 10.0\n41.0 x\n")
    with pytest.raises(gridspline.Stop) as caught:
        gridspline.evaluate_file(smooth_model, tmp_path / "in.dat", tmp_path / "out.dat")
    assert caught.value.number == 59
    # The record written before the stop stays.
    assert len((tmp_path / "out.dat").read_bytes()) == 37


def test_model_from_array_and_geometry():
    g = gridspline.Geometry(40, 30, 10.0, -5.0, 0.5)
    lat = g.lat_nodes()[:, None]
    lon = g.lon_nodes()[None, :]
    values = np.sin(lat / 3) * np.cos(lon / 4)
    model = gridspline.Model(values, g, kx=4, ky=2)
    assert (model.kx, model.ky) == (4, 2)
    inner = model(lat[:-1], lon[:, :-1])
    np.testing.assert_allclose(inner, values[:-1, :-1], atol=1e-12)
    values[0, 0] = 99.0  # the model keeps its own copy
    assert model.values[0, 0] != 99.0
    with pytest.raises(ValueError):
        gridspline.Model(values.T, g)
    with pytest.raises(ValueError):
        gridspline.Geometry(0, 30, 10.0, -5.0, 0.5)
    with pytest.raises(ValueError):
        gridspline.Geometry(40, 30, 10.0, -5.0, -0.5)
    assert gridspline.Geometry.legacy() == gridspline.Geometry(520, 440, 37.0, 6.0)
    assert gridspline.STEP == 13421773 / 2**29


def test_kernel_messages():
    """A fatal condition raises KernelError with the kernel's records, nothing printed; a
    warning is a KernelWarning and the model stands."""
    g = gridspline.Geometry(3, 3, 0.0, 0.0, 1.0)
    with pytest.raises(gridspline.KernelError) as caught:
        gridspline.Model(np.ones((3, 3)), g, kx=4, ky=2)
    assert (caught.value.kind, caught.value.code) == (5, 2)
    assert "DBSNAK" in str(caught.value)
    # Finite nodes whose solve overflows: the refinement along x cannot be judged a success.
    values = np.full((3, 3), 1.7e308)
    values[::2, ::2] = values[1::2, 1::2] = -1.7e308
    with pytest.warns(gridspline.KernelWarning, match="refinement failed") as caught:
        model = gridspline.Model(values, g, kx=3, ky=3)
    assert len(caught) == 1
    assert np.isnan(model(1.0, 1.0))
    with warnings.catch_warnings():
        warnings.simplefilter("error", gridspline.KernelWarning)
        with pytest.raises(gridspline.KernelWarning):
            gridspline.Model(values, g, kx=3, ky=3)


def test_no_output_on_the_console(capfd, smooth_model):
    smooth_model([40.0, 50.0], [10.0, 18.9750003])
    gridspline.Model(smooth_model.values)
    assert capfd.readouterr() == ("", "")


def test_files_from_many_threads(samples, smooth_model, tmp_path):
    """Loads and query files from several threads at once give what one thread gives."""
    from concurrent.futures import ThreadPoolExecutor

    d = samples("smooth")
    expected = smooth_model.records(*gridspline.read_queries(d / "Input.dat"))

    def job(k):
        m = gridspline.Model.load(d / "QUARVEL.dat")
        out = tmp_path / f"out-{k}.dat"
        gridspline.evaluate_file(m, d / "Input.dat", out)
        return out.read_bytes(), m.coefficients.tobytes()

    with ThreadPoolExecutor(6) as pool:
        results = list(pool.map(job, range(12)))
    assert all(r[0] == expected for r in results)
    assert all(r[1] == smooth_model.coefficients.tobytes() for r in results)


def test_a_load_waiting_on_its_file_holds_up_no_other_load(samples, smooth_model, tmp_path):
    """Each grid load reads on units of its own: one blocked on its file (a FIFO whose writer has
    not written yet) does not keep a load in another thread from running to its end."""
    import os
    import time
    from concurrent.futures import ThreadPoolExecutor

    grid = samples("smooth") / "QUARVEL.dat"
    fifo = tmp_path / "grid.fifo"
    os.mkfifo(fifo)
    with ThreadPoolExecutor(2) as pool:
        waiting = pool.submit(gridspline.Model.load, fifo)
        # A writer's non-blocking open succeeds only once the reader has the FIFO open, that is
        # once the waiting load is inside the loader.
        writer = None
        for _ in range(6000):
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                time.sleep(0.01)
        assert writer is not None, "the load never opened its file"
        try:
            other = pool.submit(gridspline.Model.load, grid).result(timeout=60)
            assert not waiting.done()
        finally:
            os.set_blocking(writer, True)
            with os.fdopen(writer, "wb") as w:
                w.write(grid.read_bytes())
        assert waiting.result().coefficients.tobytes() == smooth_model.coefficients.tobytes()
    assert other.coefficients.tobytes() == smooth_model.coefficients.tobytes()
def small_model(kx=3, ky=3):
    g = gridspline.Geometry(8, 6, 40.0, 10.0, 0.5)
    values = np.add.outer(np.arange(6.0), np.arange(8.0) ** 2)
    return gridspline.Model(values, g, kx=kx, ky=ky)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_node_refused(bad):
    """A node no grid file can hold is refused by its row and column, instead of a model that
    is NaN everywhere."""
    values = small_model().values.copy()
    values[4, 2] = bad
    with pytest.raises(ValueError, match=rf"^node \(row 4, column 2\) is {bad!r}"):
        gridspline.Model(values, gridspline.Geometry(8, 6, 40.0, 10.0, 0.5))


@pytest.mark.parametrize("count", [31, 40])
def test_load_refuses_more_values_than_nodes(tmp_path, count):
    """A file holding more values than the geometry's nodes is a grid of another size: refused
    with the option run's words; exactly the count loads, fewer is grideval's stop 24."""
    g = gridspline.Geometry(6, 5, 40.0, 10.0, 0.5)
    grid = tmp_path / "grid.txt"
    grid.write_text("".join(f"{v}\n" for v in range(1, count + 1)))
    (tmp_path / "q.txt").write_text("40.5 10.5\n")
    program = run("grideval", "--grid", "grid.txt", "--nodes", 6, 5, "--origin", 40, 10,
                  "--step", 0.5, "--input", "q.txt", "--output", "o.txt", cwd=tmp_path,
                  check=False)
    assert program.returncode == 65
    with pytest.raises(ValueError) as caught:
        gridspline.Model.load(grid, g)
    expected = program.stderr.decode().splitlines()[0].replace("grideval: grid.txt", str(grid))
    assert str(caught.value) == expected
    grid.write_text("".join(f"{v}\n" for v in range(1, 31)))
    assert gridspline.Model.load(grid, g).values[4, 5] == 30.0
    grid.write_text("".join(f"{v}\n" for v in range(1, 30)))
    with pytest.raises(gridspline.Stop) as caught:
        gridspline.Model.load(grid, g)
    assert caught.value.number == 24


def _nan_knot(a):
    a["x_knots"][5] = np.nan


def _swapped_knots(a):
    a["y_knots"][[3, 4]] = a["y_knots"][[4, 3]]


def _moved_knot(a):
    a["x_knots"][6] += 1e-9


def _moved_geometry(a):
    g = a["geometry"]
    a["geometry"] = gridspline.Geometry(g.nx, g.ny, g.lat0 + 0.5, g.lon0, g.step)


def _other_order(a):
    a["kx"] = 4


def _short_knots(a):
    a["y_knots"] = a["y_knots"][:-1]


@pytest.mark.parametrize("tamper, match", [
    (_nan_knot, r"^longitude knot 5 is nan where the geometry puts "),
    (_swapped_knots, r"^latitude knot 3 is "),
    (_moved_knot, r"^longitude knot 6 is "),
    (_moved_geometry, r"^latitude knot 0 is 40.0 where the geometry puts 40.5"),
    (_other_order, r"^the longitude knots are not the 12 knots of the geometry"),
    (_short_knots, r"^the latitude knots are not the 9 knots of the geometry"),
])
def test_tampered_pickle_refused(tamper, match):
    """Unpickling checks the knots against those the geometry and orders give: a stored model
    altered on its way, or one for another geometry, is refused instead of evaluated."""
    model = small_model()
    restore, args = model.__reduce__()
    names = ["geometry", "kx", "ky", "x_knots", "y_knots", "coefficients"]
    parts = dict(zip(names, args))
    tamper(parts)

    class Tampered:
        def __reduce__(self):
            return restore, tuple(parts[n] for n in names)

    data = pickle.dumps(Tampered())
    with pytest.raises(ValueError, match=match):
        pickle.loads(data)
    # Untouched, the same parts restore the model.
    assert pickle.loads(pickle.dumps(model)).records(41.2, 11.7) == model.records(41.2, 11.7)


def _fifo_child():
    return (
        "import sys, numpy as np, gridspline\n"
        "g = gridspline.Geometry(8, 6, 40.0, 10.0, 0.5)\n"
        "model = gridspline.Model(np.add.outer(np.arange(6.0), np.arange(8.0)), g)\n"
        "gridspline.evaluate_file(model, sys.argv[1], sys.argv[2])\n"
        "print('returned', flush=True)\n")


def test_control_c_ends_evaluate_file_on_a_fifo(tmp_path):
    """Control-C ends evaluate_file with KeyboardInterrupt while it waits for queries from a
    FIFO whose writer stays open; the records written before stay."""
    fifo = tmp_path / "queries"
    out = tmp_path / "out.dat"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", _fifo_child(), str(fifo), str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = None
    try:
        deadline = time.monotonic() + 60
        while writer is None and time.monotonic() < deadline and child.poll() is None:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                time.sleep(0.01)
        assert writer is not None, child.communicate()
        os.write(writer, b"41.0 11.0\n")
        # Once the answer is written, the child waits for the next query.
        while time.monotonic() < deadline and child.poll() is None and (
                not out.exists() or out.stat().st_size < 37):
            time.sleep(0.01)
        assert out.stat().st_size == 37
        child.send_signal(signal.SIGINT)
        try:
            stdout, stderr = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("evaluate_file went on waiting after control-C")
    finally:
        if writer is not None:
            os.close(writer)
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == -signal.SIGINT
    assert stderr.decode().rstrip().endswith("KeyboardInterrupt") and stdout == b""


@pytest.mark.parametrize("call", ["values", "records"])
def test_signal_handlers_run_during_a_long_call(call):
    """A long model() or records() call runs Python's signal handlers between blocks, on the
    main thread: a handler that changes the queries changes the rest of the call's answers,
    and one that raises ends the call with its exception."""
    g = gridspline.Geometry(40, 30, 10.0, -5.0, 0.5)
    rng = np.random.default_rng(4)
    model = gridspline.Model(rng.random((30, 40)), g, kx=10, ky=10)  # orders that take time
    n = 1_000_000  # about a second uninterrupted, on one thread
    lat = rng.uniform(11.0, 23.0, n)
    lon = rng.uniform(-4.0, 13.0, n)
    evaluate = model if call == "values" else model.records
    inside = threading.Event()

    def send():
        inside.wait()
        time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGUSR1)

    def moved(signum, frame):
        lat[:] = np.nan  # every query not answered yet falls outside the window

    class Raised(Exception):
        pass

    def raising(signum, frame):
        raise Raised

    previous = signal.signal(signal.SIGUSR1, moved)
    try:
        sender = threading.Thread(target=send)
        sender.start()
        inside.set()
        got = evaluate(lat, lon, threads=1)
        sender.join()
        if call == "records":  # outside the window, the value field is the sentinel's stars
            answered = np.frombuffer(got, np.uint8).reshape(n, 37)[:, 34] != ord("*")
        else:
            answered = np.isfinite(got)
        k = int(answered.argmin())
        assert 0 < k < n and answered[:k].all() and not answered[k:].any()

        signal.signal(signal.SIGUSR1, raising)
        lat = rng.uniform(11.0, 23.0, n)
        inside.clear()
        sender = threading.Thread(target=send)
        sender.start()
        inside.set()
        with pytest.raises(Raised):
            evaluate(lat, lon, threads=3)
        sender.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
