"""Model.from_file: text, netCDF and GeoTIFF grids told apart by their content, read by the same
readers as grideval, answering what grideval answers."""

import shutil
import subprocess

import numpy as np
import pytest

import gridspline
from gridspline import _core

from conftest import run

NX, NY = 8, 6
LAT0, LON0, STEP = 10.25, 20.25, 0.5


def value(i, j):
    # Exact in decimal and in binary, so every file holds the same doubles.
    return 100.0 + 3.0 * i + 7.0 * j + 0.25 * ((i * j + 1) % 5)


def nodes():
    return np.array([[value(i, j) for i in range(NX)] for j in range(NY)])


GEOMETRY = gridspline.Geometry(NX, NY, LAT0, LON0, STEP)
QUERIES = np.array([[10.25, 20.25], [11.3, 21.7], [12.75, 23.75], [11.0, 22.1]])


def write_text(path, values):
    path.write_text("".join(f"{v!r}\n" for v in values.reshape(-1)))


def write_netcdf(path, values, fill=None):
    if shutil.which("ncgen") is None or not _core.netcdf_supported():
        pytest.skip("skipped: no ncgen or no netCDF reader in this build")
    z = ", ".join("-9999." if fill is not None and (i, j) in fill else repr(values[j, i])
                  for j in range(NY) for i in range(NX))
    cdl = (f"netcdf g {{\ndimensions:\n lat = {NY} ;\n lon = {NX} ;\nvariables:\n"
           f" double lat(lat) ;\n  lat:units = \"degrees_north\" ;\n"
           f" double lon(lon) ;\n  lon:units = \"degrees_east\" ;\n"
           f" double z(lat, lon) ;\n  z:_FillValue = -9999. ;\ndata:\n"
           f" lat = {', '.join(repr(LAT0 + STEP * j) for j in range(NY))} ;\n"
           f" lon = {', '.join(repr(LON0 + STEP * i) for i in range(NX))} ;\n"
           f" z = {z} ;\n}}\n")
    (path.parent / (path.name + ".cdl")).write_text(cdl)
    subprocess.run(["ncgen", "-o", str(path), str(path) + ".cdl"], check=True)


def write_geotiff(path, values, point=False, srs="EPSG:4326", nodata=None):
    if shutil.which("gdal_translate") is None or not _core.geotiff_supported():
        pytest.skip("skipped: no gdal_translate (gdal-bin) or no GeoTIFF reader in this build")
    rows = []
    for j in reversed(range(NY)):  # north to south
        rows.append(" ".join("-9999" if nodata and (i, j) in nodata else repr(values[j, i])
                             for i in range(NX)))
    asc = path.parent / (path.name + ".asc")
    asc.write_text(f"ncols {NX}\nnrows {NY}\nxllcorner {LON0 - STEP / 2!r}\n"
                   f"yllcorner {LAT0 - STEP / 2!r}\ncellsize {STEP!r}\nNODATA_value -9999\n"
                   + "\n".join(rows) + "\n")
    command = ["gdal_translate", "-q", "-of", "GTiff", "-ot", "Float64", "-a_srs", srs]
    if point:
        command += ["-mo", "AREA_OR_POINT=Point"]
    subprocess.run(command + [str(asc), str(path)], check=True)


def grideval_values(tmp_path, grid, *options):
    q = tmp_path / "q.txt"
    q.write_text("".join(f"{lat!r} {lon!r}\n" for lat, lon in QUERIES))
    out = run("grideval", "--grid", grid, *options, "--input", q, "--output", "-",
              "--format", "full", cwd=tmp_path).stdout.decode()
    return np.array([float(line.split()[2]) for line in out.splitlines()])


@pytest.mark.parametrize("kind", ["text", "netcdf", "geotiff-point"])
def test_each_kind_answers_as_grideval(tmp_path, kind):
    # The file names say nothing: the content decides.
    path = tmp_path / "grid.bin"
    values = nodes()
    if kind == "text":
        write_text(path, values)
        model = gridspline.Model.from_file(path, GEOMETRY)
        options = ["--nodes", NX, NY, "--origin", LAT0, LON0, "--step", STEP]
    elif kind == "netcdf":
        write_netcdf(path, values)
        model = gridspline.Model.from_file(path)
        options = []
    else:
        write_geotiff(path, values, point=True)
        model = gridspline.Model.from_file(path)
        options = []
    assert model.geometry.nx == NX and model.geometry.ny == NY
    assert not model.pixel_registered
    got = model(QUERIES[:, 0], QUERIES[:, 1])
    want = grideval_values(tmp_path, path, *options)
    assert np.array_equal(got, want)
    # The same model, bit for bit, as the one built from the array.
    assert np.array_equal(got, gridspline.Model(values, GEOMETRY)(QUERIES[:, 0], QUERIES[:, 1]))


def test_geotiff_registration_band_and_nodata(tmp_path):
    import pickle

    values = nodes()
    area = tmp_path / "area.tif"
    write_geotiff(area, values)
    model = gridspline.Model.from_file(area)
    assert model.pixel_registered
    # Half a cell south of the southern nodes: answered by the pixel-is-area grid only.
    assert np.isfinite(model(10.1, 21.0))
    assert np.isnan(gridspline.Model(values, GEOMETRY)(10.1, 21.0))
    assert pickle.loads(pickle.dumps(model)).pixel_registered
    assert np.array_equal(model(QUERIES[:, 0], QUERIES[:, 1]),
                          grideval_values(tmp_path, area))

    with pytest.raises(ValueError, match="has 1 band, so no band 2"):
        gridspline.Model.from_file(area, band=2)
    with pytest.raises(ValueError, match="contradicts the file"):
        gridspline.Model.from_file(area, gridspline.Geometry(NX, NY + 1, LAT0, LON0, STEP))

    holed = tmp_path / "holed.tif"
    write_geotiff(holed, values, nodata={(2, 1)})
    with pytest.raises(ValueError, match="is the nodata value -9999; every node needs a value"):
        gridspline.Model.from_file(holed)
    masked = gridspline.Model.from_file(holed, holes="mask")
    assert np.isnan(masked(10.75, 21.25))
    assert masked(12.75, 23.75) == model(12.75, 23.75)


def test_refusals(tmp_path):
    text = tmp_path / "g.txt"
    write_text(text, nodes())
    with pytest.raises(ValueError, match="needs a geometry"):
        gridspline.Model.from_file(text)
    with pytest.raises(ValueError, match="names a GeoTIFF band"):
        gridspline.Model.from_file(text, GEOMETRY, band=2)
    with pytest.raises(ValueError, match="band must be"):
        gridspline.Model.from_file(text, GEOMETRY, band=0)
    junk = tmp_path / "junk.tif"
    junk.write_bytes(b"II*\0" + b"\x7f" * 64)
    if _core.geotiff_supported():
        with pytest.raises(ValueError, match="junk.tif: cannot be read as GeoTIFF"):
            gridspline.Model.from_file(junk)
