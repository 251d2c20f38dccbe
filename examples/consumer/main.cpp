// Builds the interpolating spline of order 3 x 3 through a small grid of values and evaluates
// it between the nodes, once as a bare spline and once as a grid model (geometry, window and
// spline). The values are a plane, which such a spline reproduces to rounding, so the program
// can check what it prints.
#include <cmath>
#include <cstdio>
#include <vector>

#include <gridspline/grid/model.h>
#include <gridspline/spline/tensor_spline.h>

int main() {
  constexpr int nx = 7;
  constexpr int ny = 5;
  std::vector<double> lon(nx), lat(ny), f(nx * ny);
  for (int i = 0; i < nx; ++i) lon[i] = 6.0 + 0.5 * i;
  for (int j = 0; j < ny; ++j) lat[j] = 37.0 + 0.5 * j;
  auto plane = [](double x, double y) { return 2.0 * x - 0.5 * y + 1.0; };
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) f[i + j * nx] = plane(lon[i], lat[j]);  // x runs fastest
  }

  // Kernel warnings and errors come to the sink as the lines a console would show.
  auto print = [](const gridspline::spline::message& m) {
    for (const auto& line : m.records) std::fprintf(stderr, "%s\n", line.c_str());
  };
  gridspline::spline::tensor_spline s;
  if (gridspline::spline::tensor_spline::build(lon, lat, f.data(), nx, 3, 3, print, s) ==
      gridspline::spline::build_status::error) {
    return 1;
  }

  const double x = 7.3;
  const double y = 38.1;
  gridspline::spline::interval_hint hint;  // ours: neighbouring points then search less
  const double v = s(x, y, hint);
  std::printf("spline(%.2f, %.2f) = %.12f (plane %.12f)\n", x, y, v, plane(x, y));

  // The same nodes as a grid model: rows of latitude, each row west to east.
  const gridspline::grid::geometry g(nx, ny, lat[0], lon[0], 0.5);
  gridspline::grid::model m;
  if (gridspline::grid::model::build(g, f, 3, 3, print, m) ==
      gridspline::spline::build_status::error) {
    return 1;
  }
  const double w = m.value(y, x);  // latitude first, as grideval's queries
  std::printf("model(%.2f N, %.2f E) = %.12f\n", y, x, w);
  return std::fabs(v - plane(x, y)) < 1e-12 && w == v ? 0 : 1;
}
