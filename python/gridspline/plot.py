"""A screening map: the grid as a shaded image, the observations gridscreen kept coloured by
their residual and the ones it rejected marked, written as a PNG.

    python3 -m gridspline.plot [--grid QUARVEL.dat] [--accepted valores.dat]
                               [--rejected valores_malos.dat] [--orders KX KY | --report FILE]
                               [--size 1200x900] [--dpi 100] [-o screening.png]

The residual of a kept observation is the spline's value rounded to single minus the observed
value, with the orders gridscreen chose: give them with --orders, or --report with a file
holding what gridscreen printed. The first records of valores.dat can be observations outside
the grid window that gridscreen passed on unjudged; they lie off the map and are only counted.
"""

import argparse
import os
import re
import sys

import numpy as np


def _read(path, columns):
    from gridspline import _core

    if not os.path.exists(path):
        return np.empty((0, columns), np.float32)
    return _core.read_list_file(os.fspath(path), columns, True)


def orders_from_report(text):
    """The orders in a gridscreen report ("Order in the X-direction= 3" ...)."""
    found = {}
    for axis in ("X", "Y"):
        m = re.search(r"Order in the %s-direction=\s*(-?\d+)" % axis, text)
        if m is None:
            raise ValueError("the report holds no order in the %s direction" % axis)
        found[axis] = int(m.group(1))
    return found["X"], found["Y"]


def draw(model, accepted, rejected, path, size=(1200, 900), dpi=100):
    """Draws the map of ``model`` (a gridspline.Model holding its values) with ``accepted``
    (rows lon, lat, value) and ``rejected`` (rows lon, lat, value, fitted) into a PNG of exactly
    ``size`` pixels. Returns the counts drawn (kept, rejected, outside)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.colors import TwoSlopeNorm
    from matplotlib.figure import Figure

    g = model.geometry
    lat_lo, lat_hi, lon_lo, lon_hi = g.window()
    inside = ((accepted[:, 1] > lat_lo) & (accepted[:, 1] < lat_hi) &
              (accepted[:, 0] > lon_lo) & (accepted[:, 0] < lon_hi))
    kept = accepted[inside]
    fitted = model(kept[:, 1].astype(np.float64), kept[:, 0].astype(np.float64),
                   threads=1).astype(np.float32)
    residual = fitted - kept[:, 2]

    fig = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    half_lon, half_lat = g.lon_step / 2, g.lat_step / 2
    extent = (g.lon0 - half_lon, g.lon0 + (g.nx - 1) * g.lon_step + half_lon,
              g.lat0 - half_lat, g.lat0 + (g.ny - 1) * g.lat_step + half_lat)
    image = ax.imshow(model.values, origin="lower", extent=extent, cmap="Greys",
                      interpolation="nearest", aspect="auto")
    fig.colorbar(image, ax=ax, label="grid value", location="bottom", fraction=0.05, pad=0.01)
    if len(kept):
        bound = float(np.nanmax(np.abs(residual))) if np.isfinite(residual).any() else 1.0
        bound = bound if bound > 0 else 1.0
        dots = ax.scatter(kept[:, 0], kept[:, 1], c=residual, s=10, cmap="coolwarm",
                          norm=TwoSlopeNorm(0.0, -bound, bound), edgecolors="none")
        fig.colorbar(dots, ax=ax, label="residual (fitted - observed)", fraction=0.05,
                     pad=0.01)
    if len(rejected):
        ax.scatter(rejected[:, 0], rejected[:, 1], marker="x", s=30, c="black",
                   linewidths=1.2, label="rejected (%d)" % len(rejected))
        ax.legend(loc="upper right")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_xlabel("longitude (degrees east)")
    ax.set_ylabel("latitude (degrees north)")
    outside = len(accepted) - len(kept)
    ax.set_title("orders %d x %d: %d kept, %d rejected, %d outside the window"
                 % (model.kx, model.ky, len(kept), len(rejected), outside))
    fig.savefig(path, format="png", dpi=dpi)
    return len(kept), len(rejected), outside


def _size(text):
    m = re.fullmatch(r"(\d+)x(\d+)", text)
    if m is None or int(m.group(1)) < 50 or int(m.group(2)) < 50:
        raise argparse.ArgumentTypeError("size is WIDTHxHEIGHT in pixels, each at least 50")
    return int(m.group(1)), int(m.group(2))


def main(argv=None):
    import gridspline

    p = argparse.ArgumentParser(prog="python3 -m gridspline.plot",
                                description="Draws a screening map from gridscreen's files.")
    p.add_argument("--grid", default="QUARVEL.dat", help="grid file (QUARVEL.dat layout)")
    p.add_argument("--accepted", default="valores.dat", help="gridscreen's valores.dat")
    p.add_argument("--rejected", default="valores_malos.dat",
                   help="gridscreen's valores_malos.dat")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--orders", nargs=2, type=int, metavar=("KX", "KY"),
                       help="the orders gridscreen chose (default 3 3)")
    group.add_argument("--report", help="a file holding what gridscreen printed")
    p.add_argument("--size", type=_size, default=(1200, 900), help="WIDTHxHEIGHT in pixels")
    p.add_argument("--dpi", type=int, default=100)
    p.add_argument("-o", "--output", default="screening.png", help="PNG file written")
    args = p.parse_args(argv)

    if args.report:
        with open(args.report, encoding="latin-1") as f:
            kx, ky = orders_from_report(f.read())
    else:
        kx, ky = args.orders or (3, 3)
    try:
        model = gridspline.Model.load(args.grid, kx=kx, ky=ky)
        accepted = _read(args.accepted, 3)
        rejected = _read(args.rejected, 4)
    except gridspline.Stop as stop:
        print(stop, file=sys.stderr)
        return 1
    kept, bad, outside = draw(model, accepted, rejected, args.output, args.size, args.dpi)
    print("%s: %d kept, %d rejected, %d outside the window" % (args.output, kept, bad, outside))
    return 0


if __name__ == "__main__":
    sys.exit(main())
