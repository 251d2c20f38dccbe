// Batch evaluation, vectorised across points, for every pair of orders up to kFixedOrder: the
// entry points and the choice of kernel. The kernels (evaluate_batch.inc) are compiled once per
// instruction set, each in a file of its own, so that the sets compile side by side.
#include <cstddef>
#include <stdexcept>

#include <gridspline/spline/detail/evaluate_batch.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/isa.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

namespace {

using detail::kFixedOrder;

detail::batch_kernel kernel_for(int kx, int ky, isa i) {
  if (kx < 1 || ky < 1 || kx > kFixedOrder || ky > kFixedOrder) return nullptr;
  if (!supported(i)) i = isa::sse2;
  const detail::batch_kernels& table = i == isa::avx512 ? detail::kBatchAvx512
                                       : i == isa::avx2 ? detail::kBatchAvx2
                                                        : detail::kBatchSse2;
  return table.entry[kx - 1][ky - 1];
}

}  // namespace

bool detail::run_batch(const batch_view& view, const double* x, const double* y, double* out,
                       std::size_t n, isa i) {
  const batch_kernel k = kernel_for(view.kx, view.ky, i);
  if (k == nullptr) return false;
  k(view, x, y, out, n);
  return true;
}

void values(const tensor_spline& s, std::span<const double> x, std::span<const double> y,
            std::span<double> out) {
  values(s, x, y, out, default_isa());
}

void values(const tensor_spline& s, std::span<const double> x, std::span<const double> y,
            std::span<double> out, isa i) {
  if (x.size() != y.size() || out.size() != x.size()) {
    throw std::invalid_argument("spline::values: x, y and out differ in length");
  }
  const std::size_t n = x.size();
  const detail::batch_kernel k = s.empty() ? nullptr : kernel_for(s.kx(), s.ky(), i);
  if (k == nullptr) {
    for (std::size_t j = 0; j < n; ++j) out[j] = s(x[j], y[j]);
    return;
  }
  // The kernel's index arithmetic takes coefficient counts below 2^31 per direction (which
  // every spline has: the counts are ints).
  const auto nx = static_cast<std::size_t>(s.nx());
  const auto ny = static_cast<std::size_t>(s.ny());
  const detail::batch_view v{s.x_knots().data(),
                             s.y_knots().data(),
                             s.coefficients().data(),
                             s.nx(),
                             s.ny(),
                             s.x_knots()[static_cast<std::size_t>(s.kx()) - 1],
                             s.x_knots()[nx],
                             s.y_knots()[static_cast<std::size_t>(s.ky()) - 1],
                             s.y_knots()[ny],
                             s.x_scale(),
                             s.y_scale(),
                             s.kx(),
                             s.ky(),
                             &s,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};
  k(v, x.data(), y.data(), out.data(), n);
}

void values_at(std::size_t n, const double* x, const double* y, const int* lx, const int* ly,
               int kx, int ky, const double* xknot, const double* yknot, int nx,
               const double* coef, double* out) {
  values_at(n, x, y, lx, ly, kx, ky, xknot, yknot, nx, coef, out, default_isa());
}

void values_at(std::size_t n, const double* x, const double* y, const int* lx, const int* ly,
               int kx, int ky, const double* xknot, const double* yknot, int nx,
               const double* coef, double* out, isa i) {
  const detail::batch_kernel k = kernel_for(kx, ky, i);
  if (k == nullptr) {
    for (std::size_t j = 0; j < n; ++j) {
      if (lx[j] != 0 && ly[j] != 0) {
        out[j] = value_at(x[j], y[j], lx[j], ly[j], kx, ky, xknot, yknot, nx, coef);
      }
    }
    return;
  }
  // Only the coefficients' stride and the knots are read: the range and the scales serve the
  // kernel's own interval search, which given intervals skip.
  const detail::batch_view v{xknot, yknot, coef, nx, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                             kx, ky, nullptr, lx, ly, nullptr, nullptr};
  k(v, x, y, out, n);
}

}  // namespace gridspline::spline
