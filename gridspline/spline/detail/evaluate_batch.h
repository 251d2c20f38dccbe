// The batch kernels' common parts, for evaluate_batch.cpp (the entry points) and the files that
// compile the kernels once per instruction set (evaluate_batch_sse2.cpp, _avx2, _avx512).
#pragma once

#include <cstddef>
#include <cstdint>

#include <gridspline/spline/detail/evaluate_fixed.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/isa.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline::detail {

// What a kernel reads of a spline, and how the intervals of its points are had.
struct batch_view {
  const double* tx;
  const double* ty;
  const double* coef;
  std::int64_t nx;
  std::int64_t ny;
  // The range, t(kx) .. t(nx+1) and t(ky) .. t(ny+1), and the interval estimates' scales: used
  // when the kernel finds the intervals itself.
  double x_lo, x_hi, y_lo, y_hi;
  double x_scale, y_scale;
  int kx, ky;  // the orders
  // The spline, which evaluates the points the kernel hands back, when the kernel finds the
  // intervals; nullptr when they are given.
  const tensor_spline* spline;
  // The given intervals (values_at: 0 for a point to leave alone), or nullptr.
  const int* lx;
  const int* ly;
  // In place of `spline`, the single-point call of another owner of the same knots and
  // coefficients (the N-dimensional spline in two dimensions), or nullptr.
  double (*single)(const void* owner, double x, double y);
  const void* owner;
};

// out[i] for i < n, as values() (view.spline set) or values_at() (view.lx, view.ly set) say.
using batch_kernel = void (*)(const batch_view& view, const double* x, const double* y,
                              double* out, std::size_t n);

// The kernel of each pair of orders up to kFixedOrder: entry[kx - 1][ky - 1]. Orders up to
// kUnrolledOrder in both directions have code of their own, with every loop unrolled; the
// others share one kernel whose loops run over the orders (the code of every pair up to 10
// unrolled would take minutes to compile and gain little: those recurrences outgrow the
// registers).
inline constexpr int kUnrolledOrder = 5;
struct batch_kernels {
  batch_kernel entry[kFixedOrder][kFixedOrder];
};

// Runs the kernel of the view's orders on the instruction set i (or the best one below it that
// the machine has): out[j] for j < n. False, with nothing done, for orders beyond the kernels'.
bool run_batch(const batch_view& view, const double* x, const double* y, double* out,
               std::size_t n, isa i);

// Each compiled under its own instruction set, in its own file.
extern const batch_kernels kBatchSse2;
extern const batch_kernels kBatchAvx2;
extern const batch_kernels kBatchAvx512;

}  // namespace gridspline::spline::detail
