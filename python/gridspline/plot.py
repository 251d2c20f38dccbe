"""A screening map: the grid as a shaded image, the observations gridscreen kept coloured by
their residual, the ones it rejected crossed and the ones outside the grid window as triangles,
written as a PNG. The legend names each of these symbols and the dashed outline of the window.

    python3 -m gridspline.plot [--grid QUARVEL.dat] [--accepted valores.dat]
                               [--rejected valores_malos.dat] [--orders KX KY | --report FILE]
                               [--size 1200x900] [--dpi 100] [-o screening.png]

The residual of a kept observation is the spline's value rounded to single minus the observed
value, with the orders gridscreen chose: give them with --orders, or --report with a file
holding what gridscreen printed. The first records of valores.dat can be observations outside
the grid window that gridscreen passed on unjudged: the map reaches beyond the grid to show them,
by at most half the grid's extent on each side, and one farther off is drawn on the map's edge
in its direction.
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


def figure(model, accepted, rejected, size=(1200, 900), dpi=100):
    """The map of ``model`` (a gridspline.Model holding its values) with ``accepted`` (rows lon,
    lat, value) and ``rejected`` (rows lon, lat, value, fitted) as a matplotlib Figure of
    ``size`` pixels, and the counts drawn (kept, rejected, outside)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.colors import TwoSlopeNorm
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Rectangle

    g = model.geometry
    lat_lo, lat_hi, lon_lo, lon_hi = g.window()
    inside = ((accepted[:, 1] > lat_lo) & (accepted[:, 1] < lat_hi) &
              (accepted[:, 0] > lon_lo) & (accepted[:, 0] < lon_hi))
    kept = accepted[inside]
    outside = accepted[~inside]
    fitted = model(kept[:, 1].astype(np.float64), kept[:, 0].astype(np.float64),
                   threads=1).astype(np.float32)
    residual = fitted - kept[:, 2]

    fig = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    half = g.step / 2
    extent = (g.lon0 - half, g.lon0 + (g.nx - 1) * g.step + half,
              g.lat0 - half, g.lat0 + (g.ny - 1) * g.step + half)
    # The frame: the grid, widened to take in the observations outside it, by at most half
    # the grid's extent on each side (so that one far-off point does not shrink the map away).
    frame = list(extent)
    if len(outside):
        reach_x = (extent[1] - extent[0]) / 2
        reach_y = (extent[3] - extent[2]) / 2
        margin_x = reach_x / 20
        margin_y = reach_y / 20
        frame = [max(min(extent[0], float(outside[:, 0].min()) - margin_x), extent[0] - reach_x),
                 min(max(extent[1], float(outside[:, 0].max()) + margin_x), extent[1] + reach_x),
                 max(min(extent[2], float(outside[:, 1].min()) - margin_y), extent[2] - reach_y),
                 min(max(extent[3], float(outside[:, 1].max()) + margin_y), extent[3] + reach_y)]
    image = ax.imshow(model.values, origin="lower", extent=extent, cmap="Greys",
                      interpolation="nearest", aspect="auto")
    fig.colorbar(image, ax=ax, label="grid value", location="bottom", fraction=0.05, pad=0.01)
    handles = []
    window = Rectangle((lon_lo, lat_lo), lon_hi - lon_lo, lat_hi - lat_lo, fill=False,
                       edgecolor="tab:blue", linestyle="--", linewidth=1.0)
    ax.add_patch(window)
    handles.append(Line2D([], [], color="tab:blue", linestyle="--", linewidth=1.0,
                          label="grid window"))
    if len(kept):
        bound = float(np.nanmax(np.abs(residual))) if np.isfinite(residual).any() else 1.0
        bound = bound if bound > 0 else 1.0
        dots = ax.scatter(kept[:, 0], kept[:, 1], c=residual, s=10, cmap="coolwarm",
                          norm=TwoSlopeNorm(0.0, -bound, bound), edgecolors="none")
        fig.colorbar(dots, ax=ax, label="residual (fitted - observed)", fraction=0.05,
                     pad=0.01)
        # The dots' colour is the residual's (the colour bar), so the legend shows a neutral one.
        handles.append(Line2D([], [], marker="o", linestyle="none", markersize=4,
                              markerfacecolor="0.5", markeredgecolor="none",
                              label="kept (%d), coloured by residual" % len(kept)))
    if len(rejected):
        crosses = ax.scatter(rejected[:, 0], rejected[:, 1], marker="x", s=30, c="black",
                             linewidths=1.2, label="rejected (%d)" % len(rejected))
        handles.append(crosses)
    if len(outside):
        shown = np.column_stack([np.clip(outside[:, 0], frame[0], frame[1]),
                                 np.clip(outside[:, 1], frame[2], frame[3])])
        triangles = ax.scatter(shown[:, 0], shown[:, 1], marker="^", s=30, c="darkorange",
                               edgecolors="black", linewidths=0.6, clip_on=False,
                               label="outside the window (%d), not judged" % len(outside))
        handles.append(triangles)
    ax.legend(handles=handles, loc="upper right")
    ax.set_xlim(frame[0], frame[1])
    ax.set_ylim(frame[2], frame[3])
    ax.set_xlabel("longitude (degrees east)")
    ax.set_ylabel("latitude (degrees north)")
    ax.set_title("orders %d x %d: %d kept, %d rejected, %d outside the window"
                 % (model.kx, model.ky, len(kept), len(rejected), len(outside)))
    return fig, (len(kept), len(rejected), len(outside))


def draw(model, accepted, rejected, path, size=(1200, 900), dpi=100):
    """Draws the map of ``figure`` into a PNG of exactly ``size`` pixels at ``path``. Returns
    the counts drawn (kept, rejected, outside)."""
    fig, counts = figure(model, accepted, rejected, size, dpi)
    fig.savefig(path, format="png", dpi=dpi)
    return counts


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
