// The two passes through interpolate() itself, with order 1 in the other direction.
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
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/separable_solve.h>

#include <algorithm>
#include <cstddef>
#include <vector>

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

// dst(j, i) = src(i, j) for an m x p matrix src (leading dimension m), in cache-sized tiles.
void transpose(const double* src, int m, int p, double* dst) {
  constexpr int kTile = 16;
  const auto sm = static_cast<std::size_t>(m);
  const auto sp = static_cast<std::size_t>(p);
  for (int i0 = 0; i0 < m; i0 += kTile) {
    const int i1 = std::min(m, i0 + kTile);
    for (int j0 = 0; j0 < p; j0 += kTile) {
      const int j1 = std::min(p, j0 + kTile);
      for (int i = i0; i < i1; ++i) {
        for (int j = j0; j < j1; ++j) {
          dst[static_cast<std::size_t>(j) + static_cast<std::size_t>(i) * sp] =
              src[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * sm];
        }
      }
    }
  }
}

std::size_t count(int nx, int ny) {
  return static_cast<std::size_t>(std::max(nx, 0)) * static_cast<std::size_t>(std::max(ny, 0));
}

}  // namespace

separable_solve::separable_solve(int nx, const double* x, int ny, const double* y)
    : nx_(nx), x_(x), ny_(ny), y_(y), x_unit_(unit_knots(nx, x)), y_unit_(unit_knots(ny, y)) {}

bool separable_solve::x_pass(const double* f, int ldf, int kx, const double* xknot,
                             double* pass) const {
  if (x_unit_.empty() || y_unit_.empty()) return false;
  std::vector<double> along_x(count(nx_, ny_));
  bool said = false;
  const build_status status =
      interpolate(nx_, x_, ny_, y_, f, ldf, kx, 1, xknot, y_unit_.data(), along_x.data(),
                  [&said](const message&) { said = true; });
  if (status != build_status::ok || said) return false;
  transpose(along_x.data(), nx_, ny_, pass);
  return true;
}

bool separable_solve::y_pass(const double* pass, int ky, const double* yknot,
                             double* coef) const {
  if (x_unit_.empty() || y_unit_.empty()) return false;
  std::vector<double> along_y(count(nx_, ny_));
  bool said = false;
  const build_status status =
      interpolate(ny_, y_, nx_, x_, pass, ny_, ky, 1, yknot, x_unit_.data(), along_y.data(),
                  [&said](const message&) { said = true; });
  if (status != build_status::ok || said) return false;
  transpose(along_y.data(), ny_, nx_, coef);
  return true;
}

}  // namespace gridspline::spline
