// The model's batch evaluation, in a file of its own: it is what pulls the vectorised batch
// kernels (every instruction set, every pair of orders) into a program, and a program that only
// evaluates point by point (grideval's default run) links model.cpp without them.
#include <gridspline/grid/model.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>

namespace gridspline::grid {

void model::values(std::span<const double> lat, std::span<const double> lon,
                   std::span<double> out) const {
  values(lat, lon, out, spline::default_isa());
}

void model::values(std::span<const double> lat, std::span<const double> lon,
                   std::span<double> out, spline::isa i) const {
  if (lat.size() != lon.size() || out.size() != lat.size()) {
    throw std::invalid_argument("grid::model::values: lat, lon and out differ in length");
  }
  const std::size_t n = lat.size();
  if (pixel_) {
    // The outer half-cells answer by the end pieces, which the batch kernel does not continue.
    spline::interval_hint hint;
    for (std::size_t k = 0; k < n; ++k) out[k] = value(lat[k], lon[k], hint);
    return;
  }
  if (!built_) {
    std::fill(out.begin(), out.end(), not_a_value());
    return;
  }
  // Blocks small enough for the stack and the first-level cache. A point outside the window is
  // sent to the spline as the start of its range, where the kernel places it at once, and its
  // value replaced by NaN.
  constexpr std::size_t kBlock = 256;
  double x[kBlock];
  double y[kBlock];
  bool inside[kBlock];
  const double x_start = spline_.x_knots()[static_cast<std::size_t>(spline_.kx()) - 1];
  const double y_start = spline_.y_knots()[static_cast<std::size_t>(spline_.ky()) - 1];
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t m = std::min(kBlock, n - b);
    for (std::size_t j = 0; j < m; ++j) {
      const double la = lat[b + j];
      const double lo = longitude_at(lon[b + j]);
      inside[j] = answers(la, lo);
      x[j] = inside[j] ? (lo > last_x_knot_ ? last_x_knot_ : lo) : x_start;
      y[j] = inside[j] ? la : y_start;
    }
    const std::span<double> o = out.subspan(b, m);
    spline::values(spline_, std::span<const double>(x, m), std::span<const double>(y, m), o, i);
    for (std::size_t j = 0; j < m; ++j) {
      if (!inside[j]) o[j] = not_a_value();
    }
  }
}

}  // namespace gridspline::grid
