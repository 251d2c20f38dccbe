// TEMPORARY stand-in for the value-type kernel over the upper-case routines, so the grid and
// screening cores build before the kernel's own implementation lands. Messages go straight to
// the console and a fatal condition ends the run, as the upper-case routines do; the sink is not
// used. Removed when spline/tensor_spline.cpp arrives.
#include <stdexcept>
#include <utility>

#include "spline/bspline.h"
#include "spline/spline.h"
#include "spline/tensor_spline.h"

namespace spline {

// Adapts the value-type spline interface to DBSNAK, DBS2IN and DBS2VL. Building runs knots for
// both directions, then coefficients, and stores the three arrays in a tensor_spline; evaluation
// checks the range first and then hands those arrays to DBS2VL. The wrappers return ok whenever
// they return at all, because a fatal condition leaves as an exception.
build_status not_a_knot(int n, const double* x, int k, double* knots, const message_sink&) {
  DBSNAK(n, x, k, knots);
  return build_status::ok;
}

build_status interpolate(int nx, const double* x, int ny, const double* y, const double* f,
                         int ldf, int kx, int ky, const double* xknot, const double* yknot,
                         double* coef, const message_sink&) {
  DBS2IN(nx, x, ny, y, f, ldf, kx, ky, xknot, yknot, coef);
  return build_status::ok;
}

// Tests x before y, so a point outside both ranges reports outside_x. Both bounds count as inside,
// and a NaN fails every comparison and passes as inside.
range check_range(double x, double y, int kx, int ky, const double* xknot, const double* yknot,
                  int nx, int ny) {
  if (x < xknot[kx - 1] || x > xknot[nx]) return range::outside_x;
  if (y < yknot[ky - 1] || y > yknot[ny]) return range::outside_y;
  return range::inside;
}

// The hint is ignored, since DBS2VL keeps its own per thread.
double value(double x, double y, int kx, int ky, const double* xknot, const double* yknot,
             int nx, int ny, const double* coef, interval_hint&) {
  return DBS2VL(x, y, kx, ky, xknot, yknot, nx, ny, coef);
}

// Coefficient counts come from knot counts: 10 knots at order 4 give 6. Members initialise in
// declaration order, so nx_ and ny_ must be declared before the knot vectors, or the sizes would
// be read after the move.
tensor_spline::tensor_spline(int kx, int ky, std::vector<double> xknot, std::vector<double> yknot,
                             std::vector<double> coef)
    : kx_(kx),
      ky_(ky),
      nx_(static_cast<int>(xknot.size()) - kx),
      ny_(static_cast<int>(yknot.size()) - ky),
      xknot_(std::move(xknot)),
      yknot_(std::move(yknot)),
      coef_(std::move(coef)) {}

build_status tensor_spline::build(std::span<const double> x, std::span<const double> y,
                                  const double* f, std::size_t ldf, int kx, int ky,
                                  const message_sink& sink, tensor_spline& out) {
  const int nx = static_cast<int>(x.size());
  const int ny = static_cast<int>(y.size());
  std::vector<double> tx(x.size() + static_cast<std::size_t>(kx));
  std::vector<double> ty(y.size() + static_cast<std::size_t>(ky));
  std::vector<double> c(x.size() * y.size());
  not_a_knot(nx, x.data(), kx, tx.data(), sink);
  not_a_knot(ny, y.data(), ky, ty.data(), sink);
  interpolate(nx, x.data(), ny, y.data(), f, static_cast<int>(ldf), kx, ky, tx.data(), ty.data(),
              c.data(), sink);
  // Assigned last, so an exception from the knot or coefficient step leaves out unchanged.
  out = tensor_spline(kx, ky, std::move(tx), std::move(ty), std::move(c));
  return build_status::ok;
}

tensor_spline tensor_spline::from_parts(int kx, int ky, std::vector<double> xknot,
                                        std::vector<double> yknot, std::vector<double> coef) {
  // At least 2k knots means at least k coefficients per direction, which DBS2VL requires: order 4
  // needs 8 knots, giving 4.
  if (kx < 1 || ky < 1 || xknot.size() < 2 * static_cast<std::size_t>(kx) ||
      yknot.size() < 2 * static_cast<std::size_t>(ky) ||
      coef.size() != (xknot.size() - static_cast<std::size_t>(kx)) *
                         (yknot.size() - static_cast<std::size_t>(ky))) {
    throw std::invalid_argument("tensor_spline::from_parts: sizes disagree");
  }
  return tensor_spline(kx, ky, std::move(xknot), std::move(yknot), std::move(coef));
}

range tensor_spline::check(double x, double y) const {
  // Returns before any knot is read.
  if (empty()) return range::outside_x;
  return check_range(x, y, kx_, ky_, xknot_.data(), yknot_.data(), nx_, ny_);
}

double tensor_spline::operator()(double x, double y, interval_hint& hint) const {
  // Checking here gives 0 outside the range without the warning DBS2VL would print.
  if (check(x, y) != range::inside) return 0.0;
  return value(x, y, kx_, ky_, xknot_.data(), yknot_.data(), nx_, ny_, coef_.data(), hint);
}

double tensor_spline::operator()(double x, double y) const {
  interval_hint hint;
  return (*this)(x, y, hint);
}

}  // namespace spline
