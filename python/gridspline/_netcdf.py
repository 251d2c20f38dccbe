"""Models read from netCDF files by grideval's own reader."""

import os as _os

from gridspline import _core


def read_model(path, var=None, orders=None, holes="refuse"):
    """The ``AxesModel`` of a netCDF grid, read and checked as ``grideval --grid`` reads it.

    The variable is ``var``, or else the file's only candidate (the only numeric variable of
    the most dimensions, 1 to 4, each dimension with a coordinate variable). The model's axes
    are the variable's dimensions in the order it lists them, except that a 2-D
    latitude/longitude grid is always (latitude, longitude); ``orders`` is one order per axis in
    that order, or one for all (default 3). Decreasing coordinates are turned around, any
    spacing is taken, coordinates are used as stored (no unit conversion). A file grideval
    refuses raises ``ValueError`` with grideval's message.
    """
    if holes not in ("refuse", "mask"):
        raise ValueError(f'holes must be "refuse" or "mask", not {holes!r}')
    grid = _core.read_netcdf_grid(_os.fspath(path), "" if var is None else str(var),
                                  holes == "mask")
    # A geographic longitude wraps (and makes a global grid periodic); its latitude is then
    # geographic too. A projected grid's axes are plain coordinates.
    geographic = bool(grid["geographic"])
    from gridspline import Model
    return Model.from_axes(grid["axes"], grid["values"], orders, holes=holes,
                           latitude=grid["latitude"] if geographic else None,
                           longitude=grid["longitude"] if geographic else None)


def read_grid(path, var=None, holes="refuse"):
    """The grid as the reader gives it: a dict of ``axes`` (coordinate arrays, the model's
    order), ``names``, ``values``, ``variable``, ``latitude`` and ``longitude`` (the axis index
    of each, or None) and ``geographic`` (whether the longitude wraps)."""
    return _core.read_netcdf_grid(_os.fspath(path), "" if var is None else str(var),
                                  holes == "mask")
