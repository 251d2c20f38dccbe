// Builds the interpolating spline of order 3 x 3 through a small grid of values and evaluates
// it between the nodes. The values are a plane, which such a spline reproduces to rounding, so
// the program can check what it prints.
#include <cmath>
#include <cstdio>
#include <vector>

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
  return std::fabs(v - plane(x, y)) < 1e-12 ? 0 : 1;
}
