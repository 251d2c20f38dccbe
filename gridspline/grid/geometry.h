// The grid geometry: node counts, origin and spacings of a regular latitude/longitude grid, the
// node coordinates, and the two window rules that decide which points the grid covers.
//
// x is longitude and y is latitude throughout; node (i, j) lies at (node_lon(i), node_lat(j)),
// both counted from 0. One spacing serves both axes unless the longitude has its own
// (lon_step): `step` alone is the square grid every caller of one spacing knows. The legacy geometry is the one every program of this system uses: 520
// columns from 6.0 E, 440 rows from 37.0 N, spaced by the single nearest 0.025 degrees widened
// to double (13421773 / 2^29, exactly 0.02500000037252902984619140625).
//
// The window. Its four bounds are singles: each far bound is the far node's coordinate, formed
// in double as origin + (count - 1) * step and then rounded to single; each near bound is the
// origin rounded to single (each axis with its own spacing). For the legacy geometry: 37.0 .. 47.9749985 N, 6.0 .. 18.9750004 E.
// Two rules use the same bounds:
// - evaluation (what grideval answers): the double coordinate is compared with each bound
//   widened exactly to double, and a point on a bound is inside;
// - screening (which observations are judged): the single coordinate is compared with the
//   single bounds, and a point on a bound is outside.
// Under both rules a NaN coordinate is not outside (every comparison with it is false), which
// is what the programs do with one.
//
// (count - 1) is formed in double, so every int count gives a defined bound; for any count
// above INT_MIN it equals the int difference widened, so both forms give the same bounds.
#pragma once

#include <optional>
#include <vector>

namespace gridspline::grid {

inline constexpr double legacy_step = 13421773.0 / 536870912.0;  // single nearest 0.025, widened

// The largest node count per axis validate() accepts; it keeps count + order and nx * ny far
// inside the kernel's int and size ranges.
inline constexpr int max_nodes_per_axis = 1 << 20;

struct geometry {
  int nx = 520;  // nodes along longitude
  int ny = 440;  // nodes along latitude
  double lat0 = 37.0;  // latitude of row 0
  double lon0 = 6.0;   // longitude of column 0
  double step = legacy_step;  // the latitude spacing, and the longitude's unless lon_step is set
  std::optional<double> lon_step;  // the longitude spacing, where it differs from the latitude's

  // The legacy geometry; then any other, the longitude's spacing given where it differs.
  constexpr geometry() = default;
  constexpr geometry(int nx_, int ny_, double lat0_, double lon0_, double step_ = legacy_step,
                     std::optional<double> lon_step_ = std::nullopt)
      : nx(nx_), ny(ny_), lat0(lat0_), lon0(lon0_), step(step_), lon_step(lon_step_) {}

  static constexpr geometry legacy() { return {}; }

  double dlat() const { return step; }
  double dlon() const { return lon_step.value_or(step); }

  // lon0 + i * dlon(), the count widened exactly, the product and the sum each rounded.
  double node_lon(int i) const { return lon0 + static_cast<double>(i) * dlon(); }
  double node_lat(int j) const { return lat0 + static_cast<double>(j) * dlat(); }
  std::vector<double> lon_nodes() const;  // nx entries (none for a count below 1)
  std::vector<double> lat_nodes() const;

  struct bounds {
    float lat_lo, lat_hi, lon_lo, lon_hi;  // each rounded to single
    // The evaluation rule: bounds inside, compared as doubles.
    bool evaluation_contains(double lat, double lon) const {
      return !(lat > static_cast<double>(lat_hi) || lat < static_cast<double>(lat_lo) ||
               lon < static_cast<double>(lon_lo) || lon > static_cast<double>(lon_hi));
    }
    // The screening rule: strictly inside only, compared as singles.
    bool screening_contains(float lat, float lon) const {
      return !(lat >= lat_hi || lat <= lat_lo || lon <= lon_lo || lon >= lon_hi);
    }
  };
  bounds window() const;  // defined for any field values, valid or not

  bool in_evaluation_window(double lat, double lon) const {
    return window().evaluation_contains(lat, lon);
  }
  bool in_screening_window(float lat, float lon) const {
    return window().screening_contains(lat, lon);
  }

  // std::invalid_argument when a count is below 1 or above max_nodes_per_axis, a step is not
  // above 0, or the origin, a step or a far node is not finite.
  void validate() const;
};

// Latitudes of a geographic grid lie within -90..90, the poles included: std::invalid_argument,
// naming the range, when the first (southernmost) or the last (northernmost) does not. A NaN
// is outside too.
void check_latitudes(double first, double last);

// A geographic longitude brought into the turn that starts at `lon0`: `lon` itself when it lies
// in [lon0, lon0 + 360); otherwise lon + n * 360 for the whole n that puts it there, formed as
// one product (exact for any |n| below 2^44) and one sum, rounded once. So a grid from 0
// answers -170 as 190 and a grid from -180 answers 350 as -10, and whenever the sum is exact
// (every longitude given to a few decimals in degrees, on a grid of such nodes) one point in
// either convention meets the spline at the same double. Where the rounded sum would land on
// lon0 + 360 itself (a longitude a hair below lon0), it is kept there: the nearest double of
// the turn. NaN and infinities are returned as they are, so they stay outside every window.
// Latitudes never wrap.
double wrap_longitude(double lon, double lon0);

}  // namespace gridspline::grid
