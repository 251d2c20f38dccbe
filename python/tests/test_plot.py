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
