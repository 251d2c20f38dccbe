"""Evaluates the grid model at 100,000,000 points on a Dask cluster and writes the answers as
Output.dat-layout parts, one per chunk of queries.

    PYTHONPATH=build/python /usr/bin/python3 examples/dask_example.py --grid QUARVEL.dat \\
        --out parts/ [--points 100000000] [--chunk 1000000] [--workers 4]

The queries are made chunk by chunk on the workers (each chunk from its own seed, so a run is
the same on any cluster), answered and written there: no machine ever holds more than a few
chunks. The parts, concatenated in order, are what grideval would write for the queries in
that order. With --scheduler tcp://host:8786 the same code runs on an existing cluster instead
of a local one (the workers must be able to import gridspline and to write into --out).
"""

import argparse
import os
import sys
import time

import numpy as np

import gridspline
import gridspline.dask


def _make_queries(index):
    """The queries of one chunk, from the chunk's first index as its seed: latitude and longitude
    over the window and a small margin around it (so some fall outside)."""
    out = np.empty((len(index), 2))
    if len(index):
        rng = np.random.default_rng([20240611, int(index[0])])
        out[:, 0] = rng.uniform(36.95, 48.02, len(index))
        out[:, 1] = rng.uniform(5.95, 19.02, len(index))
    return out


def queries(points, chunk):
    """(lat, lon) as lazy 1-D dask arrays of `points` queries in chunks of `chunk`."""
    import dask.array as da

    index = da.arange(points, chunks=chunk, dtype=np.int64)
    q = index.map_blocks(_make_queries, new_axis=1, chunks=(index.chunks[0], (2,)),
                         dtype=np.float64)
    return q[:, 0], q[:, 1]


def run(client, grid, out, points=100_000_000, chunk=1_000_000):
    """Loads the model, then writes out/part-NNNNN.dat for every chunk; returns a summary."""
    import dask

    model = gridspline.Model.load(grid)
    os.makedirs(out, exist_ok=True)
    lat, lon = queries(points, chunk)
    parts = gridspline.dask.write_records(model, lat, lon, out)
    start = time.perf_counter()
    counts = dask.compute(*parts, scheduler=client.get)
    seconds = time.perf_counter() - start
    return {"points": int(sum(counts)), "parts": len(counts), "seconds": seconds,
            "points_per_second": sum(counts) / seconds if seconds > 0 else float("inf")}


def main(argv=None):
    from distributed import Client, LocalCluster

    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--grid", default="QUARVEL.dat", help="grid file (QUARVEL.dat layout)")
    p.add_argument("--out", default="parts", help="folder the parts are written into")
    p.add_argument("--points", type=int, default=100_000_000)
    p.add_argument("--chunk", type=int, default=1_000_000, help="queries per part")
    p.add_argument("--workers", type=int, default=4, help="local worker processes")
    p.add_argument("--scheduler", help="address of an existing cluster's scheduler")
    args = p.parse_args(argv)
    if args.points < 1 or args.chunk < 1:
        p.error("--points and --chunk must be positive")

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        s = run(client, args.grid, args.out, args.points, args.chunk)
    except gridspline.Stop as stop:
        print(stop, file=sys.stderr)
        return 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print("%d points in %d parts under %s: %.1f s, %.1f million points/s"
          % (s["points"], s["parts"], args.out, s["seconds"], s["points_per_second"] / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
