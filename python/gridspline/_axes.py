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

    __slots__ = ("_impl", "_latitude", "_longitude")

    def __init__(self):
        raise TypeError("make an AxesModel with gridspline.Model.from_axes")

    @classmethod
    def _from_impl(cls, impl, latitude=None, longitude=None):
        self = object.__new__(cls)
        self._impl = impl
        self._latitude = latitude
        self._longitude = longitude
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
        increasing = []
        view = values
        for p in range(ndim):
            x, decreasing = _axis(p, axes[p], values.shape[p], orders[p])
            increasing.append(x)
            if decreasing:
                view = _np.flip(view, axis=p)  # the nodes turned around with their axis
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
        impl = _core.build_nd_model(increasing, view, orders, holes)
        return cls._from_impl(impl, latitude, longitude)

    def __reduce__(self):
        impl = self._impl
        flags = impl.holes
        if flags is None:
            return (_restore_axes, (self.orders, self.knots, impl.coefficients))
        return (_restore_axes, (self.orders, self.knots, impl.coefficients, flags))

    @property
    def ndim(self):
        return self._impl.ndim

    @property
    def shape(self):
        """The node counts, the shape of the values the model was made from."""
        return tuple(self._impl.count(p) for p in range(self.ndim))

    @property
    def orders(self):
        return tuple(self._impl.order(p) for p in range(self.ndim))

    @property
    def knots(self):
        """The knot sequence of each axis (increasing), in the order of the axes."""
        return tuple(self._impl.knots(p) for p in range(self.ndim))

    @property
    def coefficients(self):
        """The B-spline coefficients, of the values' shape (a decreasing axis turned around)."""
        return self._impl.coefficients.reshape(self.shape)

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
        out = self._impl.gradient(flat, _threads(threads))
        return out.reshape(shape + (self.ndim,))

    def __repr__(self):
        nodes = " x ".join(map(str, self.shape))
        orders = " x ".join(map(str, self.orders))
        return f"<gridspline.AxesModel {nodes} nodes, orders {orders}>"


def _restore_axes(orders, knots, coefficients, holes=None):
    # The parts are checked against what a build can make: a tampered pickle raises.
    orders = [_integer(k, "an order") for k in orders]
    knots = [_np.asarray(t, dtype=_np.float64) for t in knots]
    coefficients = _np.asarray(coefficients, dtype=_np.float64).reshape(-1)
    if holes is not None:
        holes = _np.asarray(holes, dtype=_np.uint8).reshape(-1)
    return AxesModel._from_impl(_core.nd_model_from_parts(orders, knots, coefficients, holes))
