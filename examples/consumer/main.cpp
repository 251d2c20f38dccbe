// Builds the interpolating spline of order 3 x 3 through a small grid of values and evaluates
// it between the nodes. The values are a plane, which such a spline reproduces to rounding, so
// the program can check what it prints.
#include <cmath>
#include <cstdio>
#include <vector>

#include "spline/spline.h"

int main() {
  constexpr int nx = 7;
  constexpr int ny = 5;
  constexpr int k = 3;
  std::vector<double> x(nx), y(ny), f(nx * ny);
  for (int i = 0; i < nx; ++i) x[i] = 6.0 + 0.5 * i;   // longitudes
  for (int j = 0; j < ny; ++j) y[j] = 37.0 + 0.5 * j;  // latitudes
  auto plane = [](double lon, double lat) { return 2.0 * lon - 0.5 * lat + 1.0; };
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) f[i + j * nx] = plane(x[i], y[j]);  // x runs fastest
  }

  std::vector<double> xknot(nx + k), yknot(ny + k), coef(nx * ny);
  spline::DBSNAK(nx, x.data(), k, xknot.data());
  spline::DBSNAK(ny, y.data(), k, yknot.data());
  spline::DBS2IN(nx, x.data(), ny, y.data(), f.data(), nx, k, k, xknot.data(), yknot.data(),
                 coef.data());

  const double lon = 7.3;
  const double lat = 38.1;
  const double v = spline::DBS2VL(lon, lat, k, k, xknot.data(), yknot.data(), nx, ny,
                                  coef.data());
  std::printf("spline(%.2f, %.2f) = %.12f (plane %.12f)\n", lon, lat, v, plane(lon, lat));
  return std::fabs(v - plane(lon, lat)) < 1e-12 ? 0 : 1;
}
