"""gridspline: the grid model of grideval, in process, from numpy.

A ``Model`` is the tensor-product interpolating spline through every node of a regular
latitude/longitude grid, built by the same kernel as the programs, so its values, its window and
its records are bit for bit what ``grideval`` computes and writes::

    import gridspline
    model = gridspline.Model.load("QUARVEL.dat")          # 520 x 440 nodes, orders 3 x 3
    v = model(lat, lon)                                    # float64, NaN outside the window
    open("Output.dat", "wb").write(model.records(lat, lon))

``gridspline.dask`` spreads evaluation over a Dask cluster, ``python3 -m gridspline.plot``
draws a screening map. ``Model.from_axes`` builds models on one to four axes of any spacing,
``Model.from_xarray`` from an xarray DataArray, whose ``da.gridspline.interp(...)`` evaluates it
(the accessor is there when xarray is installed).
"""

import os as _os

import numpy as _np

from gridspline.errors import KernelError, KernelWarning, Stop
from gridspline import _core

__all__ = [
    "STEP", "SENTINEL", "Geometry", "Model", "AxesModel", "Stop", "KernelError", "KernelWarning",
    "evaluate_file", "load_observations", "read_queries", "screen", "ScreenResult",
]

STEP = _core.STEP
"""The grid spacing of grideval: the single nearest 0.025 degrees, widened (13421773 / 2**29)."""

SENTINEL = _core.SENTINEL
"""The value grideval writes for a query outside the window (the single nearest 99.9999)."""

Geometry = _core.Geometry


def _threads(threads):
    if threads is None:
        return 0  # every core
    threads = int(threads)
    if threads < 1:
        raise ValueError("threads must be at least 1")
    return threads


def _pair(lat, lon):
    """The coordinates as flat contiguous float64 arrays of the broadcast shape."""
    lat = _np.asarray(lat, dtype=_np.float64)
    lon = _np.asarray(lon, dtype=_np.float64)
    lat, lon = _np.broadcast_arrays(lat, lon)
    shape = lat.shape
    return _np.ascontiguousarray(lat).reshape(-1), _np.ascontiguousarray(lon).reshape(-1), shape


class Model:
    """The interpolating spline of orders ``kx`` (longitude) by ``ky`` (latitude) through a grid.

    ``values`` is a 2-D array of shape ``(geometry.ny, geometry.nx)``: row j is latitude
    ``lat0 + j * lat_step`` (south to north), column i longitude ``lon0 + i * lon_step`` (west
    to east); every value must be finite (``ValueError`` names the first that is not), unless
    ``holes="mask"``: then a NaN node is a hole, filled for the solve (each hole the mean of its
    four neighbours), and the model answers NaN wherever a point's spline support (the
    kx x ky nodes around it) touches a hole, as ``grideval --holes mask`` does. Kernel
    warnings are issued as ``KernelWarning``; a fatal condition raises ``KernelError``. A model
    is immutable; it pickles to its knots and coefficients, and unpickling refuses
    (``ValueError``) knots that are not those of its geometry and orders.

    Longitudes are geographic, as in ``grideval``: a query's longitude is taken modulo 360 into
    the grid's turn. A geometry whose columns go round the whole circle (the column after the
    last would lie on the first plus 360) makes the spline periodic in longitude, answering
    every longitude; a last column on the first plus 360 that repeats the first is dropped
    (``model.geometry`` then has one column fewer). ``model.periodic`` tells which.

    Long evaluations made from the main thread run Python's signal handlers as they go, so
    control-C raises ``KeyboardInterrupt`` promptly.
    """

    __slots__ = ("_impl", "_values")

    def __init__(self, values, geometry=None, kx=3, ky=3, holes="refuse"):
        geometry = Geometry.legacy() if geometry is None else geometry
        # A private copy: the model keeps its node values for screening, unchanged.
        values = _np.array(values, dtype=_np.float64, order="C", copy=True)
        if values.shape != (geometry.ny, geometry.nx):
            raise ValueError(
                f"values has shape {values.shape}, the geometry needs "
                f"(ny, nx) = ({geometry.ny}, {geometry.nx})")
        if holes not in ("refuse", "mask"):
            raise ValueError(f'holes must be "refuse" or "mask", not {holes!r}')
        self._impl = _core.build_model(values, geometry, int(kx), int(ky), holes)
        if self._impl.geometry.nx != geometry.nx:
            # A global grid's last column on the first plus 360, repeating it, was dropped.
            values = _np.ascontiguousarray(values[:, :self._impl.geometry.nx])
        values.setflags(write=False)
        self._values = values

    @classmethod
    def load(cls, path, geometry=None, kx=3, ky=3):
        """Reads the node values from a file in the QUARVEL.dat layout (one value per record,
        rows south to north, each row west to east) and builds the model. A file that is
        missing, short or malformed raises ``Stop`` with the number grideval stops with; one
        that holds more values than the geometry has nodes (a grid of another size) raises
        ``ValueError``, as grideval's option run refuses it."""
        geometry = Geometry.legacy() if geometry is None else geometry
        return cls(_core.load_values(_os.fspath(path), geometry), geometry, kx, ky)

    @classmethod
    def from_file(cls, path, geometry=None, kx=3, ky=3, variable=None, band=1, holes="refuse"):
        """Reads a grid file of any kind grideval reads, told apart by its content, and builds
        the model as ``grideval --grid path`` does:

        - a netCDF file (``variable`` names its variable where it holds several) or a GeoTIFF
          file (``band`` counts from 1) brings its own geometry; a ``geometry`` given must agree
          with it, as grideval's options must. A GeoTIFF's nodata value, like a netCDF fill
          value, is a hole under ``holes``. A pixel-registered grid (netCDF ``node_offset = 1``,
          a pixel-is-area GeoTIFF) answers half a step beyond its outer nodes. A projected
          GeoTIFF is evaluated in its own coordinates (``lat`` the y, ``lon`` the x). A netCDF
          variable of other than two regular latitude/longitude axes gives the ``AxesModel`` of
          ``from_netcdf`` (orders 3).
        - any other file is a text grid in the QUARVEL.dat layout, whose ``geometry`` is needed.

        A file refused as grideval refuses it (status 65) raises ``ValueError`` with
        grideval's message; a text grid fails as ``Model.load``."""
        path = _os.fspath(path)
        if band != 1 and (not isinstance(band, int) or band < 1):
            raise ValueError(f"band must be a whole number from 1, not {band!r}")
        got = _core.read_described_grid(path, geometry, variable or "", int(band), holes,
                                        int(kx), int(ky))
        if got is not None and got["geometry"] is None:
            # A netCDF grid of other than two regular latitude/longitude axes: the N-D model.
            if geometry is not None:
                raise ValueError(f"{path}: is not a regular 2-D latitude/longitude grid, so a "
                                 "geometry cannot describe it")
            return cls.from_netcdf(path, variable, holes=holes)
        if got is None:
            if geometry is None:
                raise ValueError(f"{path}: is a text grid, which needs a geometry")
            if variable:
                raise ValueError(f"{path}: is a text grid, but variable {variable!r} names a "
                                 "netCDF variable")
            if band != 1:
                raise ValueError(f"{path}: is a text grid, but band {band} names a GeoTIFF band")
            return cls(_core.load_values(path, geometry), geometry, kx, ky, holes)
        model = cls(got["values"], got["geometry"], kx, ky, holes)
        if got["pixel_registered"]:
            model._impl = model._impl.pixel_registered()
        return model

    @classmethod
    def from_axes(cls, axes, values, orders=None, *, holes="refuse", latitude=None,
                  longitude=None):
        """The spline through ``values`` on one to four coordinate axes, an ``AxesModel``.

        ``axes`` is a tuple of 1-D coordinate arrays, one per dimension of ``values`` and in
        that order, each strictly increasing or strictly decreasing (a decreasing axis is turned
        around together with the values), any spacing. ``orders`` gives one order (2 to 10) per
        axis, or one for all; the default is 3 on every axis. What cannot make a spline (a
        non-finite coordinate or node value, too few nodes for an order, shapes that disagree)
        raises ``ValueError``. ``holes="refuse"`` (the default) refuses a NaN node, naming its
        index per axis; ``holes="mask"`` takes NaN nodes as holes (see ``AxesModel``).

        ``latitude`` and ``longitude`` name axes (indices) as geographic, with the command
        line's rules: latitudes must lie within -90..90 (``ValueError``); longitudes are taken
        modulo 360 into the turn from the axis's first node, and an axis whose nodes go round
        the whole circle (the node after the last, at the mean spacing, on the first plus 360)
        makes the spline periodic along it (``model.periods``), a last node on the first plus
        360 whose values repeat the first's being dropped. Latitudes never wrap."""
        return AxesModel._build(axes, values, orders, holes, latitude, longitude)

    @classmethod
    def from_xarray(cls, da, orders=None, holes="refuse"):
        """The spline through a 1-D to 4-D ``xarray.DataArray``, an ``AxesModel`` with its
        axes in ``da.dims`` order, read as grideval reads a netCDF grid's coordinates: each
        dimension needs a 1-D coordinate of its own name; latitude and geographic longitude
        are recognised by units, standard_name, axis and names (``gridspline._axis_roles``); a
        decreasing coordinate is turned around with the values; any spacing. ``orders`` and
        ``holes`` are those of ``from_axes``; xarray must be installed."""
        from gridspline._xarray import model_from_dataarray

        return model_from_dataarray(da, orders, holes)

    @classmethod
    def from_netcdf(cls, path, var=None, orders=None, holes="refuse"):
        """The ``AxesModel`` of a netCDF grid, read by grideval's own reader with the same
        checks and refusals (``ValueError`` with grideval's message). Its axes are the
        variable's dimensions in the order the variable lists them (a 2-D latitude/longitude
        grid: always latitude, longitude); ``orders`` gives one order per axis in that order,
        or one for all (default 3). Evaluated at the same points it gives the bits of
        ``grideval --format full``. ``holes`` is that of ``from_axes`` (a fill or missing value
        is a NaN node); pixel-registered grids are not taken yet (``ValueError``)."""
        from gridspline._netcdf import read_model
        return read_model(path, var, orders, holes)

    @classmethod
    def _from_impl(cls, impl, values=None):
        self = cls.__new__(cls)
        self._impl = impl
        self._values = values
        return self

    # Pickling carries the knots and the coefficients, so a worker does not solve again.
    def __reduce__(self):
        impl = self._impl
        return (_restore, (impl.geometry, impl.kx, impl.ky, impl.x_knots, impl.y_knots,
                           impl.coefficients, impl.holes, impl.is_pixel_registered))

    @property
    def geometry(self):
        return self._impl.geometry

    @property
    def periodic(self):
        """Whether the longitudes go round the whole circle: the spline is then periodic in
        longitude and every longitude is answered (a latitude only inside the window)."""
        return self._impl.periodic

    @property
    def pixel_registered(self):
        """Whether each node is the centre of a cell, the window reaching half a step beyond the
        outer nodes (a model read by ``from_file`` from a pixel-registered grid)."""
        return self._impl.is_pixel_registered

    @property
    def kx(self):
        return self._impl.kx

    @property
    def ky(self):
        return self._impl.ky

    @property
    def x_knots(self):
        return self._impl.x_knots

    @property
    def y_knots(self):
        return self._impl.y_knots

    @property
    def coefficients(self):
        """The B-spline coefficients, shape (ny, nx) like the values."""
        g = self.geometry
        return self._impl.coefficients.reshape(g.ny, g.nx)

    @property
    def holes(self):
        """The nodes that had no value, a boolean array of shape (ny, nx), or None."""
        flags = self._impl.holes
        if flags is None:
            return None
        g = self.geometry
        return flags.reshape(g.ny, g.nx).astype(bool)

    @property
    def values(self):
        """The node values the model was built from (None for an unpickled model)."""
        return self._values

    def __call__(self, lat, lon, threads=None):
        """The spline's double value at each (lat, lon), broadcast; NaN outside the window.

        The window is grideval's: the bounds are the grid's edges rounded to single and count
        as inside; a longitude in the narrow strip beyond the last knot takes the value at that
        knot. ``threads`` (default: every core) never changes a bit of the result."""
        lat, lon, shape = _pair(lat, lon)
        out = self._impl.evaluate(lat, lon, _threads(threads))
        return out.reshape(shape)[()]

    def records(self, lat, lon, threads=None):
        """The Output.dat records grideval writes for these queries (in C order of the
        broadcast shape), 37 bytes each with CR LF."""
        lat, lon, _ = _pair(lat, lon)
        return self._impl.records(lat, lon, _threads(threads))

    def __repr__(self):
        g = self.geometry
        return f"<gridspline.Model {g.nx} x {g.ny} nodes, orders {self.kx} x {self.ky}>"


def _restore(geometry, kx, ky, x_knots, y_knots, coefficients, holes=None,
             pixel_registered=False):
    return Model._from_impl(
        _core.model_from_parts(geometry, kx, ky, x_knots, y_knots, coefficients, holes,
                               pixel_registered))


def evaluate_file(model, input_path, output_path):
    """Answers every query of a file in the Input.dat layout into a file in the Output.dat
    layout, as grideval does (same reads, same records, same stops); returns the query count."""
    return model._impl.evaluate_file(_os.fspath(input_path), _os.fspath(output_path))


def read_queries(path):
    """The (lat, lon) float64 arrays of a file in the Input.dat layout, read as grideval reads
    it (one free-form read of two numbers per query)."""
    q = _core.read_list_file(_os.fspath(path), 2, False)
    return q[:, 0].copy(), q[:, 1].copy()


def load_observations(path):
    """The (lon, lat, value) float32 arrays of an observation file, read as gridscreen reads
    it (one free-form read of three singles per observation)."""
    o = _core.read_list_file(_os.fspath(path), 3, True)
    return o[:, 0].copy(), o[:, 1].copy(), o[:, 2].copy()


from gridspline._axes import AxesModel  # noqa: E402
from gridspline._screen import ScreenResult, screen  # noqa: E402


def _register_xarray():
    # xarray is optional: without it only from_xarray and the accessor are missing.
    try:
        import xarray  # noqa: F401
    except ImportError:
        return
    from gridspline import _xarray

    _xarray._register()


_register_xarray()
