#include <gridspline/grid/geometry.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace gridspline::grid {

namespace {

template <class Node>
std::vector<double> nodes(int count, Node node) {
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
  return {static_cast<float>(lat0), static_cast<float>(far_node(lat0, ny, step)),
          static_cast<float>(lon0), static_cast<float>(far_node(lon0, nx, step))};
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
  if (!std::isfinite(lat0) || !std::isfinite(lon0)) refuse("origin is not finite");
  if (!std::isfinite(far_node(lat0, ny, step)) || !std::isfinite(far_node(lon0, nx, step))) {
    refuse("the far nodes are not finite");
  }
}

}  // namespace gridspline::grid
