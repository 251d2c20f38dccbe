/*
 * Computes node coordinates and window bounds from a grid's origin, counts and spacings, and holds
 * the checks on them. The node lists share one template that takes the axis formula, while the
 * window and the finiteness check share one far-node formula, so both agree on where the grid
 * ends. Neither calls validate(), so a caller that needs usable fields must call it first. The two
 * free functions keep no state: one shifts a longitude into a grid's turn, the other refuses
 * latitudes beyond the poles.
 */
#include <gridspline/grid/geometry.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace gridspline::grid {

namespace {

template <class Node>
std::vector<double> nodes(int count, Node node) {
  // The count is tested before the cast, since a negative int would become an enormous size; 0 and
  // below give an empty vector.
  std::vector<double> v(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = node(i);
  return v;
}

// The far node's coordinate; (count - 1) formed in double so that no count overflows it.
double far_node(double origin, int count, double step) {
  return origin + (static_cast<double>(count) - 1.0) * step;
}

}  // namespace

std::vector<double> geometry::lon_nodes() const {
  return nodes(nx, [this](int i) { return node_lon(i); });
}
std::vector<double> geometry::lat_nodes() const {
  return nodes(ny, [this](int j) { return node_lat(j); });
}

geometry::bounds geometry::window() const {
  return {static_cast<float>(lat0), static_cast<float>(far_node(lat0, ny, dlat())),
          static_cast<float>(lon0), static_cast<float>(far_node(lon0, nx, dlon()))};
}

void geometry::validate() const {
  auto refuse = [](const std::string& why) {
    throw std::invalid_argument("grid geometry: " + why);
  };
  auto check_count = [&](const char* name, int n) {
    if (n < 1 || n > max_nodes_per_axis) {
      refuse(std::string(name) + " = " + std::to_string(n) + " is outside 1.." +
             std::to_string(max_nodes_per_axis));
    }
  };
  check_count("nx", nx);
  check_count("ny", ny);
  if (!std::isfinite(step) || !(step > 0.0)) refuse("step is not a positive finite number");
  if (lon_step && (!std::isfinite(*lon_step) || !(*lon_step > 0.0))) {
    refuse("longitude step is not a positive finite number");
  }
  if (!std::isfinite(lat0) || !std::isfinite(lon0)) refuse("origin is not finite");
  // A finite origin and step can still overflow together: a step of 1e308 over 520 nodes puts the
  // far node at infinity.
  if (!std::isfinite(far_node(lat0, ny, dlat())) || !std::isfinite(far_node(lon0, nx, dlon()))) {
    refuse("the far nodes are not finite");
  }
}

double wrap_longitude(double lon, double lon0) {
  constexpr double turn = 360.0;
  const double end = lon0 + turn;
  if (lon >= lon0 && lon < end) return lon;
  if (!std::isfinite(lon) || !std::isfinite(lon0)) return lon;
  // The whole turns between the two, then one correction for the rounding of the quotient,
  // which may be off by one next to a multiple of 360.
  const double n = -std::floor((lon - lon0) / turn);
  if (!std::isfinite(n)) return lon;  // turns beyond the doubles: no longitude to speak of
  double w = lon + n * turn;
  if (w < lon0) {
    w = lon + (n + 1.0) * turn;
  } else if (w >= end) {
    // With lon0 = 0 and lon = -1e-20, n is 1 and the sum rounds to 360. One turn less gives
    // -1e-20, below lon0, so 360 stays.
    const double down = lon + (n - 1.0) * turn;
    if (down >= lon0) w = down;
  }
  return w;
}

void check_latitudes(double first, double last) {
  if (!(first >= -90.0 && last <= 90.0)) {
    char a[32];
    char b[32];
    const auto ea = std::to_chars(a, a + sizeof a, first).ptr;
    const auto eb = std::to_chars(b, b + sizeof b, last).ptr;
    throw std::invalid_argument("the latitudes run from " + std::string(a, ea) + " to " +
                                std::string(b, eb) + ", beyond the poles (-90 to 90)");
  }
}

}  // namespace gridspline::grid
