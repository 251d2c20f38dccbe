"""Evaluation of a model over Dask collections, on any Dask scheduler (threads, processes, a
distributed cluster).

The model goes into the graph once, as one task that every block depends on; a distributed
worker fetches it once (its knots and coefficients, about 1.8 MB for the 520 x 440 grid, no
solve) and keeps it for all the blocks it runs. A worker that cannot restore it fails that task,
and ``compute()`` raises the worker's exception. Each block is evaluated by the compiled kernel
on one thread by default: Dask already runs one block per worker thread.

    import gridspline, gridspline.dask, dask.array as da
    model = gridspline.Model.load("QUARVEL.dat")
    lat = da.from_array(lat_np, chunks=1_000_000)
    values = gridspline.dask.evaluate(model, lat, lon).compute()
"""

import os as _os
import pickle as _pickle
import re as _re
import uuid as _uuid

import numpy as _np


def _shipped(model):
    """The model as a graph node: a Model becomes one task that restores it from its pickled
    bytes; a Delayed or a distributed Future (say from ``client.scatter(model,
    broadcast=True)``) is used as it is.

    The model travels as bytes and is restored by ``pickle.loads`` as a task of its own, not
    as a literal of the graph: a worker that cannot restore it (gridspline not importable
    there, or the restore raising) then fails that task, and the failure reaches the client as
    the exception of ``compute()``. A literal would be restored while the worker reads the
    graph, where a failure kills the worker, and the scheduler hands the task to the next one,
    for ever."""
    import dask
    from dask.base import tokenize
    from gridspline import AxesModel, Model

    if isinstance(model, (Model, AxesModel)):
        payload = _pickle.dumps(model, protocol=_pickle.HIGHEST_PROTOCOL)
        token = tokenize(payload)
        # The bytes as data of their own, the restore as a task on them.
        data = dask.delayed(payload, name="gridspline-model-bytes-" + token)
        return dask.delayed(_pickle.loads, pure=True)(
            data, dask_key_name="gridspline-model-" + token)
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
    folder, name = _os.path.split(path)
    _os.makedirs(folder or ".", exist_ok=True)
    # A temporary name of this attempt's own: two executions of one part (a task run again on
    # another worker) never write into one file, and the part appears whole or not at all.
    tmp = _os.path.join(folder, f".{name}.{_uuid.uuid4().hex}.tmp")
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        _os.replace(tmp, path)
    except BaseException:
        try:
            _os.unlink(tmp)
        except OSError:
            pass
        raise
    return len(data) // 37


def _part_names(pattern, count):
    """The file name of each of ``count`` parts; by default part-NNNNN.dat, with at least five
    digits and as many as the last block number needs, so that the names sort in block order
    at any count."""
    if pattern is None:
        width = max(5, len(str(max(count - 1, 0))))
        pattern = "part-{:0%dd}.dat" % width
    names = [pattern.format(i) for i in range(count)]
    if sorted(names) != names or len(set(names)) != count:
        raise ValueError(f"pattern {pattern!r} gives {count} names that do not sort in block "
                         "order (zero-pad the number to a width that covers the count)")
    if any(_os.sep in n or n in ("", ".", "..") for n in names):
        raise ValueError(f"pattern {pattern!r} must give plain file names")
    return pattern, names


def _is_part(name, prefix, suffix):
    """Whether a file name is one of a pattern's parts (at any width), or the temporary file of
    one being written."""
    if name.startswith(".") and name.endswith(".tmp"):
        name = name[1:].rsplit(".", 2)[0]
    if not (name.startswith(prefix) and name.endswith(suffix)):
        return False
    middle = name[len(prefix):len(name) - len(suffix)]
    return _re.fullmatch(r"[0-9]+", middle) is not None


def _prepare_folder(directory, pattern, clear):
    """Creates a missing folder; a folder that holds parts of the pattern already (or their
    temporary files) is refused, or emptied of them when ``clear`` is true."""
    _os.makedirs(directory, exist_ok=True)
    fields = _re.split(r"\{[^{}]*\}", pattern)
    prefix, suffix = fields[0], fields[-1]
    old = sorted(n for n in _os.listdir(directory) if _is_part(n, prefix, suffix))
    if not old:
        return
    if not clear:
        raise FileExistsError(
            f"{directory} already holds {len(old)} part file(s) ({old[0]}, ...): joined with "
            "this run's parts they would give a wrong Output.dat; remove them, choose another "
            "folder or pass clear=True")
    for n in old:
        _os.unlink(_os.path.join(directory, n))


def write_records(model, lat, lon, directory, pattern=None, threads=1, clear=False):
    """Delayed writes of the Output.dat records of 1-D dask arrays ``lat`` and ``lon``, one file
    per block in ``directory``. The parts, concatenated in name order (``cat
    directory/part-*.dat``), are the Output.dat grideval would write for the queries in that
    order. Returns a list of dask.delayed objects each computing its part's record count
    (``dask.compute(*parts)``).

    Parts are named ``part-NNNNN.dat`` by block number, zero-padded to five digits or to as
    many as the last block number needs; ``pattern`` (a format string taking the block number)
    names them otherwise, and must give names that sort in block order. The folder is created
    if missing, here on the client. A folder that already holds parts of the pattern (of an
    earlier run, at any width) is refused with ``FileExistsError``, since ``cat`` would join
    them to this run's; ``clear=True`` deletes them (and nothing else) first. Each part is
    written under a temporary name of its own (a hidden ``.part-NNNNN.dat.*.tmp``) and renamed
    when whole, so a part is whole or absent, even when its task runs twice."""
    import dask
    import dask.array as da

    lat = da.asarray(lat).astype(_np.float64)
    lon = da.asarray(lon).astype(_np.float64)
    if lat.ndim != 1 or lon.shape != lat.shape:
        raise ValueError("write_records takes two 1-D arrays of the same length")
    lon = lon.rechunk(lat.chunks)
    directory = _os.fspath(directory)
    pattern, names = _part_names(pattern, lat.numblocks[0])
    _prepare_folder(directory, pattern, clear)
    shipped = _shipped(model)
    write = dask.delayed(_write_part, pure=False)
    return [write(a, b, shipped, _os.path.join(directory, name), threads)
            for name, a, b in zip(names, lat.to_delayed(), lon.to_delayed())]
