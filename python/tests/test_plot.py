import os
import struct
import subprocess
import sys

import pytest

from conftest import run

pytest.importorskip("matplotlib")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def test_plot_writes_png(samples, tmp_path):
    d = tmp_path / "screened"
    d.mkdir()
    for name in ("QUARVEL.dat", "obs.dat"):
        (d / name).symlink_to(samples("smooth", 1500) / name)
    report = run("gridscreen", "obs.dat", 0.05, 3, 3, cwd=d).stdout
    (tmp_path / "report.txt").write_bytes(report)
    out = tmp_path / "map.png"
    env = dict(os.environ, MPLBACKEND="Agg", MPLCONFIGDIR=str(tmp_path / "mpl"))
    done = subprocess.run(
        [sys.executable, "-m", "gridspline.plot", "--grid", d / "QUARVEL.dat",
         "--accepted", d / "valores.dat", "--rejected", d / "valores_malos.dat",
         "--report", tmp_path / "report.txt", "--size", "640x480", "-o", out],
        capture_output=True, env=env, check=True)
    assert png_size(out) == (640, 480)
    assert b"rejected" in done.stdout

    import matplotlib.image

    assert matplotlib.image.imread(out).shape[:2] == (480, 640)


def test_plot_reports_a_missing_grid(tmp_path):
    done = subprocess.run([sys.executable, "-m", "gridspline.plot", "--grid",
                           tmp_path / "none.dat", "-o", tmp_path / "x.png"],
                          capture_output=True, env=dict(os.environ, MPLBACKEND="Agg"))
    assert done.returncode == 1 and b"severe (29)" in done.stderr
    assert not (tmp_path / "x.png").exists()


def test_orders_from_report():
    from gridspline.plot import orders_from_report

    text = " \r\n Order in the X-direction=           4\r\n Order in the Y-direction=     2\r\n"
    assert orders_from_report(text) == (4, 2)
    with pytest.raises(ValueError):
        orders_from_report("nothing")


def test_map_draws_and_names_every_kind_of_observation():
    import numpy as np

    import gridspline
    from gridspline.plot import figure

    g = gridspline.Geometry(nx=6, ny=5, lat0=40.0, lon0=8.0, step=0.5)
    model = gridspline.Model(np.arange(30.0).reshape(5, 6), g)
    # lon, lat, value: two kept, one just west of the window, one far to the north-east.
    accepted = np.array([[9.0, 41.0, 5.0], [10.0, 41.5, 6.0], [7.9, 41.0, 1.0],
                         [40.0, 70.0, 2.0]], np.float32)
    rejected = np.array([[9.5, 40.5, 9.0, 3.0]], np.float32)
    fig, counts = figure(model, accepted, rejected, size=(400, 300))
    assert counts == (2, 1, 2)
    ax = fig.axes[0]
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert labels == ["grid window", "kept (2), coloured by residual", "rejected (1)",
                      "outside the window (2), not judged"]
    # Both outside observations are drawn inside the frame: the far one on its edge.
    (triangles,) = [c for c in ax.collections if c.get_label().startswith("outside")]
    points = triangles.get_offsets()
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    assert len(points) == 2
    assert all(x0 <= x <= x1 and y0 <= y <= y1 for x, y in points)
    assert x0 < 7.9 and tuple(points[1]) == (x1, y1)
