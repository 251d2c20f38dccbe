// Digests of the spline coefficients over the full-size grid for a few order pairs, so that two
// builds or two run-time set-ups can be compared bit for bit. Compiled into a program and into
// a shared object (see CMakeLists.txt), both of which print the same lines.
#include "coefficients.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

using namespace gridspline;

namespace {

constexpr grid::geometry kGrid = grid::geometry::legacy();
constexpr int kNx = kGrid.nx;
constexpr int kNy = kGrid.ny;

// FNV-1a over the bytes of the doubles: any changed bit changes the digest.
std::uint64_t digest(const std::vector<double>& v) {
  std::uint64_t h = 14695981039346656037ULL;
  for (double d : v) {
    unsigned char bytes[sizeof d];
    std::memcpy(bytes, &d, sizeof d);
    for (unsigned char b : bytes) {
      h ^= b;
      h *= 1099511628211ULL;
    }
  }
  return h;
}

}  // namespace

std::string pinning::coefficient_digests() {
  std::string text;
  std::vector<double> x(kNx), y(kNy), f(static_cast<std::size_t>(kNx) * kNy);
  for (int i = 0; i < kNx; ++i) x[static_cast<std::size_t>(i)] = kGrid.node_lon(i);
  for (int j = 0; j < kNy; ++j) y[static_cast<std::size_t>(j)] = kGrid.node_lat(j);
  // A smooth field with a deterministic rough part, so every coefficient carries low bits.
  std::uint64_t s = 12345;
  for (int j = 0; j < kNy; ++j) {
    for (int i = 0; i < kNx; ++i) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      const double noise = static_cast<double>(s >> 11) * 0x1p-53 - 0.5;
      const double lon = x[static_cast<std::size_t>(i)];
      const double lat = y[static_cast<std::size_t>(j)];
      f[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * kNx] =
          5.0 + 2.5 * std::sin(0.35 * lon) * std::cos(0.45 * lat) + 0.3 * noise;
    }
  }
  const int orders[][2] = {{3, 3}, {2, 5}, {6, 4}, {10, 10}};
  for (const auto& o : orders) {
    std::vector<double> xknot(static_cast<std::size_t>(kNx + o[0]));
    std::vector<double> yknot(static_cast<std::size_t>(kNy + o[1]));
    std::vector<double> coef(f.size());
    spline::not_a_knot(kNx, x.data(), o[0], xknot.data(), {});
    spline::not_a_knot(kNy, y.data(), o[1], yknot.data(), {});
    spline::interpolate(kNx, x.data(), kNy, y.data(), f.data(), kNx, o[0], o[1], xknot.data(),
                        yknot.data(), coef.data(), {});
    char line[96];
    std::snprintf(line, sizeof line, "orders %d %d: coefficients %016llx\n", o[0], o[1],
                  static_cast<unsigned long long>(digest(coef)));
    text += line;
  }
  return text;
}
