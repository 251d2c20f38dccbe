"""Which coordinate axis is latitude and which a geographic longitude, from its name and its
attributes: the rules grideval's netCDF reader applies to a file's coordinate variables
(gridspline/grid/netcdf_grid.h), written once here for every Python face that reads named
coordinates (xarray's DataArrays).

The evidence, first match wins (text compared without regard to case):

1. ``units``: degrees_north and its CF spellings (degree_north, degrees_N, degree_N, degreesN,
   degreeN) make latitude; degrees_east and its spellings make longitude;
2. ``standard_name``: latitude, longitude;
3. ``axis``: Y is latitude, X longitude;
4. the name: lat, latitude, y; lon, longitude, x.

A longitude axis is geographic (it wraps on the globe; a projected x never does) when its units
are a degrees_east spelling, or when it has no units, or units of degree(s), and is named as
longitude: standard_name longitude, or the name lon or longitude.

Where these rules differ from the reader's, and why:

- The reader takes one 2-D grid, so it can place an axis with no evidence by elimination (the
  other one of the pair) or, with no evidence at all, by the COARDS order (the last dimension
  is longitude). An array of up to four dimensions also holds depth or time, so here an axis
  without evidence is a plain axis: nothing is guessed from a position.
- The reader calls an axis found only by ``axis = "Y"`` or the name y latitude, because its
  grids are geographic. Here a latitude is only an axis that says it is an angle north (a
  degrees_north spelling, or a latitude name with no units or units of degree(s)), the mirror
  of the geographic longitude above, so that a projected y in metres is never checked as a
  latitude (-90 to 90).
"""

_NORTH = frozenset(("degrees_north", "degree_north", "degrees_n", "degree_n", "degreesn",
                    "degreen"))
_EAST = frozenset(("degrees_east", "degree_east", "degrees_e", "degree_e", "degreese",
                   "degreee"))
_DEGREES = frozenset(("", "degrees", "degree"))

LATITUDE = "latitude"
LONGITUDE = "longitude"


def _text(attrs, key):
    value = attrs.get(key, "")
    return value.strip().lower() if isinstance(value, str) else ""


def role(name, attrs):
    """``LATITUDE``, ``LONGITUDE`` or None for the axis ``name`` with attributes ``attrs``
    (a mapping), by the rules above."""
    units = _text(attrs, "units")
    if units in _NORTH:
        return LATITUDE
    if units in _EAST:
        return LONGITUDE
    standard = _text(attrs, "standard_name")
    if standard in (LATITUDE, LONGITUDE):
        return standard
    axis = _text(attrs, "axis")
    if axis == "y":
        return LATITUDE
    if axis == "x":
        return LONGITUDE
    name = str(name).lower()
    if name in ("lat", "latitude", "y"):
        return LATITUDE
    if name in ("lon", "longitude", "x"):
        return LONGITUDE
    return None


def _angle(name, attrs, east):
    units = _text(attrs, "units")
    if units in (_EAST if east else _NORTH):
        return True
    if units not in _DEGREES:
        return False
    word = LONGITUDE if east else LATITUDE
    if _text(attrs, "standard_name") == word:
        return True
    return str(name).lower() in ((("lon", "longitude") if east else ("lat", "latitude")))


def geographic_longitude(name, attrs):
    """Whether the axis is a longitude on the globe (degrees east), which wraps."""
    return role(name, attrs) == LONGITUDE and _angle(name, attrs, east=True)


def geographic_latitude(name, attrs):
    """Whether the axis is a latitude on the globe (degrees north)."""
    return role(name, attrs) == LATITUDE and _angle(name, attrs, east=False)


def geographic_axes(names, attrs):
    """(latitude, longitude): the indices of the geographic latitude and longitude among the
    axes ``names`` with attributes ``attrs`` (one mapping per axis), None for one that is not
    there. Two axes taking the same role raise ``ValueError``, as the reader refuses a grid
    whose two dimensions are both latitude or both longitude; an axis in a role that is not an
    angle (a projected x or y) still takes it, so that an x beside a longitude is refused too."""
    names = list(names)
    taken = {}
    for p, (name, a) in enumerate(zip(names, attrs)):
        r = role(name, a)
        if r is None:
            continue
        if r in taken:
            raise ValueError(f"dimensions {names[taken[r][0]]!r} and {name!r} are both {r}")
        angle = geographic_latitude(name, a) if r == LATITUDE else geographic_longitude(name, a)
        taken[r] = (p, angle)
    return tuple(taken[r][0] if r in taken and taken[r][1] else None
                 for r in (LATITUDE, LONGITUDE))
