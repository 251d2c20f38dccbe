"""Models on one to four coordinate axes (latitude, longitude, depth, time, ...), any spacing."""

import operator as _operator

import numpy as _np

from gridspline import _core, _threads

_MAX_DIMS = 4
_MIN_ORDER = 2
_MAX_ORDER = 10
_DEFAULT_ORDER = 3


def _integer(value, what):
    try:
        return _operator.index(value)
    except TypeError:
        raise ValueError(f"{what} must be an integer, not {value!r}") from None


def _orders(orders, ndim):
    if orders is None:
        return [_DEFAULT_ORDER] * ndim
    if _np.ndim(orders) == 0:
        orders = [orders] * ndim
    orders = [_integer(k, "an order") for k in orders]
    if len(orders) != ndim:
        raise ValueError(f"{len(orders)} orders for {ndim} axes")
    for p, k in enumerate(orders):
        if not _MIN_ORDER <= k <= _MAX_ORDER:
            raise ValueError(f"axis {p}: order {k} ({_MIN_ORDER} to {_MAX_ORDER} are taken)")
    return orders


def _axis(p, x, n, k):
    """Axis p as increasing float64 coordinates, and whether it was given decreasing."""
    x = _np.asarray(x, dtype=_np.float64)
    if x.ndim != 1:
        raise ValueError(f"axis {p}: coordinates must be a 1-D array, not of shape {x.shape}")
    if x.shape[0] != n:
        raise ValueError(f"axis {p} has {x.shape[0]} coordinates for {n} nodes of the values")
    if n < k:
        raise ValueError(f"axis {p}: {n} nodes for order {k} (at least {k} are needed)")
    bad = _np.flatnonzero(~_np.isfinite(x))
    if bad.size:
        raise ValueError(f"axis {p}: coordinate {bad[0]} is {x[bad[0]]!r}, not finite")
    d = _np.diff(x)
    decreasing = d.size > 0 and d[0] < 0
    stuck = _np.flatnonzero(~((-d if decreasing else d) > 0))
    if stuck.size:
        i = stuck[0] + 1
        raise ValueError(f"axis {p} is not strictly monotone: coordinate {i} is {x[i]!r} after "
                         f"{x[i - 1]!r}")
    if decreasing:
        x = x[::-1]
    return _np.ascontiguousarray(x), decreasing


def _axis_index(index, ndim, what):
    """The axis named latitude or longitude: None, or an index of the values' dimensions."""
    if index is None:
        return None
    index = _integer(index, f"{what}=")
    if not -ndim <= index < ndim:
        raise ValueError(f"{what}={index} names no axis of {ndim}")
    return index % ndim


def _flat(coords, ndim):
    """The coordinates as flat contiguous float64 arrays of the broadcast shape."""
    if len(coords) != ndim:
        raise ValueError(f"the model takes {ndim} coordinates, not {len(coords)}")
    arrays = _np.broadcast_arrays(*(_np.asarray(c, dtype=_np.float64) for c in coords))
    shape = arrays[0].shape
    return [_np.ascontiguousarray(a).reshape(-1) for a in arrays], shape


class AxesModel:
    """The tensor-product interpolating spline through values on one to four coordinate axes.

    Made by ``Model.from_axes(axes, values, orders=None, holes="refuse")`` (or
    ``Model.from_xarray``): ``axes[p]`` holds the coordinates
    of the nodes along dimension ``p`` of ``values``, strictly increasing or strictly decreasing,
    any spacing; ``orders[p]`` is that axis's order (2 to 10, default 3; one integer for every
    axis). The not-a-knot spline passes through every node value. Coordinates are taken as they
    are (degrees, metres, seconds): derivatives are per unit of each axis's coordinate.

    With ``holes="mask"`` a NaN node is a hole: the holes are filled for the solve (each the
    mean of its neighbours along the axes, two per axis, fewer at an edge), and the model
    answers NaN, its derivatives and gradient too, wherever a point's spline support (the
    ``orders[p]`` nodes around it along each axis) touches a hole; elsewhere it is the spline
    of the filled grid. ``holes`` (a boolean array of the values' shape, or None) says where
    they were.

    Outside the range of any axis (from its first node to its last knot, which lies a relative
    100 machine epsilons beyond the last node) the model gives NaN. The model is
    immutable and may be evaluated from any number of threads; it pickles to its orders, knots,
    coefficients and holes.
    """

    __slots__ = ("_impl", "_lon")

    def __init__(self):
        raise TypeError("make an AxesModel with gridspline.Model.from_axes")

    @classmethod
    def _from_impl(cls, impl, lon=None):
        self = object.__new__(cls)
        self._impl = impl
        self._lon = lon  # (axis, where its turn starts) of a longitude axis
        return self

    @classmethod
    def _build(cls, axes, values, orders=None, holes="refuse", latitude=None, longitude=None):
        values = _np.asarray(values, dtype=_np.float64)
        axes = tuple(axes)
        ndim = len(axes)
        if not 1 <= ndim <= _MAX_DIMS:
            raise ValueError(f"{ndim} axes (1 to {_MAX_DIMS} are taken)")
        if values.ndim != ndim:
            raise ValueError(f"values has {values.ndim} dimensions (shape {values.shape}) for "
                             f"{ndim} axes")
        orders = _orders(orders, ndim)
        if holes not in ("refuse", "mask"):
            raise ValueError(f'holes must be "refuse" or "mask", not {holes!r}')
        lat_axis = _axis_index(latitude, ndim, "latitude")
        lon_axis = _axis_index(longitude, ndim, "longitude")
        if lat_axis is not None and lat_axis == lon_axis:
            raise ValueError(f"axis {lat_axis} cannot be both latitude and longitude")
        increasing = []
        view = values
        for p in range(ndim):
            x, decreasing = _axis(p, axes[p], values.shape[p], orders[p])
            increasing.append(x)
            if decreasing:
                view = _np.flip(view, axis=p)  # the nodes turned around with their axis
        if lat_axis is not None:
            x = increasing[lat_axis]
            bad = _np.flatnonzero((x < -90.0) | (x > 90.0))
            if bad.size:
                i = bad[0]
                raise ValueError(f"axis {lat_axis} (latitude): coordinate {x[i]!r} lies outside "
                                 f"-90..90")
        periods = [0.0] * ndim
        lon = None
        if lon_axis is not None:
            # The command line's rule for a geographic longitude: global when the nodes go
            # round the circle, a last node on the first plus 360 dropped when its values
            # repeat the first's.
            x = increasing[lon_axis]
            periodic, drop = _core.longitude_axis_layout(x, orders[lon_axis])
            if drop:
                first = _np.take(view, 0, axis=lon_axis)
                last = _np.take(view, -1, axis=lon_axis)
                if _np.array_equal(first, last, equal_nan=True):
                    increasing[lon_axis] = _np.ascontiguousarray(x[:-1])
                    keep = [slice(None)] * ndim
                    keep[lon_axis] = slice(0, x.shape[0] - 1)
                    view = view[tuple(keep)]
                else:
                    periodic = False
            if periodic:
                periods[lon_axis] = 360.0
            lon = (lon_axis, float(increasing[lon_axis][0]))
        # The node named is the first in C order of the values as given.
        if holes == "refuse":
            bad = _np.argwhere(~_np.isfinite(values))
            need = "every node needs a value (holes=\"mask\" takes NaN nodes as holes)"
        else:
            bad = _np.argwhere(_np.isinf(values))
            need = "a node must be finite, or NaN for a hole"
        if bad.size:
            where = tuple(int(i) for i in bad[0])
            index = ", ".join(map(str, where))
            raise ValueError(f"values[{index}] is {values[where]!r}; {need}")
        if holes == "mask" and _np.isnan(values).all():
            raise ValueError("every node is NaN: there is nothing to fill the holes from")
        impl = _core.build_nd_model(increasing, view, orders, holes, periods)
        return cls._from_impl(impl, lon)

    def __reduce__(self):
        impl = self._impl
        parts = (self.orders, self.knots, impl.coefficients)
        flags = impl.holes
        if self._lon is not None or flags is not None:
            parts += (self.periods, self._lon, flags)
        return (_restore_axes, parts)

    @property
    def longitude(self):
        """The longitude axis (its coordinates wrap modulo 360), or None."""
        return None if self._lon is None else self._lon[0]

    @property
    def periods(self):
        """Per axis, 360.0 for a longitude axis that goes round the circle (the spline is
        periodic along it), else 0.0."""
        return tuple(self._impl.period(p) for p in range(self.ndim))

    def _wrapped(self, flat):
        if self._lon is not None:
            axis, turn = self._lon
            flat[axis] = _core.wrap_longitudes(flat[axis], turn)
        return flat

    @property
    def ndim(self):
        return self._impl.ndim

    @property
    def shape(self):
        """The node counts, the shape of the values the model was made from (a repeated last
        longitude dropped)."""
        return tuple(self._nodes(p) for p in range(self.ndim))

    def _nodes(self, p):
        # A periodic axis holds k - 1 (even order) or k (odd) coefficients beyond its nodes.
        count = self._impl.count(p)
        if self._impl.period(p) == 0.0:
            return count
        k = self._impl.order(p)
        return count - (k - 1 if k % 2 == 0 else k)

    @property
    def orders(self):
        return tuple(self._impl.order(p) for p in range(self.ndim))

    @property
    def knots(self):
        """The knot sequence of each axis (increasing), in the order of the axes."""
        return tuple(self._impl.knots(p) for p in range(self.ndim))

    @property
    def coefficients(self):
        """The B-spline coefficients, of the values' shape (a decreasing axis turned around;
        a periodic axis continued by the copies its extended knots need)."""
        return self._impl.coefficients.reshape(
            tuple(self._impl.count(p) for p in range(self.ndim)))

    @property
    def holes(self):
        """The nodes that had no value, a boolean array of the values' shape (a decreasing axis
        turned around, as the coefficients are), or None."""
        flags = self._impl.holes
        if flags is None:
            return None
        return flags.reshape(self.shape).astype(bool)

    def __call__(self, *coords, nu=None, threads=None):
        """The value at each point, the coordinates given in the order of the axes and
        broadcast against each other; with ``nu`` (one derivative order per axis) the partial
        derivative of those orders, 0 for an order at or above its axis's spline order. NaN
        outside the range and, for a model with holes, where the support touches one. ``threads`` (default: every core) never changes a bit."""
        flat, shape = _flat(coords, self.ndim)
        flat = self._wrapped(flat)
        if nu is None:
            nu = []
        else:
            nu = [_integer(v, "a derivative order") for v in _np.atleast_1d(nu).tolist()]
            if len(nu) != self.ndim:
                raise ValueError(f"nu gives {len(nu)} derivative orders for {self.ndim} axes")
            if min(nu) < 0:
                raise ValueError(f"nu {tuple(nu)} has a negative derivative order")
        out = self._impl.evaluate(flat, nu, _threads(threads))
        return out.reshape(shape)[()]

    def gradient(self, *coords, threads=None):
        """The first partial derivatives at each point, shape ``broadcast shape + (ndim,)``,
        entry ``p`` along axis ``p``; NaN outside the range."""
        flat, shape = _flat(coords, self.ndim)
        flat = self._wrapped(flat)
        out = self._impl.gradient(flat, _threads(threads))
        return out.reshape(shape + (self.ndim,))

    def __repr__(self):
        nodes = " x ".join(map(str, self.shape))
        orders = " x ".join(map(str, self.orders))
        return f"<gridspline.AxesModel {nodes} nodes, orders {orders}>"


def _restore_axes(orders, knots, coefficients, periods=None, lon=None, holes=None):
    # The parts are checked against what a build can make: a tampered pickle raises.
    orders = [_integer(k, "an order") for k in orders]
    knots = [_np.asarray(t, dtype=_np.float64) for t in knots]
    coefficients = _np.asarray(coefficients, dtype=_np.float64).reshape(-1)
    periods = [] if periods is None else [float(p) for p in periods]
    if lon is not None:
        lon = (_integer(lon[0], "the longitude axis"), float(lon[1]))
        if not 0 <= lon[0] < len(orders):
            raise ValueError(f"longitude axis {lon[0]} of {len(orders)}")
    if holes is not None:
        holes = _np.asarray(holes, dtype=_np.uint8).reshape(-1)
    impl = _core.nd_model_from_parts(orders, knots, coefficients, holes, periods)
    return AxesModel._from_impl(impl, lon)
