"""`make bench`, Python part: gridspline against SciPy and against itself, as ratios.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--bin build/bin]
        [--points 1000000] [--dask-points 8000000] [--no-dask]

- evaluation of 1,000,000 points on the 520 x 440 grid, one thread, against SciPy's
  RectBivariateSpline(kx=2, ky=2, s=0).ev on the same grid (target: at least 10 x);
- the same with every core against one thread (target: at least 8 x on 15 cores or more), and
  on two cores (the process narrowed to two processors, two threads; target: at least 1.8 x);
- building the model from an array against SciPy's constructor (target: no slower, >= 1 x);
- examples/dask_example.py on a LocalCluster of 4 worker processes against 1 (target 3 x).
Each time is the best of several runs: the best is what a noisy, shared machine lets through.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import types

import numpy as np

import gridspline

ROOT = pathlib.Path(__file__).resolve().parents[1]


def best(f, runs):
    t = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - start)
    return t


def smooth_values(g):
    lat = g.lat_nodes()[:, None]
    lon = g.lon_nodes()[None, :]
    return (5.0 + 2.5 * np.sin(0.35 * (lon - g.lon0)) * np.cos(0.45 * (lat - g.lat0)) +
            0.8 * np.sin(1.3 * (lon - 9.0) + 0.7 * (lat - 41.0)))


def ratio_line(name, ours, theirs, target):
    r = theirs / ours
    verdict = "met" if r >= target else "NOT met"
    print(f"{name}: {r:.1f} x (target {target:g} x, {verdict})")


def bench_kernel(points):
    from scipy.interpolate import RectBivariateSpline

    g = gridspline.Geometry.legacy()
    values = smooth_values(g)
    lat_lo, lat_hi, lon_lo, lon_hi = g.window()
    rng = np.random.default_rng(1)
    lat = rng.uniform(lat_lo, lat_hi, points)
    lon = rng.uniform(lon_lo, g.lon_nodes()[-1], points)

    t_scipy_build = best(lambda: RectBivariateSpline(g.lat_nodes(), g.lon_nodes(), values,
                                                     kx=2, ky=2, s=0), 7)
    t_build = best(lambda: gridspline.Model(values, g), 7)
    scipy = RectBivariateSpline(g.lat_nodes(), g.lon_nodes(), values, kx=2, ky=2, s=0)
    model = gridspline.Model(values, g)
    t_scipy = best(lambda: scipy.ev(lat, lon), 3)
    t_one = best(lambda: model(lat, lon, threads=1), 5)
    t_all = best(lambda: model(lat, lon), 9)
    t_records = best(lambda: model.records(lat, lon), 5)
    cores = os.cpu_count()
    print(f"== gridspline, {points:,} points on the {g.nx} x {g.ny} grid ({cores} cores)")
    print(f"SciPy RectBivariateSpline(kx=2, ky=2, s=0): build {t_scipy_build * 1e3:.1f} ms, "
          f".ev {t_scipy * 1e3:.1f} ms")
    print(f"gridspline 3 x 3: build {t_build * 1e3:.1f} ms, evaluate {t_one * 1e3:.1f} ms on "
          f"one thread, {t_all * 1e3:.1f} ms on all cores; records {t_records * 1e3:.1f} ms")
    ratio_line("evaluation, one thread, against SciPy .ev", t_one, t_scipy, 10)
    same = np.array_equal(model(lat, lon, threads=1).view(np.int64),
                          model(lat, lon).view(np.int64))
    print(f"all cores and one thread give the same bits: {same}")
    if cores >= 15:
        ratio_line(f"evaluation, all {cores} cores against one thread", t_all, t_one, 8)
    else:
        print(f"evaluation, all {cores} cores against one thread: {t_one / t_all:.1f} x "
              "(the target of 8 x is for 15 cores or more)")
    two = two_core_ratio(points)
    if two is not None:
        ratio_line("evaluation, two cores against one thread", 1.0, two, 1.8)
    ratio_line("construction against SciPy's constructor", t_build, t_scipy_build, 1)


TWO_CORES = '''
import os, sys, time
import numpy as np
allowed = sorted(os.sched_getaffinity(0))[:2]
os.sched_setaffinity(0, allowed)
import gridspline
sys.path.insert(0, sys.argv[2])
from python_bench import best, smooth_values
g = gridspline.Geometry.legacy()
model = gridspline.Model(smooth_values(g), g)
lat_lo, lat_hi, lon_lo, lon_hi = g.window()
rng = np.random.default_rng(1)
n = int(sys.argv[1])
lat = rng.uniform(lat_lo, lat_hi, n)
lon = rng.uniform(lon_lo, g.lon_nodes()[-1], n)
one = best(lambda: model(lat, lon, threads=1), 5)
two = best(lambda: model(lat, lon, threads=2), 9)
print(one / two)
'''


def two_core_ratio(points):
    """One thread against two on a process narrowed to two processors (as taskset -c would),
    in a process of its own so that the module's pool is made there; None with fewer than two."""
    if len(os.sched_getaffinity(0)) < 2:
        return None
    out = subprocess.run([sys.executable, "-c", TWO_CORES, str(points),
                          str(pathlib.Path(__file__).resolve().parent)],
                         check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def bench_dask(points, chunk, bin_dir):
    from distributed import Client, LocalCluster

    path = ROOT / "examples" / "dask_example.py"
    # A module of its own outside sys.modules, so the workers receive its functions by value.
    example = types.ModuleType("dask_example")
    exec(compile(path.read_text(), str(path), "exec"), example.__dict__)
    with tempfile.TemporaryDirectory(prefix="gridspline-bench-") as work:
        work = pathlib.Path(work)
        grid = work / "QUARVEL.dat"
        if bin_dir and (pathlib.Path(bin_dir) / "make_sample").exists():
            subprocess.run([str(pathlib.Path(bin_dir) / "make_sample"), str(work), "0"],
                           check=True, capture_output=True)
        else:
            np.savetxt(grid, smooth_values(gridspline.Geometry.legacy()).reshape(-1), "%r")
        times = {}
        for workers in (1, 4):
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              dashboard_address=None, silence_logs=40) as cluster, \
                    Client(cluster) as client:
                # A folder for each run: write_records refuses one that holds parts already.
                example.run(client, grid, work / f"warm-{workers}", points=4 * chunk,
                            chunk=chunk)  # warm the workers
                t = float("inf")
                for run in range(2):
                    out = work / f"parts-{workers}-{run}"
                    t = min(t, example.run(client, grid, out, points, chunk)["seconds"])
                times[workers] = t
        print(f"== examples/dask_example.py, {points:,} points in parts of {chunk:,}")
        for w, t in times.items():
            print(f"{w} worker{'s' if w > 1 else ''}: {t:.2f} s, {points / t / 1e6:.1f} million "
                  "points/s")
        ratio_line("Dask, 4 workers against 1", times[4], times[1], 3)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", help="the build's bin folder (for make_sample)")
    p.add_argument("--points", type=int, default=1_000_000)
    p.add_argument("--dask-points", type=int, default=8_000_000)
    p.add_argument("--dask-chunk", type=int, default=500_000)
    p.add_argument("--no-dask", action="store_true")
    args = p.parse_args()
    bench_kernel(args.points)
    if not args.no_dask:
        bench_dask(args.dask_points, args.dask_chunk, args.bin)
    return 0


if __name__ == "__main__":
    sys.exit(main())
