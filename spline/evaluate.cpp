// Evaluation of the tensor-product spline at a point.
//
// The value is de Boor's BVALUE recurrence applied KYORD times along x (once per row of
// coefficients that the y interval selects) and once along y. The x evaluations share the
// interval, the knot differences and the divisors, so they run side by side; each value still
// goes through exactly the operations of the recurrence, in its order, so the result is
// bit-identical to evaluating the rows one after another.
#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include "spline/bspline.h"
#include "spline/evaluate_fixed.h"
#include "spline/messages.h"
#include "spline/spline.h"

namespace spline {

namespace {

using detail::Kind;
using detail::MessageArgs;

constexpr detail::FixedTable kFixed = detail::make_fixed_table();

// Orders up to this bound evaluate in fixed storage on the stack; larger ones use a buffer
// kept per thread.
constexpr int kStackOrder = 16;

// The interval-search hints, one per direction, kept between calls. They change no result.
struct Hints {
  int x = 1;
  int y = 1;
  detail::IntervalGuess guess_x;
  detail::IntervalGuess guess_y;
};
thread_local Hints t_hints;
thread_local std::vector<double> t_large;

[[noreturn, gnu::cold, gnu::noinline]] void order_error(int code, const char* text, int order) {
  MessageArgs args;
  args.i[0] = order;
  detail::terminal("DBS2VL", code, text, args);
}

[[noreturn, gnu::cold, gnu::noinline]] void count_error(int code, const char* text, int count,
                                                         int order) {
  MessageArgs args;
  args.i[0] = count;
  args.i[1] = order;
  detail::terminal("DB22VL", code, text, args, "DBS2VL");
}

[[noreturn, gnu::cold, gnu::noinline]] void storage_error(int KXORD, int KYORD) {
  MessageArgs args;
  args.i[0] = KXORD;
  args.i[1] = KYORD;
  detail::terminal("DBS2VL", 15, detail::text::kVlStorage, args);
}

[[gnu::cold, gnu::noinline]] double out_of_range(int code, const char* text, double point) {
  detail::Report report("DBS2VL");
  MessageArgs args;
  args.d[0] = point;
  report.post(Kind::Warning, code, text, args);
  report.deliver();
  return 0.0;
}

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

// Orders between the fixed ones and the stack bound: the rows side by side in stack storage.
[[gnu::noinline]] double evaluate_stack(double X, double Y, int kx, int ky, const double* XKNOT,
                                        const double* YKNOT, int lx, int ly, int NXCOEF,
                                        const double* BSCOEF) {
  double c[kStackOrder * kStackOrder];
  double dl[kStackOrder];
  double dr[kStackOrder];
  const double* a = BSCOEF + (lx - kx) + static_cast<std::ptrdiff_t>(ly - ky) * NXCOEF;
  for (int m = 0; m < ky; ++m) {
    const double* row = a + static_cast<std::ptrdiff_t>(m) * NXCOEF;
    for (int p = 0; p < kx; ++p) c[p * ky + m] = row[p];
  }
  bvalue_rows(XKNOT, kx, lx, X, c, ky, dl, dr);
  // c[0 .. ky-1] now holds v(1..ky), the x values of the rows; then the recurrence along y.
  return bvalue(YKNOT, ky, ly, Y, c, dl, dr);
}

// The work storage of orders beyond the stack bound; its failure is terminal error 15.
[[gnu::cold, gnu::noinline]] double* large_storage(int KXORD, int KYORD) {
  const std::size_t kmax = static_cast<std::size_t>(KXORD > KYORD ? KXORD : KYORD);
  const std::size_t need = static_cast<std::size_t>(KYORD) + 3 * kmax;
  try {
    if (t_large.size() < need) t_large.resize(need);
  } catch (const std::bad_alloc&) {
    storage_error(KXORD, KYORD);
  } catch (const std::length_error&) {
    storage_error(KXORD, KYORD);
  }
  return t_large.data();
}

}  // namespace

double DBS2VL(double X, double Y, int KXORD, int KYORD, const double* XKNOT, const double* YKNOT,
              int NXCOEF, int NYCOEF, const double* BSCOEF) {
  if (KXORD <= 0) [[unlikely]] order_error(1, detail::text::kVlOrderX, KXORD);
  if (KYORD <= 0) [[unlikely]] order_error(2, detail::text::kVlOrderY, KYORD);
  double* large = nullptr;
  if (KXORD > kStackOrder || KYORD > kStackOrder) [[unlikely]] large = large_storage(KXORD, KYORD);
  if (NXCOEF < KXORD) [[unlikely]] count_error(3, detail::text::kVlCountX, NXCOEF, KXORD);
  if (NYCOEF < KYORD) [[unlikely]] count_error(4, detail::text::kVlCountY, NYCOEF, KYORD);

  // The range: X first, and Y only when X passes. The bounds belong to the range; a NaN passes
  // both tests and makes the result NaN.
  if (X < XKNOT[KXORD - 1] || X > XKNOT[NXCOEF]) [[unlikely]] {
    return out_of_range(1, detail::text::kVlRangeX, X);
  }
  if (Y < YKNOT[KYORD - 1] || Y > YKNOT[NYCOEF]) [[unlikely]] {
    return out_of_range(2, detail::text::kVlRangeY, Y);
  }

  Hints& hints = t_hints;
  const int ly = detail::clamp_interval(
      YKNOT, KYORD, NYCOEF,
      detail::find_interval(YKNOT, NYCOEF + KYORD, Y, hints.y,
                            hints.guess_y(YKNOT, KYORD, NYCOEF, Y)));
  const int lx = detail::clamp_interval(
      XKNOT, KXORD, NXCOEF,
      detail::find_interval(XKNOT, NXCOEF + KXORD, X, hints.x,
                            hints.guess_x(XKNOT, KXORD, NXCOEF, X)));
  // Only the KXORD x KYORD coefficients that are nonzero at the point are read.
  if (KXORD <= detail::kFixedOrder && KYORD <= detail::kFixedOrder) [[likely]] {
    return kFixed.entry[KXORD - 1][KYORD - 1](X, Y, XKNOT, YKNOT, lx, ly, NXCOEF, BSCOEF);
  }
  if (large == nullptr) {
    return evaluate_stack(X, Y, KXORD, KYORD, XKNOT, YKNOT, lx, ly, NXCOEF, BSCOEF);
  }
  return evaluate_large(X, Y, KXORD, KYORD, XKNOT, YKNOT, lx, ly, NXCOEF, BSCOEF, large);
}

}  // namespace spline
