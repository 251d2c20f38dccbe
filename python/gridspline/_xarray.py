"""xarray's DataArrays as models: ``Model.from_xarray`` and the ``da.gridspline`` accessor.

Importing gridspline registers the accessor when xarray can be imported; the rest of the
package never needs xarray. The accessor answers pointwise, in xarray's vectorised-indexing
convention::

    import gridspline, xarray as xr
    v = da.gridspline.interp(lat=xr.DataArray([40.1, 41.7, 43.0], dims="station"),
                             lon=xr.DataArray([5.2, 7.9, 10.4], dims="station"))
    # v.dims == ("station",), with lat and lon as coordinates along it
"""

import uuid as _uuid

import numpy as _np

from gridspline import _axis_roles

__all__ = ["model_from_dataarray", "GridsplineAccessor"]


def _coordinate(da, dim):
    """The 1-D numeric coordinate of dimension ``dim`` and its attributes."""
    if dim not in da.coords:
        raise ValueError(
            f"dimension {dim!r} has no coordinate: the model needs the position of every node "
            f"(give it one, for example da.assign_coords({dim}=...))")
    c = da.coords[dim]
    if c.dims != (dim,):
        raise ValueError(f"the coordinate of dimension {dim!r} is not 1-D along it")
    if not _np.issubdtype(c.dtype, _np.number) or _np.issubdtype(c.dtype, _np.complexfloating):
        raise ValueError(
            f"dimension {dim!r} has coordinates of type {c.dtype}, not real numbers (give "
            f"times, for example, as numbers of days since an epoch)")
    return _np.asarray(c.values, dtype=_np.float64), c.attrs


def model_from_dataarray(da, orders=None, holes="refuse"):
    """The ``AxesModel`` of ``da`` (see ``Model.from_xarray``)."""
    from gridspline import Model

    try:
        import xarray as xr
    except ImportError:
        raise ImportError("Model.from_xarray needs xarray (Debian's python3-xarray)") from None
    if not isinstance(da, xr.DataArray):
        raise TypeError(f"from_xarray takes an xarray.DataArray, not {type(da).__name__}")
    if not 1 <= da.ndim <= 4:
        raise ValueError(f"a DataArray of {da.ndim} dimensions (1 to 4 are taken)")
    axes = []
    attrs = []
    for dim in da.dims:
        x, a = _coordinate(da, dim)
        axes.append(x)
        attrs.append(a)
    latitude, longitude = _axis_roles.geographic_axes(da.dims, attrs)
    values = _np.asarray(da.values, dtype=_np.float64)
    return Model.from_axes(tuple(axes), values, orders, holes=holes, latitude=latitude,
                           longitude=longitude)


def _orders_key(orders):
    return None if orders is None else tuple(_np.atleast_1d(orders).tolist())


def _nu(nu, dims):
    """The derivative orders in dims order from a mapping {dim: order} (a dimension left out:
    0), a sequence in dims order, or one order for all."""
    if nu is None:
        return None
    if isinstance(nu, dict):
        unknown = [k for k in nu if k not in dims]
        if unknown:
            raise ValueError(f"nu names {unknown[0]!r}, not a dimension of the DataArray "
                             f"{tuple(dims)}")
        return [nu.get(d, 0) for d in dims]
    if _np.ndim(nu) == 0:
        return [nu] * len(dims)
    return list(nu)


class _Evaluate:
    """The model at coordinates: a picklable callable for xarray.apply_ufunc, on one thread
    per block when Dask runs the blocks (Dask keeps a thread per block already)."""

    def __init__(self, model, nu, threads):
        self.model, self.nu, self.threads = model, nu, threads
        self._token = _uuid.uuid4().hex

    def __dask_tokenize__(self):
        # Dask would otherwise name the graph by pickling the whole model.
        return ("gridspline-interp", self._token)

    def __call__(self, *coords):
        return _np.asarray(self.model(*coords, nu=self.nu, threads=self.threads),
                           dtype=_np.float64)


def _is_dask(x):
    try:
        import dask.array
    except ImportError:
        return False
    return isinstance(getattr(x, "data", x), dask.array.Array)


class GridsplineAccessor:
    """``da.gridspline``: the interpolating spline through a DataArray.

    The model is built on the first call that needs it, from the DataArray's values and
    coordinates at that moment, and kept with the accessor, which xarray keeps with the
    DataArray object: one build per DataArray and per (orders, holes), however many
    evaluations follow. Changing the values in place afterwards (``da[...] = x``) is not seen
    by a model already built; a DataArray made by an operation (``da + 1``, ``da.sel(...)``)
    is a new object with a model of its own.
    """

    def __init__(self, da):
        self._da = da
        self._models = {}

    def model(self, orders=None, holes="refuse"):
        """The ``AxesModel`` of the DataArray (``Model.from_xarray``), built once."""
        key = (_orders_key(orders), holes)
        m = self._models.get(key)
        if m is None:
            m = model_from_dataarray(self._da, orders, holes)
            self._models[key] = m
        return m

    def interp(self, coords=None, *, orders=None, holes="refuse", nu=None, **coords_kwargs):
        """The spline's values at the points given per dimension, a DataArray.

        Coordinates come as a mapping ``coords`` or as keywords, one per dimension name:

        - a DataArray: its dimensions are those of the result; DataArrays sharing a dimension
          are taken point by point along it (xarray's vectorised indexing) and broadcast
          against the others;
        - a scalar: the result has it as a scalar coordinate;
        - a 1-D array: a new dimension of the dimension's name, with these coordinates.

        A dimension not given is taken at the DataArray's own nodes and stays a dimension of
        the result. The result has the queries' dimensions and coordinates, and the query
        coordinates as coordinates named after the DataArray's dimensions (as
        ``DataArray.interp`` gives them), and the DataArray's scalar coordinates. ``orders`` and ``holes`` are those of
        ``Model.from_xarray``; ``nu`` asks for a partial derivative, one order per dimension (a
        mapping {dim: order}, a sequence in ``da.dims`` order, or one order for all). NaN
        outside the grid's range and where the support touches a hole. Dask-backed queries
        give a lazy result with their chunks, the same bits as an eager evaluation once
        computed.
        """
        import xarray as xr

        da = self._da
        given = dict(coords or {})
        for k, v in coords_kwargs.items():
            if k in given:
                raise ValueError(f"coordinate {k!r} given twice")
            given[k] = v
        unknown = [k for k in given if k not in da.dims]
        if unknown:
            raise ValueError(f"{unknown[0]!r} is not a dimension of the DataArray "
                             f"{tuple(da.dims)}")
        model = self.model(orders, holes)
        nu = _nu(nu, da.dims)

        queries = []
        for dim in da.dims:
            q = given.get(dim)
            if q is None:
                q = da.coords[dim].variable
                q = xr.DataArray(q, dims=(dim,), coords={dim: q})
            elif not isinstance(q, xr.DataArray):
                a = _np.asarray(q)
                if a.ndim == 0:
                    q = xr.DataArray(a)
                elif a.ndim == 1:
                    q = xr.DataArray(a, dims=(dim,), coords={dim: a})
                else:
                    raise ValueError(
                        f"the coordinates for {dim!r} have {a.ndim} dimensions: give them as "
                        f"a DataArray that names its dimensions")
            if q.dtype.kind not in "biuf":
                raise ValueError(f"the coordinates for {dim!r} are of type {q.dtype}, not real "
                                 f"numbers")
            queries.append(q)

        lazy = any(_is_dask(q) for q in queries)
        evaluate = _Evaluate(model, nu, 1 if lazy else None)
        out = xr.apply_ufunc(evaluate, *queries, dask="parallelized",
                             output_dtypes=[_np.float64])
        # The query points themselves, as DataArray.interp records them; a query whose own
        # dimension has the name of its coordinate is already there as that dimension's index.
        extra = {dim: q.variable for dim, q in zip(da.dims, queries)
                 if dim not in out.coords and (dim not in out.dims or q.dims == (dim,))}
        # The grid's scalar coordinates (a time chosen by .sel, say) hold for every answer.
        extra.update({k: c.variable for k, c in da.coords.items()
                      if c.ndim == 0 and k not in out.coords and k not in extra})
        out = out.assign_coords(extra)
        out.name = da.name
        # A value is in the grid's units; a derivative is not, and takes no attributes.
        out.attrs = dict(da.attrs) if not nu or not any(nu) else {}
        return out


def _register():
    import xarray as xr

    # A second registration (a reload of the package) must not warn about overriding it.
    if not hasattr(xr.DataArray, "gridspline"):
        xr.register_dataarray_accessor("gridspline")(GridsplineAccessor)
