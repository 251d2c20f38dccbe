"""`make bench`, models on axes: gridspline.Model.from_axes against SciPy, on one thread.

    PYTHONPATH=build/python /usr/bin/python3 bench/nd_scipy_bench.py [--points 1000000]
        [--rounds 5] [--cpu N]

- 3-D: 1,000,000 random points in a 100 x 100 x 50 grid at order 4 on every axis against
  scipy.ndimage.map_coordinates(order=3, prefilter=False) on the prefiltered array, which reads
  the same 4 x 4 x 4 coefficients per point (target: at least 5 x);
- 2-D: order 4 at 1,000,000 points on the 520 x 440 grid, from_axes and Model(kx=4, ky=4),
  against the 2-D map_coordinates(order=3, prefilter=False) (target: at least 3 x);
- the build of a 200 x 200 x 100 order-4 model (target: under 1 s) and how far it raises the
  peak resident memory above the caller's array (the in-place C++ build, where the values
  become the coefficients, is nd_spline_bench's BM_NdBuildPeakMemory: target 1.3 x);
- accuracy and speed against RegularGridInterpolator(method="cubic") on a smooth 3-D field with
  a graded depth axis: the max and RMS error against the exact field, time per 1,000 and per
  1,000,000 points (SciPy's from its 1,000-point runs, scaled: a real run would take minutes).

Timings alternate the two sides in rounds; each round takes the best of a few runs per side
and the ratio of the two, and the summary gives the median ratio and its range, so that a
shared machine's noise shows rather than decides. --cpu pins the process to one core.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import gridspline
from python_bench import best  # this folder is the script's own, first on the path

STEP = 13421773.0 / 536870912.0  # the 520 x 440 grid's spacing, in degrees


def compare(label, ours, theirs, target, rounds, runs=2):
    """Times ours and theirs in alternation; prints their best times and the ratio."""
    t_ours, t_theirs, ratios = [], [], []
    for _ in range(rounds):
        a = best(ours, runs)
        b = best(theirs, runs)
        t_ours.append(a)
        t_theirs.append(b)
        ratios.append(b / a)
    r = statistics.median(ratios)
    if target is None:
        goal = "no target"
    else:
        goal = f"target {target:g} x, {'met' if r >= target else 'NOT met'}"
    print(f"{label}: gridspline {min(t_ours) * 1e3:.1f} ms, SciPy {min(t_theirs) * 1e3:.1f} ms "
          f"(best of {rounds} rounds)")
    print(f"{label}: {r:.2f} x (rounds {min(ratios):.2f} .. {max(ratios):.2f}; {goal})")


def random_points(rng, axes, count):
    return [rng.uniform(x[0], x[-1], count) for x in axes]


def bench_3d(points, rounds):
    from scipy import ndimage

    shape = (100, 100, 50)
    axes = [np.arange(n, dtype=np.float64) for n in shape]
    rng = np.random.default_rng(1)
    values = rng.uniform(-1.0, 1.0, shape)
    model = gridspline.Model.from_axes(axes, values, orders=4)
    coef = ndimage.spline_filter(values, order=3)
    p = random_points(rng, axes, points)
    stacked = np.stack(p)
    print(f"== 3-D, {points:,} random points in a 100 x 100 x 50 grid, order 4 (cubic), "
          "one thread")
    compare("3-D against map_coordinates(order=3, prefilter=False)",
            lambda: model(*p, threads=1),
            lambda: ndimage.map_coordinates(coef, stacked, order=3, prefilter=False),
            5, rounds)
    compare("3-D gradient (value's three partials) against map_coordinates' values",
            lambda: model.gradient(*p, threads=1),
            lambda: ndimage.map_coordinates(coef, stacked, order=3, prefilter=False),
            None, max(1, rounds // 2), runs=1)


def bench_2d(points, rounds):
    from scipy import ndimage

    g = gridspline.Geometry.legacy()
    lat, lon = g.lat_nodes(), g.lon_nodes()
    rng = np.random.default_rng(2)
    values = (5.0 + 2.5 * np.sin(0.35 * (lon[None, :] - lon[0])) *
              np.cos(0.45 * (lat[:, None] - lat[0])) + rng.uniform(-0.1, 0.1, (lat.size,
                                                                               lon.size)))
    axes_model = gridspline.Model.from_axes((lat, lon), values, orders=4)
    model = gridspline.Model(values, g, kx=4, ky=4)
    coef = ndimage.spline_filter(values, order=3)
    plat = rng.uniform(lat[0], lat[-1], points)
    plon = rng.uniform(lon[0], lon[-1], points)
    # map_coordinates takes index coordinates: the same points on the same regular grid.
    stacked = np.stack([(plat - lat[0]) / STEP, (plon - lon[0]) / STEP])
    print(f"== 2-D, {points:,} random points on the {lon.size} x {lat.size} grid, order 4, "
          "one thread")
    compare("2-D from_axes against map_coordinates(order=3, prefilter=False)",
            lambda: axes_model(plat, plon, threads=1),
            lambda: ndimage.map_coordinates(coef, stacked, order=3, prefilter=False),
            3, rounds)
    compare("2-D Model(kx=4, ky=4) against map_coordinates(order=3, prefilter=False)",
            lambda: model(plat, plon, threads=1),
            lambda: ndimage.map_coordinates(coef, stacked, order=3, prefilter=False),
            3, rounds)


# The build's child: makes the values, then builds, and prints the build's time and how far
# the peak resident memory rose over the values' size. The peak is the process's own (VmHWM):
# getrusage's would start from the parent's, which an exec keeps.
BUILD_CHILD = r"""
import time
import numpy as np
import gridspline
def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024.0 for l in f if l.startswith("VmHWM:"))
shape = (200, 200, 100)
axes = [np.arange(200.0), np.arange(200.0), np.arange(100.0) * (1.0 + 0.05 * np.arange(100.0))]
values = np.random.default_rng(3).uniform(-1.0, 1.0, shape)
before = peak()
start = time.perf_counter()
model = gridspline.Model.from_axes(axes, values, orders=4)
seconds = time.perf_counter() - start
print(seconds, (peak() - before) / values.nbytes)
"""


def bench_build():
    times, rises = [], []
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", BUILD_CHILD], check=True,
                             capture_output=True, text=True).stdout.split()
        times.append(float(out[0]))
        rises.append(float(out[1]))
    t = min(times)
    rise = statistics.median(rises)
    print("== build of a 200 x 200 x 100 order-4 model (graded last axis), from Python")
    print(f"build: {t:.3f} s (best of 3; target under 1 s, {'met' if t < 1 else 'NOT met'})")
    print(f"build: the peak resident memory rises by {rise:.2f} x the values' size above the "
          "caller's array, which the model copies (the in-place build, where the values become "
          "the coefficients, is nd_spline_bench's peak_over_values: target 1.3)")


def bench_rgi(points, rounds):
    from scipy.interpolate import RegularGridInterpolator

    # Normalised coordinates; the last axis graded, dense near 0 as depth levels are.
    x = np.linspace(0.0, 1.0, 100)
    y = np.linspace(0.0, 1.0, 100)
    z = np.linspace(0.0, 1.0, 50) ** 1.5

    def field(a, b, c):
        return np.sin(3.0 * a + 0.5) * np.cos(2.0 * b - 0.3) * np.exp(-1.2 * c) + 0.3 * a * c

    values = field(*np.meshgrid(x, y, z, indexing="ij"))
    rng = np.random.default_rng(4)
    small = random_points(rng, (x, y, z), 1000)
    large = random_points(rng, (x, y, z), points)
    exact_small = field(*small)
    exact_large = field(*large)
    rgi = RegularGridInterpolator((x, y, z), values, method="cubic")
    print(f"== accuracy and speed against RegularGridInterpolator(method=\"cubic\"), a smooth "
          "100 x 100 x 50 field, graded last axis, one thread")

    def errors(out, exact):
        e = out - exact
        return np.max(np.abs(e)), np.sqrt(np.mean(e * e))

    t_rgi_build = best(lambda: RegularGridInterpolator((x, y, z), values, method="cubic"), 3)
    t_rgi = best(lambda: rgi(np.stack(small, axis=-1)), max(1, rounds // 2))
    e_rgi = errors(rgi(np.stack(small, axis=-1)), exact_small)
    print(f"{'':28} {'build':>9} {'1,000 points':>13} {'1M points':>11} {'max error':>10} "
          f"{'RMS error':>10}")
    print(f"{'SciPy RGI cubic':28} {t_rgi_build * 1e3:7.1f} ms {t_rgi * 1e3:10.1f} ms "
          f"{t_rgi * 1e3:9.0f} s {e_rgi[0]:10.2e} {e_rgi[1]:10.2e}   (1M scaled from 1,000)")
    for k in (4, 6):
        t_build = best(lambda: gridspline.Model.from_axes((x, y, z), values, orders=k), 3)
        model = gridspline.Model.from_axes((x, y, z), values, orders=k)
        t_small = best(lambda: model(*small, threads=1), 20)
        t_large = best(lambda: model(*large, threads=1), 3)
        e = errors(model(*large, threads=1), exact_large)
        e_small = errors(model(*small, threads=1), exact_small)
        name = f"gridspline order {k}"
        print(f"{name:28} {t_build * 1e3:7.1f} ms {t_small * 1e3:10.3f} ms "
              f"{t_large * 1e3:8.0f} ms {e[0]:10.2e} {e[1]:10.2e}   (1,000 points: max "
              f"{e_small[0]:.2e})")
        if k == 4:
            print(f"{'':28} (order 4 against RGI: {t_rgi / t_small:,.0f} x faster per 1,000 "
                  f"points, max error {e_small[0] / e_rgi[0]:.2f} x RGI's on the same points)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--points", type=int, default=1_000_000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cpu", type=int, help="pin to this core")
    p.add_argument("--only", choices=("3d", "2d", "build", "rgi"), action="append")
    args = p.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    parts = args.only or ["3d", "2d", "build", "rgi"]
    if "3d" in parts:
        bench_3d(args.points, args.rounds)
    if "2d" in parts:
        bench_2d(args.points, args.rounds)
    if "build" in parts:
        bench_build()
    if "rgi" in parts:
        bench_rgi(args.points, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
