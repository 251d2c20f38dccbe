import importlib
import os
import pathlib
import pickle
import types

import numpy as np
import pytest

import gridspline
from conftest import ROOT, random_queries

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.array as da  # noqa: E402
import gridspline.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    """A LocalCluster of two worker processes, shut down cleanly after the module's tests."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def test_dask_matches_in_process(client, smooth_model, tmp_path):
    rng = np.random.default_rng(21)
    lat, lon = random_queries(rng, 60_000)
    expected = smooth_model(lat, lon)
    dlat = da.from_array(lat, chunks=7_000)
    dlon = da.from_array(lon, chunks=11_000)  # other blocks: rechunked to lat's
    got = gridspline.dask.evaluate(smooth_model, dlat, dlon).compute()
    assert got.tobytes() == expected.tobytes()
    # Broadcasting, and a model scattered beforehand.
    shipped = client.scatter(smooth_model, broadcast=True)
    grid = gridspline.dask.evaluate(shipped, da.from_array(lat[:40, None], chunks=(10, 1)),
                                    lon[:30][None, :]).compute()
    assert grid.tobytes() == smooth_model(lat[:40, None], lon[:30]).tobytes()
    # Output.dat parts.
    parts = gridspline.dask.write_records(smooth_model, dlat, dlon, tmp_path)
    counts = dask.compute(*parts)
    assert sum(counts) == len(lat) and len(counts) == dlat.numblocks[0]
    joined = b"".join(p.read_bytes() for p in sorted(tmp_path.glob("part-*.dat")))
    assert joined == smooth_model.records(lat, lon)


def test_dask_dataframe(client, smooth_model):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    rng = np.random.default_rng(8)
    lat, lon = random_queries(rng, 20_000)
    frame = dd.from_pandas(pd.DataFrame({"lat": lat, "lon": lon, "id": np.arange(len(lat))}),
                           npartitions=5)
    out = gridspline.dask.evaluate_frame(smooth_model, frame).compute()
    assert list(out.columns) == ["lat", "lon", "id", "value"]
    assert out["value"].to_numpy().tobytes() == smooth_model(lat, lon).tobytes()


def test_example_runs_small(client, smooth_model, samples, tmp_path):
    """examples/dask_example.py at a small size: its parts are the records of its queries."""
    path = ROOT / "examples" / "dask_example.py"
    # A module of its own outside sys.modules, so the workers receive its functions by value.
    example = types.ModuleType("dask_example")
    exec(compile(path.read_text(), str(path), "exec"), example.__dict__)
    grid = samples("smooth") / "QUARVEL.dat"
    summary = example.run(client, grid, tmp_path, points=250_000, chunk=60_000)
    assert summary["points"] == 250_000 and summary["parts"] == 5
    lat, lon = dask.compute(*example.queries(250_000, 60_000))
    joined = b"".join(p.read_bytes() for p in sorted(pathlib.Path(tmp_path).glob("part-*.dat")))
    assert joined == smooth_model.records(lat, lon)


def test_model_enters_the_graph_once(smooth_model):
    lat = da.from_array(np.linspace(38, 47, 1000), chunks=100)
    graph = dict(gridspline.dask.evaluate(smooth_model, lat, 10.0).__dask_graph__())
    # The model travels as its pickled bytes, restored by a task of its own.
    holders = [k for k, v in graph.items()
               if isinstance(v, tuple) and v and v[0] is pickle.loads]
    assert len(holders) == 1
    restored = pickle.loads(graph[graph[holders[0]][1]])
    assert isinstance(restored, gridspline.Model)
    assert (restored.coefficients == smooth_model.coefficients).all()
    # Every block names that key rather than carrying a copy.
    blocks = [v for k, v in graph.items() if isinstance(k, tuple) and "evaluate" in k[0]]
    assert len(blocks) == 10 and all(holders[0] in v for v in blocks)


def lat_lon(n, chunks):
    lat = np.linspace(38.0, 47.0, n)
    lon = np.linspace(7.0, 18.0, n)
    return lat, lon, da.from_array(lat, chunks=chunks), da.from_array(lon, chunks=chunks)


def test_part_names_sort_at_any_count():
    """Part names are zero-padded to five digits, or to as many as the last block number
    needs, so that ``cat part-*.dat`` joins them in block order at any count; a pattern whose
    names would not sort is refused."""
    pattern, names = gridspline.dask._part_names(None, 100_001)
    assert names[:2] == ["part-000000.dat", "part-000001.dat"]
    assert names[-1] == "part-100000.dat" and sorted(names) == names
    assert gridspline.dask._part_names(None, 7)[1][-1] == "part-00006.dat"  # as before
    assert gridspline.dask._part_names(None, 100_000)[1][-1] == "part-99999.dat"
    assert gridspline.dask._part_names("chunk{:03d}.txt", 1000)[1][-1] == "chunk999.txt"
    for pattern, count in (("part-{}.dat", 11), ("part-{:05d}.dat", 100_001), ("p.dat", 2),
                           ("sub/{:05d}.dat", 3)):
        with pytest.raises(ValueError):
            gridspline.dask._part_names(pattern, count)


def test_part_folder(smooth_model, tmp_path):
    """A missing folder is created; one holding parts of an earlier run (at any width, or
    their temporary files) is refused before anything is written, or cleared of them (and
    of nothing else) when asked."""
    lat, lon, dlat, dlon = lat_lon(1000, 300)
    folder = tmp_path / "new" / "parts"
    counts = dask.compute(*gridspline.dask.write_records(smooth_model, dlat, dlon, folder))
    assert counts == (300, 300, 300, 100)
    assert sorted(os.listdir(folder)) == [f"part-0000{i}.dat" for i in range(4)]

    (folder / "notes.txt").write_text("kept")
    _, _, dlat2, dlon2 = lat_lon(1000, 500)
    for stale in ("part-00003.dat", "part-100000.dat", ".part-00001.dat.0a1b.tmp"):
        for name in os.listdir(folder):
            if name != "notes.txt":
                os.unlink(folder / name)
        (folder / stale).write_bytes(b"old")
        with pytest.raises(FileExistsError, match="clear=True"):
            gridspline.dask.write_records(smooth_model, dlat2, dlon2, folder)
        assert sorted(os.listdir(folder)) == sorted(["notes.txt", stale])
    parts = gridspline.dask.write_records(smooth_model, dlat2, dlon2, folder, clear=True)
    assert dask.compute(*parts) == (500, 500)
    assert sorted(os.listdir(folder)) == ["notes.txt", "part-00000.dat", "part-00001.dat"]
    joined = b"".join((folder / f"part-0000{i}.dat").read_bytes() for i in range(2))
    assert joined == smooth_model.records(lat, lon)


def test_part_attempts_write_files_of_their_own(smooth_model, tmp_path, monkeypatch):
    """A part's task run a second time while the first run is writing (a retry that overlaps
    it): each attempt writes a temporary file of its own, both succeed, and the part is the
    whole of one of them, with no temporary file left."""
    lat, lon, _, _ = lat_lon(500, 500)
    expected = smooth_model.records(lat, lon)
    path = str(tmp_path / "part-00000.dat")
    real_open = open
    opened = []

    class Interrupted:
        """The first attempt's file: the second attempt runs whole in the middle of its
        write."""

        def __init__(self, f):
            self.f = f

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return self.f.__exit__(*exc)

        def write(self, data):
            n = self.f.write(data[:100])
            assert gridspline.dask._write_part(lat, lon, smooth_model, path, 1) == 500
            return n + self.f.write(data[100:])

    def watched_open(name, mode="r", *args, **kwargs):
        opened.append(name)
        f = real_open(name, mode, *args, **kwargs)
        return Interrupted(f) if len(opened) == 1 else f

    monkeypatch.setattr(gridspline.dask, "open", watched_open, raising=False)
    assert gridspline.dask._write_part(lat, lon, smooth_model, path, 1) == 500
    assert len(set(opened)) == 2 and path not in opened
    assert os.listdir(tmp_path) == ["part-00000.dat"]
    assert pathlib.Path(path).read_bytes() == expected


@pytest.mark.parametrize("restore, error", [
    # gridspline not importable on the worker
    ((importlib.import_module, ("gridspline_on_no_worker",)), ModuleNotFoundError),
    # its restore raising: knots that are not the geometry's
    (None, ValueError),
])
def test_workers_that_cannot_restore_the_model_fail_the_compute(
        client, smooth_model, tmp_path, monkeypatch, restore, error):
    """A worker that cannot restore the model fails its task, and compute() raises that on the
    client, where it used to hang while workers died one after another."""
    if restore is None:
        func, args = smooth_model.__reduce__()
        x_knots = args[3].copy()
        x_knots[7] = np.nan
        restore = (func, args[:3] + (x_knots,) + args[4:])
    monkeypatch.setattr(gridspline.Model, "__reduce__", lambda self: restore)
    _, _, dlat, dlon = lat_lon(1000, 250)
    values = client.compute(gridspline.dask.evaluate(smooth_model, dlat, dlon))
    with pytest.raises(error):
        values.result(timeout=60)
    parts = client.compute(gridspline.dask.write_records(smooth_model, dlat, dlon, tmp_path))
    with pytest.raises(error):
        client.gather(parts)
    assert os.listdir(tmp_path) == []
