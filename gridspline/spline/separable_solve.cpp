// The two passes as interpolate() itself makes them, with order 1 in the other direction.
//
// On knots of order 1 with one abscissa in each knot interval, the collocation matrix is the
// identity: its factors are unit pivots, its solve divides every right-hand side by 1 and its
// refinement finds an exact zero residual at the first step, so the pass along that direction
// gives back its right-hand sides bit for bit and reports nothing. interpolate() with orders
// (kx, 1) is then exactly its own pass along x (followed by two transposes that undo each
// other), and with the roles of the directions exchanged, orders (ky, 1) on the transposed x
// pass is exactly its pass along y: the same matrix, the same right-hand sides (the x pass, read
// along y) and the same residual references, column for column. Only the direction a message
// names would differ, which is why a pass that reports anything is refused.
//
// So each pass is solved here as that one direction alone: its checks, its band and its lines,
// from the data straight into the layout the caller wants, with no array of the grid's size
// beside them (interpolate() would want one for its result and transposes it).
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/separable_solve.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include <gridspline/spline/detail/band_solve.h>
#include <gridspline/spline/detail/collocation.h>
#include <gridspline/spline/detail/line_solve.h>
#include <gridspline/spline/detail/messages.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

namespace {

// t(1) = x(1), t(n+1) = x(n) and t(i) strictly between x(i-1) and x(i); empty when a midpoint
// rounds onto an abscissa (neighbours one rounding apart) or the abscissae do not increase.
std::vector<double> unit_knots(int n, const double* x) {
  if (n < 2) return {};
  std::vector<double> t(static_cast<std::size_t>(n) + 1);
  t[0] = x[0];
  for (int i = 1; i < n; ++i) {
    const double mid = x[i - 1] + (x[i] - x[i - 1]) / 2;
    if (!(x[i - 1] < mid && mid < x[i])) return {};
    t[static_cast<std::size_t>(i)] = mid;
  }
  t[static_cast<std::size_t>(n)] = x[n - 1];
  return t;
}

// The pass of interpolate() along `d` with order 1 across (on `across`, unit knots), for the
// lines `lines`: whether interpolate() would say nothing about it; the solutions are then in
// lines.out. The conditions interpolate() checks are those of `d` (the order, the count, the
// knots): the abscissae of both directions increase (they have unit knots), and the unit
// knots pass every check.
bool pass_along(const detail::Direction& d, const detail::Direction& across,
                const detail::Lines& lines, thread_pool* pool) {
  if (d.k <= 0 || d.n < d.k) return false;
  bool said = false;
  const message_sink note = [&said](const message&) { said = true; };
  detail::Report report("DBS2IN", note);
  if (!detail::check_knots(d, report) || !detail::check_knots(across, report)) return false;
  const auto n = static_cast<std::size_t>(d.n);
  const auto k = static_cast<std::size_t>(d.k);
  try {
    // The band's arrays as interpolate() carves them: the factored and the unfactored band,
    // the scratch of the collocation and of the condition estimate, the pivots.
    std::vector<double> reals((3 * k - 2) * n + (2 * k - 1) * n + 3 * n);
    std::vector<int> ints(2 * n);
    detail::Band band;
    band.n = d.n;
    band.k = d.k;
    band.ldab = 3 * d.k - 2;
    band.ab = reals.data();
    band.rows = band.ab + (3 * k - 2) * n;
    band.scratch = band.rows + (2 * k - 1) * n;
    band.ipiv = ints.data();
    band.iwork = band.ipiv + n;
    // interpolate()'s warning 1
    if (!detail::factor(band, detail::collocation(d, band))) return false;
    const std::size_t counts[] = {n};
    detail::LineWork work(counts, pool, detail::chunk_count(n, lines.outer, lines.inner));
    const band::Factors factors{d.n, d.k, band.ab, band.ldab, band.ipiv, band.rows};
    if (!detail::solve_lines(factors, lines, work)) return false;  // warning 2
  } catch (const std::bad_alloc&) {
    return false;  // interpolate() reports the storage it could not have
  }
  return !said;
}

}  // namespace

separable_solve::separable_solve(int nx, const double* x, int ny, const double* y)
    : nx_(nx), x_(x), ny_(ny), y_(y), x_unit_(unit_knots(nx, x)), y_unit_(unit_knots(ny, y)) {}

bool separable_solve::x_pass(const double* f, int ldf, int kx, const double* xknot,
                             double* pass, thread_pool* pool) const {
  if (x_unit_.empty() || y_unit_.empty() || ldf < nx_) return false;
  // Row j of f (x fastest) is line j; its solution goes to pass[j + i * ny].
  detail::Lines lines;
  lines.in = f;
  lines.out = pass;
  lines.element = 1;
  lines.out_element = static_cast<std::size_t>(ny_);
  lines.inner = static_cast<std::size_t>(ny_);
  lines.in_inner = static_cast<std::size_t>(ldf);
  lines.out_inner = 1;
  return pass_along({"X", "KXORD", nx_, x_, xknot, kx}, {"Y", "KYORD", ny_, y_, y_unit_.data(), 1},
                    lines, pool);
}

bool separable_solve::y_pass(const double* pass, int ky, const double* yknot, double* coef,
                             thread_pool* pool) const {
  if (x_unit_.empty() || y_unit_.empty()) return false;
  // Column i of the x pass (pass[j + i * ny], y fastest) is line i; its solution goes to
  // coef[i + j * nx].
  detail::Lines lines;
  lines.in = pass;
  lines.out = coef;
  lines.element = 1;
  lines.out_element = static_cast<std::size_t>(nx_);
  lines.inner = static_cast<std::size_t>(nx_);
  lines.in_inner = static_cast<std::size_t>(ny_);
  lines.out_inner = 1;
  // interpolate() names this direction X: it is the first of its call with the roles exchanged.
  return pass_along({"X", "KXORD", ny_, y_, yknot, ky}, {"Y", "KYORD", nx_, x_, x_unit_.data(), 1},
                    lines, pool);
}

}  // namespace gridspline::spline
