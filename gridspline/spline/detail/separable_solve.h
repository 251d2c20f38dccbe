// The tensor-product interpolation of interpolate() in its two passes, for callers that build
// many pairs of orders on one grid: the pass along x (the solve of every row, its refinement and
// its transpose) depends only on the x order, so it can be done once per x order and only the
// pass along y once per pair.
//
// - The coefficients of y_pass(x_pass(f, kx), ky) are bit for bit those of interpolate() with
//   orders kx, ky on the same data and knots.
// - Each pass is all or nothing: it returns false, leaving its output unspecified, whenever the
//   kernel has anything to report about it (a warning, or an error that interpolate() would
//   report). The caller then builds that pair with interpolate(), which reports in full; a pass
//   that returns true is one about which interpolate() says nothing.
// - No hidden state: the object holds the caller's node arrays (which must outlive it) and two
//   knot sequences derived from them; the passes are const and may run from any number of
//   threads, each with a pool of its own or all on one. Work storage belongs to the call.
#pragma once

#include <vector>

namespace gridspline::spline {

class thread_pool;

class separable_solve {
 public:
  // The nodes x(1..nx), y(1..ny), as interpolate() takes them.
  separable_solve(int nx, const double* x, int ny, const double* y);

  int nx() const { return nx_; }
  int ny() const { return ny_; }

  // The pass along x of order kx on xknot(1..nx+kx) through f(i, j) = f[(i - 1) + (j - 1) * ldf],
  // written transposed: pass[j + i * ny] for node (i, j) from 0, ny * nx values.
  // With a pool, the pass's lines are solved on its threads (the same bits), and the work
  // storage is the pool threads' chunks where it is otherwise a second array of the grid's size.
  bool x_pass(const double* f, int ldf, int kx, const double* xknot, double* pass,
              thread_pool* pool = nullptr) const;

  // The pass along y of order ky on yknot(1..ny+ky) over an x pass: the coefficients, nx by ny
  // packed with x fastest (interpolate()'s layout). A pool as for x_pass.
  bool y_pass(const double* pass, int ky, const double* yknot, double* coef,
              thread_pool* pool = nullptr) const;

 private:
  int nx_;
  const double* x_;
  int ny_;
  const double* y_;
  // Order-1 knots of each direction (empty when they cannot be placed; every pass then fails).
  std::vector<double> x_unit_;
  std::vector<double> y_unit_;
};

}  // namespace gridspline::spline
