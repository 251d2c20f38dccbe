// Evaluation of the tensor-product spline at a point.
//
// The value is de Boor's BVALUE recurrence applied KYORD times along x (once per row of
// coefficients that the y interval selects) and once along y. The x evaluations share the
// interval, the knot differences and the divisors, so they run side by side; each value still
// goes through exactly the operations of the recurrence, in its order, so the result is
// bit-identical to evaluating the rows one after another.
#include <gridspline/spline/detail/evaluate.h>

#include <cfloat>
#include <cstddef>
#include <vector>

#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

// The recurrence's every step is one product, sum or quotient rounded to double.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");

namespace {

// One-dimensional BVALUE of order k on interval l of t (1-based l, t addressed from t(1)) at
// x with the k coefficients c(1..k) in c[0], c[stride], ...; dl and dr receive k-1 entries.
inline double bvalue(const double* t, int k, int l, double x, double* c, double* dl,
                     double* dr) {
  for (int j = 1; j < k; ++j) {
    dl[j - 1] = x - t[l - j];     // x - t(l+1-j)
    dr[j - 1] = t[l + j - 1] - x;  // t(l+j) - x
  }
  for (int r = 1; r < k; ++r) {
    for (int p = 1; p <= k - r; ++p) {
      const double a = dl[k - r - p];  // dl(k-r-p+1)
      const double b = dr[p - 1];      // dr(p)
      c[p - 1] = (c[p] * a + c[p - 1] * b) / (a + b);
    }
  }
  return c[0];
}

// The KYORD x evaluations side by side: c[(p-1) * ky + m] holds coefficient p of row m.
inline void bvalue_rows(const double* t, int kx, int lx, double x, double* c, int ky, double* dl,
                        double* dr) {
  for (int j = 1; j < kx; ++j) {
    dl[j - 1] = x - t[lx - j];
    dr[j - 1] = t[lx + j - 1] - x;
  }
  for (int r = 1; r < kx; ++r) {
    for (int p = 1; p <= kx - r; ++p) {
      const double a = dl[kx - r - p];
      const double b = dr[p - 1];
      const double den = a + b;
      double* lo = c + static_cast<std::ptrdiff_t>(p - 1) * ky;
      const double* hi = lo + ky;
      for (int m = 0; m < ky; ++m) lo[m] = (hi[m] * a + lo[m] * b) / den;
    }
  }
}

// Orders beyond the stack bound: the rows one after another, in KYORD + 3 max(KXORD, KYORD)
// doubles.
double evaluate_large(double X, double Y, int kx, int ky, const double* XKNOT,
                      const double* YKNOT, int lx, int ly, int NXCOEF, const double* BSCOEF,
                      double* work) {
  const int kmax = kx > ky ? kx : ky;
  double* v = work;
  double* c = v + ky;
  double* dl = c + kmax;
  double* dr = dl + kmax;
  const double* a = BSCOEF + (lx - kx) + static_cast<std::ptrdiff_t>(ly - ky) * NXCOEF;
  for (int m = 0; m < ky; ++m) {
    const double* row = a + static_cast<std::ptrdiff_t>(m) * NXCOEF;
    for (int p = 0; p < kx; ++p) c[p] = row[p];
    v[m] = bvalue(XKNOT, kx, lx, X, c, dl, dr);
  }
  return bvalue(YKNOT, ky, ly, Y, v, dl, dr);
}

// The same in a buffer on the stack, for orders whose work fits in it.
[[gnu::noinline]] double evaluate_large_local(double X, double Y, int kx, int ky,
                                              const double* XKNOT, const double* YKNOT, int lx,
                                              int ly, int NXCOEF, const double* BSCOEF) {
  double work[detail::kLargeBuffer];
  return evaluate_large(X, Y, kx, ky, XKNOT, YKNOT, lx, ly, NXCOEF, BSCOEF, work);
}

// Orders between the fixed ones and the stack bound: the rows side by side in stack storage.
[[gnu::noinline]] double evaluate_stack(double X, double Y, int kx, int ky, const double* XKNOT,
                                        const double* YKNOT, int lx, int ly, int NXCOEF,
                                        const double* BSCOEF) {
  constexpr int kStack = detail::kStackOrder;
  double c[kStack * kStack];
  double dl[kStack];
  double dr[kStack];
  const double* a = BSCOEF + (lx - kx) + static_cast<std::ptrdiff_t>(ly - ky) * NXCOEF;
  for (int m = 0; m < ky; ++m) {
    const double* row = a + static_cast<std::ptrdiff_t>(m) * NXCOEF;
    for (int p = 0; p < kx; ++p) c[p * ky + m] = row[p];
  }
  bvalue_rows(XKNOT, kx, lx, X, c, ky, dl, dr);
  // c[0 .. ky-1] now holds v(1..ky), the x values of the rows; then the recurrence along y.
  return bvalue(YKNOT, ky, ly, Y, c, dl, dr);
}

// Orders whose work storage is beyond the stack buffer, when the caller supplied none: a buffer
// for the call.
[[gnu::cold, gnu::noinline]] double evaluate_large_heap(double X, double Y, int kx, int ky,
                                                        const double* XKNOT, const double* YKNOT,
                                                        int lx, int ly, int NXCOEF,
                                                        const double* BSCOEF) {
  std::vector<double> work(detail::heap_work_size(kx, ky));
  return evaluate_large(X, Y, kx, ky, XKNOT, YKNOT, lx, ly, NXCOEF, BSCOEF, work.data());
}

}  // namespace

double detail::evaluate_general(double x, double y, int kx, int ky, const double* xknot,
                                const double* yknot, int lx, int ly, int nx, const double* coef,
                                double* heap_work) {
  if (kx <= kStackOrder && ky <= kStackOrder) {
    return evaluate_stack(x, y, kx, ky, xknot, yknot, lx, ly, nx, coef);
  }
  if (heap_work != nullptr) {
    return evaluate_large(x, y, kx, ky, xknot, yknot, lx, ly, nx, coef, heap_work);
  }
  if (heap_work_size(kx, ky) == 0) {
    return evaluate_large_local(x, y, kx, ky, xknot, yknot, lx, ly, nx, coef);
  }
  return evaluate_large_heap(x, y, kx, ky, xknot, yknot, lx, ly, nx, coef);
}

range check_range(double x, double y, int kx, int ky, const double* xknot, const double* yknot,
                  int nx, int ny) {
  return detail::check_range_inline(x, y, kx, ky, xknot, yknot, nx, ny);
}

double value(double x, double y, int kx, int ky, const double* xknot, const double* yknot,
             int nx, int ny, const double* coef, interval_hint& hint) {
  return detail::evaluate(x, y, kx, ky, xknot, yknot, nx, ny, coef, hint, nullptr, nullptr,
                          nullptr);
}

}  // namespace gridspline::spline
