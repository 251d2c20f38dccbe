"""Evaluation of a model over Dask collections, on any Dask scheduler (threads, processes, a
distributed cluster).

The model goes into the graph once, as one task that every block depends on; a distributed
worker fetches it once (its knots and coefficients, about 1.8 MB for the 520 x 440 grid, no
solve) and keeps it for all the blocks it runs. Each block is evaluated by the compiled kernel
on one thread by default: Dask already runs one block per worker thread.

    import gridspline, gridspline.dask, dask.array as da
    model = gridspline.Model.load("QUARVEL.dat")
    lat = da.from_array(lat_np, chunks=1_000_000)
    values = gridspline.dask.evaluate(model, lat, lon).compute()
"""

import os as _os

import numpy as _np


def _shipped(model):
    """The model as a graph node: a Model becomes one delayed task; a Delayed or a distributed
    Future (say from ``client.scatter(model, broadcast=True)``) is used as it is."""
    import dask
    from gridspline import AxesModel, Model

    if isinstance(model, (Model, AxesModel)):
        return dask.delayed(model, pure=False, traverse=False)
    return model


def _evaluate_block(model, threads, *coords):
    return model(*coords, threads=threads)


def evaluate(model, *coords, threads=1):
    """The model's values at the points of dask arrays (or array-likes), one per axis of the
    model (lat, lon for a Model), broadcast against each other: a dask array of float64 with
    the blocks of the broadcast inputs."""
    import dask.array as da

    if not coords:
        raise ValueError("evaluate takes one coordinate array per axis of the model")
    coords = da.broadcast_arrays(*(da.asarray(c).astype(_np.float64) for c in coords))
    coords = [coords[0]] + [c.rechunk(coords[0].chunks) for c in coords[1:]]
    return da.map_blocks(_evaluate_block, _shipped(model), threads, *coords,
                         dtype=_np.float64, meta=_np.empty((0,) * coords[0].ndim, _np.float64))


def _evaluate_partition(frame, model, lat, lon, name, threads):
    out = frame.copy()
    out[name] = model(frame[lat].to_numpy(_np.float64), frame[lon].to_numpy(_np.float64),
                      threads=threads)
    return out


def evaluate_frame(model, frame, lat="lat", lon="lon", name="value", threads=1):
    """A dask (or pandas) dataframe with a float64 column ``name`` added: the model's value at
    the columns ``lat`` and ``lon`` of each row."""
    import dask.dataframe as dd

    if not isinstance(frame, dd.DataFrame):
        frame = dd.from_pandas(frame, npartitions=1)
    meta = frame._meta.copy()
    meta[name] = _np.array([], dtype=_np.float64)
    return frame.map_partitions(_evaluate_partition, _shipped(model), lat, lon, name, threads,
                                meta=meta)


def _write_part(lat, lon, model, path, threads):
    data = model.records(_np.ravel(lat), _np.ravel(lon), threads=threads)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(data)
    _os.replace(tmp, path)  # a part is either whole or absent
    return len(data) // 37


def write_records(model, lat, lon, directory, pattern="part-{:05d}.dat", threads=1):
    """Delayed writes of the Output.dat records of 1-D dask arrays ``lat`` and ``lon``, one file
    per block, named by ``pattern`` with the block number. The parts, concatenated in order,
    are the Output.dat grideval would write for the queries in that order. Returns a list of
    dask.delayed objects each computing its part's record count (``dask.compute(*parts)``)."""
    import dask
    import dask.array as da

    lat = da.asarray(lat).astype(_np.float64)
    lon = da.asarray(lon).astype(_np.float64)
    if lat.ndim != 1 or lon.shape != lat.shape:
        raise ValueError("write_records takes two 1-D arrays of the same length")
    lon = lon.rechunk(lat.chunks)
    shipped = _shipped(model)
    write = dask.delayed(_write_part, pure=False)
    return [write(a, b, shipped, _os.path.join(_os.fspath(directory), pattern.format(i)),
                  threads)
            for i, (a, b) in enumerate(zip(lat.to_delayed(), lon.to_delayed()))]
