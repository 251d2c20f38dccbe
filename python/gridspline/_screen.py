"""Order screening: the search gridscreen runs, on arrays."""

import os as _os
from dataclasses import dataclass

import numpy as _np

from gridspline import _core

MIN_ORDER = _core.MIN_ORDER
MAX_ORDER = _core.MAX_ORDER


@dataclass(frozen=True)
class ScreenResult:
    """What a screening found.

    ``kx``, ``ky``: the chosen orders. ``pairs``: every pair measured, in scan order (kx outer,
    ky inner), a structured array of ``kx``, ``ky``, ``mean`` and ``spread`` (float32, the
    numbers gridscreen reports). Per observation given: ``inside`` (strictly inside the grid
    window, so judged), ``accepted`` and ``rejected`` (both False outside), ``fitted`` (the
    chosen spline's value rounded to single, NaN outside). ``report`` is the text gridscreen
    prints on standard output and ``files`` the bytes of the files it writes, by name.

    When no pair has a spread that is a number (every fitted value overflowed, say), ``kx`` and
    ``ky`` are 0 and nothing is judged; ``report`` and ``files`` hold what gridscreen has
    printed and written when it then ends with the kernel's error for orders 0.
    """

    kx: int
    ky: int
    pairs: _np.ndarray
    inside: _np.ndarray
    accepted: _np.ndarray
    rejected: _np.ndarray
    fitted: _np.ndarray
    report: str
    files: dict

    @property
    def mean(self):
        """Mean residual (fitted minus observed) of the chosen pair, as reported."""
        return self._chosen()["mean"]

    @property
    def spread(self):
        """Standard deviation of the residuals of the chosen pair, as reported."""
        return self._chosen()["spread"]

    def _chosen(self):
        hit = self.pairs[(self.pairs["kx"] == self.kx) & (self.pairs["ky"] == self.ky)]
        if len(hit) == 0:
            return {"mean": _np.float32("nan"), "spread": _np.float32("nan")}
        return hit[-1]

    def write(self, directory="."):
        """Writes valores.dat and valores_malos.dat into ``directory``, as gridscreen does."""
        for name, data in self.files.items():
            with open(_os.path.join(directory, name), "wb") as f:
                f.write(data)


def screen(model_or_geometry_and_values, lon, lat, value, tol, kxmax, kymax):
    """Tries every order pair 2..kxmax by 2..kymax against the observations (lon, lat, value),
    chooses the pair with the smallest spread of residuals and splits the observations by
    |residual| < tol, with gridscreen's arithmetic.

    The first argument is a ``Model`` built from values (its geometry and node values are
    used; its orders are not) or a pair ``(geometry, values)``. Observations and ``tol`` are
    single precision: float64 input is rounded to single. Rounding decimal text to double and
    then to single can differ in the last bit from reading it straight to single, so read
    observation files with ``gridspline.load_observations`` to get the singles gridscreen reads.

    The arguments are checked as gridscreen checks its own, before anything is measured: a
    ``tol`` whose magnitude a single cannot hold, or that is not positive and finite, an order
    outside 2..10, an observation or a node value that is not a finite number, each raise
    ``ValueError`` naming it (an observation by its index).
    """
    if isinstance(model_or_geometry_and_values, tuple):
        geometry, values = model_or_geometry_and_values
    else:
        geometry = model_or_geometry_and_values.geometry
        values = model_or_geometry_and_values.values
        if values is None:
            raise ValueError("this model holds no node values (it was unpickled); "
                             "pass (geometry, values)")
    values = _np.ascontiguousarray(values, dtype=_np.float64)
    if values.shape != (geometry.ny, geometry.nx):
        raise ValueError(f"values has shape {values.shape}, the geometry needs "
                         f"(ny, nx) = ({geometry.ny}, {geometry.nx})")
    for name, k in (("kxmax", kxmax), ("kymax", kymax)):
        if not MIN_ORDER <= int(k) <= MAX_ORDER:
            raise ValueError(f"{name} = {k} is outside {MIN_ORDER}..{MAX_ORDER}")
    lon, lat, value = (_np.ascontiguousarray(a, dtype=_np.float32).reshape(-1)
                       for a in _np.broadcast_arrays(lon, lat, value))
    r = _core.screen(geometry, values, lon, lat, value, float(tol), int(kxmax), int(kymax))
    pairs = _np.zeros(len(r["pair_kx"]), dtype=[("kx", "i4"), ("ky", "i4"), ("mean", "f4"),
                                                 ("spread", "f4")])
    pairs["kx"], pairs["ky"] = r["pair_kx"], r["pair_ky"]
    pairs["mean"], pairs["spread"] = r["pair_mean"], r["pair_spread"]
    inside = r["inside"].astype(bool)
    accepted = r["accepted"].astype(bool)
    return ScreenResult(
        kx=int(r["kx"]), ky=int(r["ky"]), pairs=pairs, inside=inside, accepted=accepted,
        rejected=inside & ~accepted & (r["kx"] != 0), fitted=r["fitted"], report=r["report"],
        files={"valores.dat": r["valores"], "valores_malos.dat": r["valores_malos"]})
