// The evaluation's inner entry, shared by value(), tensor_spline and the DBS2VL adapter: the
// interval search with an estimate the caller may have formed already, and the work storage of
// the largest orders supplied by the caller.
#pragma once

#include <cstddef>

#include <gridspline/spline/detail/bspline.h>
#include <gridspline/spline/detail/evaluate_fixed.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline::detail {

// Orders up to this bound evaluate in fixed storage on the stack.
inline constexpr int kStackOrder = 16;
// Beyond it the rows are evaluated one after another in ky + 3 max(kx, ky) doubles, taken from a
// buffer of this many on the stack (orders up to 128) or else from the caller.
inline constexpr std::size_t kLargeBuffer = 512;

// The doubles of work storage the caller must supply for orders kx, ky: 0 when the evaluation
// holds them itself.
inline std::size_t heap_work_size(int kx, int ky) {
  if (kx <= kStackOrder && ky <= kStackOrder) return 0;
  const auto kmax = static_cast<std::size_t>(kx > ky ? kx : ky);
  const std::size_t need = static_cast<std::size_t>(ky) + 3 * kmax;
  return need <= kLargeBuffer ? 0 : need;
}

inline constexpr FixedTable kFixed = make_fixed_table();

// Orders beyond kFixedOrder, the intervals found (out of line: they are rare).
double evaluate_general(double x, double y, int kx, int ky, const double* xknot,
                        const double* yknot, int lx, int ly, int nx, const double* coef,
                        double* heap_work);

inline range check_range_inline(double x, double y, int kx, int ky, const double* xknot,
                                const double* yknot, int nx, int ny) {
  // The bounds belong to the range; a NaN passes both tests (and makes the value NaN).
  if (x < xknot[kx - 1] || x > xknot[nx]) [[unlikely]] return range::outside_x;
  if (y < yknot[ky - 1] || y > yknot[ny]) [[unlikely]] return range::outside_y;
  return range::inside;
}

// value() with the interval estimates' scales (guess_scale of each knot array) when the caller
// keeps them, else nullptr (formed only when the hint misses), and heap_work_size(kx, ky)
// doubles of work storage in `heap_work`, or nullptr (then a buffer is taken for the call when
// the orders need one). Inline, so that each entry point is one function on the hot path.
[[gnu::always_inline]] inline double evaluate(double x, double y, int kx, int ky,
                                              const double* xknot, const double* yknot, int nx,
                                              int ny, const double* coef, interval_hint& hint,
                                              const double* x_scale, const double* y_scale,
                                              double* heap_work) {
  const int ly = clamp_interval(yknot, ky, ny, find_interval(yknot, ny + ky, y, hint.y, [&] {
                                  const double s = y_scale ? *y_scale : guess_scale(yknot, ky, ny);
                                  return guess_interval(yknot, ky, ny, s, y);
                                }));
  const int lx = clamp_interval(xknot, kx, nx, find_interval(xknot, nx + kx, x, hint.x, [&] {
                                  const double s = x_scale ? *x_scale : guess_scale(xknot, kx, nx);
                                  return guess_interval(xknot, kx, nx, s, x);
                                }));
  // Only the kx x ky coefficients that are nonzero at the point are read.
  if (kx <= kFixedOrder && ky <= kFixedOrder) [[likely]] {
    return kFixed.entry[kx - 1][ky - 1](x, y, xknot, yknot, lx, ly, nx, coef);
  }
  return evaluate_general(x, y, kx, ky, xknot, yknot, lx, ly, nx, coef, heap_work);
}

}  // namespace gridspline::spline::detail
