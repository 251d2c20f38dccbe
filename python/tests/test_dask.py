import pathlib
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
    holders = [k for k, v in graph.items() if isinstance(v, gridspline.Model)]
    assert len(holders) == 1
    # Every block names that key rather than carrying a copy.
    blocks = [v for k, v in graph.items() if isinstance(k, tuple) and "evaluate" in k[0]]
    assert len(blocks) == 10 and all(holders[0] in v for v in blocks)
