// The periodic axis: its knots, its cyclic collocation system solved as band plus corner, and
// the tensor-product build periodic along x.
//
// With the unknowns ordered as the nodes their B-splines are centred on, the cyclic matrix A
// has the band part B of half-width h = (k - 1) / 2 (the B-splines that do not cross the
// seam) and a corner of entries that wrap: rows 0 .. h-1 reach columns n-h .. n-1 and rows
// n-h .. n-1 reach columns 0 .. h-1. B alone is the collocation matrix of ordinary B-splines
// on the same knots at the same nodes, each node inside its own B-spline's support, so by the
// Schoenberg-Whitney theorem it is nonsingular whenever A is, and totally positive. With U the
// unit columns of the corner rows and V^T those rows' wrapped entries, A = B + U V^T and
//   A^-1 b = y - Z (I + V^T Z)^-1 V^T y,  y = B^-1 b,  Z = B^-1 U,
// where every B^-1 is the band solve (with its refinement) and I + V^T Z is at most
// (k-1) x (k-1).
#include <gridspline/spline/detail/periodic_solve.h>
#include <gridspline/spline/periodic.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/spline/detail/band_solve.h>
#include <gridspline/spline/detail/bspline.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>
#include <gridspline/spline/thread_pool.h>

namespace gridspline::spline {

static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");

namespace {

constexpr double kEps = 0x1p-52;
constexpr int kMaxOrder = 10;

[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument("periodic spline: " + why);
}

// The values at x of the k B-splines with array indices l - k + 1 .. l, for x in the knot
// interval [t[l], t[l + 1]) (de Boor's BSPLVB).
void basis(const double* t, int k, int l, double x, double* v) {
  double dl[kMaxOrder];
  double dr[kMaxOrder];
  v[0] = 1.0;
  for (int j = 1; j < k; ++j) {
    dr[j - 1] = t[l + j] - x;
    dl[j - 1] = x - t[l + 1 - j];
    double saved = 0.0;
    for (int i = 1; i <= j; ++i) {
      const double term = v[i - 1] / (dr[i - 1] + dl[j - i]);
      v[i - 1] = saved + dr[i - 1] * term;
      saved = dl[j - i] * term;
    }
    v[j] = saved;
  }
}

}  // namespace

int periodic_coefficients(int n, int k) { return k % 2 == 0 ? n + k - 1 : n + k; }

std::vector<double> periodic_knots(std::span<const double> x, int k, double period) {
  if (k < 2 || k > kMaxOrder) refuse("order " + std::to_string(k) + " (2 to 10 are taken)");
  if (x.size() < static_cast<std::size_t>(k) || x.size() > static_cast<std::size_t>(INT_MAX / 2)) {
    refuse(std::to_string(x.size()) + " nodes for order " + std::to_string(k));
  }
  if (!std::isfinite(period) || !(period > 0.0)) refuse("the period is not positive and finite");
  const int n = static_cast<int>(x.size());
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(x[static_cast<std::size_t>(i)])) refuse("a node is not finite");
    if (i > 0 && !(x[static_cast<std::size_t>(i - 1)] < x[static_cast<std::size_t>(i)])) {
      refuse("node " + std::to_string(i) + " is not above the one before");
    }
  }
  if (!(x[static_cast<std::size_t>(n - 1)] < x[0] + period)) {
    refuse("the last node is not below the first plus the period");
  }
  // Node m of the nodes continued round the circle, m within -n .. 2n - 1: one sum, rounded once.
  auto node = [&](int m) {
    if (m < 0) return x[static_cast<std::size_t>(m + n)] - period;
    if (m >= n) return x[static_cast<std::size_t>(m - n)] + period;
    return x[static_cast<std::size_t>(m)];
  };
  const int nc = periodic_coefficients(n, k);
  std::vector<double> t(static_cast<std::size_t>(nc + k));
  // t[c] is knot c - (k - 1) of the circle, knot 0 being the first at or below x(0).
  for (int c = 0; c < nc + k; ++c) {
    const int m = c - (k - 1);
    t[static_cast<std::size_t>(c)] = k % 2 == 0 ? node(m) : 0.5 * (node(m - 1) + node(m));
  }
  for (std::size_t c = 0; c < t.size(); ++c) {
    if (!std::isfinite(t[c]) || (c > 0 && !(t[c - 1] < t[c]))) {
      refuse("the knots do not increase (nodes too close for their magnitude)");
    }
  }
  // Each node inside its own knot interval (an even order: on its knot).
  for (int i = 0; i < n; ++i) {
    const double xi = x[static_cast<std::size_t>(i)];
    const auto l = static_cast<std::size_t>(k - 1 + i);
    if (!(t[l] <= xi && xi < t[l + 1])) refuse("a midpoint rounds onto a node");
  }
  return t;
}

namespace detail {

periodic_axis::periodic_axis(const Direction& d, Report& report)
    : axis_(d.axis), n_(d.n), k_(d.k) {
  const int n = n_;
  const int k = k_;
  const int h = (k - 1) / 2;
  const auto sn = static_cast<std::size_t>(n);
  const int width = 2 * k - 1;
  const int ldab = 3 * k - 2;
  const std::size_t ab_size = static_cast<std::size_t>(ldab) * sn;
  const std::size_t rows_size = static_cast<std::size_t>(width) * sn;
  reals_ = block(ab_size + rows_size + 3 * sn);
  ints_.resize(2 * sn);
  band_.n = n;
  band_.k = k;
  band_.ldab = ldab;
  band_.ab = reals_.data();
  band_.rows = band_.ab + ab_size;
  band_.scratch = band_.rows + rows_size;
  band_.ipiv = ints_.data();
  band_.iwork = band_.ipiv + sn;
  std::fill(band_.ab, band_.ab + ab_size + rows_size, 0.0);

  std::vector<std::vector<std::pair<int, double>>> wrapped(sn);
  double v[kMaxOrder];
  for (int i = 0; i < n; ++i) {
    basis(d.t, k, k - 1 + i, d.x[i], v);
    double* row = band_.rows + static_cast<std::size_t>(i) * static_cast<std::size_t>(width);
    for (int q = 0; q < k; ++q) {
      // Array coefficient i + q holds unknown i + q - h, before it is taken round the circle.
      const int p = i + q - h;
      if (p >= 0 && p < n) {
        row[p - (i - k + 1)] = v[q];
        band_.ab[static_cast<std::size_t>(2 * k - 2 + i - p) +
                 static_cast<std::size_t>(p) * static_cast<std::size_t>(ldab)] = v[q];
      } else if (v[q] != 0.0) {
        wrapped[static_cast<std::size_t>(i)].emplace_back(p < 0 ? p + n : p - n, v[q]);
      }
    }
  }
  double anorm = 0.0;
  for (int c = 0; c < n; ++c) {
    double sum = 0.0;
    for (int i = std::max(0, c - (k - 1)); i <= std::min(n - 1, c + (k - 1)); ++i) {
      sum += std::fabs(band_.rows[static_cast<std::size_t>(i) * static_cast<std::size_t>(width) +
                                  static_cast<std::size_t>(c - (i - k + 1))]);
    }
    anorm = std::max(anorm, sum);
  }
  MessageArgs args;
  args.l[0] = axis_;
  bool singular = !factor(band_, anorm);

  for (int i = 0; i < n; ++i) {
    if (wrapped[static_cast<std::size_t>(i)].empty()) continue;
    corner_row_.push_back(i);
    corner_.push_back(std::move(wrapped[static_cast<std::size_t>(i)]));
  }
  m_ = static_cast<int>(corner_row_.size());
  if (m_ > 0) {
    const auto m = static_cast<std::size_t>(m_);
    const band::Factors f{n, k, band_.ab, band_.ldab, band_.ipiv, band_.rows};
    std::vector<double> u(sn * m, 0.0);
    for (std::size_t a = 0; a < m; ++a) u[a * sn + static_cast<std::size_t>(corner_row_[a])] = 1.0;
    z_.resize(sn * m);
    block work(band::work_size(n));
    std::vector<int> flagged(m);
    const band::Columns columns{u.data(), sn, 1, m_};
    const int nflagged = band::solve_transposed(f, columns, z_.data(), work.data(), flagged.data());
    band::refine_transposed(f, columns, z_.data(), flagged.data(), nflagged, work.data());
    // G = I + V^T Z, then its LU factors with partial pivoting.
    g_.assign(m * m, 0.0);
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = 0; b < m; ++b) {
        double sum = a == b ? 1.0 : 0.0;
        for (const auto& [p, value] : corner_[a]) sum += value * z_[static_cast<std::size_t>(p) * m + b];
        g_[a * m + b] = sum;
      }
    }
    g_pivot_.resize(m);
    double largest = 0.0;
    for (const double e : g_) largest = std::max(largest, std::fabs(e));
    for (std::size_t c = 0; c < m; ++c) {
      std::size_t piv = c;
      for (std::size_t r = c + 1; r < m; ++r) {
        if (std::fabs(g_[r * m + c]) > std::fabs(g_[piv * m + c])) piv = r;
      }
      g_pivot_[c] = static_cast<int>(piv);
      if (piv != c) {
        for (std::size_t j = 0; j < m; ++j) std::swap(g_[c * m + j], g_[piv * m + j]);
      }
      const double pivot = g_[c * m + c];
      if (!(std::fabs(pivot) > kEps * largest)) singular = true;
      if (pivot == 0.0) continue;
      for (std::size_t r = c + 1; r < m; ++r) {
        const double factor_rc = g_[r * m + c] / pivot;
        g_[r * m + c] = factor_rc;
        for (std::size_t j = c + 1; j < m; ++j) g_[r * m + j] -= factor_rc * g_[c * m + j];
      }
    }
  }
  if (singular) report.post(Kind::Warning, 1, text::kInNearlySingular, args);
}

void periodic_axis::solve(const Lines& lines, LineWork& work, Report& report) const {
  const band::Factors f{n_, k_, band_.ab, band_.ldab, band_.ipiv, band_.rows};
  if (!solve_lines(f, lines, work)) {
    MessageArgs args;
    args.l[0] = axis_;
    report.post(Kind::Warning, 2, text::kInRefinement, args);
  }
  if (m_ == 0) return;
  const auto m = static_cast<std::size_t>(m_);
  const auto n = static_cast<std::size_t>(n_);
  // Each line's correction is its own: the lines are shared out over the threads, the same
  // operations on each line whichever thread takes it.
  const auto correct = [&](std::size_t begin, std::size_t end) {
    double s[kMaxOrder];
    for (std::size_t l = begin; l < end; ++l) {
      const std::size_t a = l / lines.inner;
      const std::size_t b = l % lines.inner;
      double* y = lines.out + a * lines.out_outer + b * lines.out_inner;
      const std::size_t e = lines.element;
      // s = V^T y, then w = G^-1 s in place, then y - Z w.
      for (std::size_t r = 0; r < m; ++r) {
        double sum = 0.0;
        for (const auto& [p, value] : corner_[r]) sum += value * y[static_cast<std::size_t>(p) * e];
        s[r] = sum;
      }
      for (std::size_t c = 0; c < m; ++c) {
        const auto piv = static_cast<std::size_t>(g_pivot_[c]);
        if (piv != c) std::swap(s[c], s[piv]);
        for (std::size_t r = c + 1; r < m; ++r) s[r] -= g_[r * m + c] * s[c];
      }
      for (std::size_t c = m; c-- > 0;) {
        double sum = s[c];
        for (std::size_t j = c + 1; j < m; ++j) sum -= g_[c * m + j] * s[j];
        s[c] = sum / g_[c * m + c];
      }
      for (std::size_t p = 0; p < n; ++p) {
        const double* zp = z_.data() + p * m;
        double sum = 0.0;
        for (std::size_t r = 0; r < m; ++r) sum += zp[r] * s[r];
        y[p * e] -= sum;
      }
    }
  };
  const std::size_t count = lines.outer * lines.inner;
  if (work.pool() != nullptr) {
    work.pool()->for_each_slice(count, 8, correct);
  } else {
    correct(0, count);
  }
}

void expand_periodic(int n, int k, const Lines& lines) {
  const int nc = periodic_coefficients(n, k);
  for (std::size_t a = 0; a < lines.outer; ++a) {
    for (std::size_t b = 0; b < lines.inner; ++b) {
      const double* from = lines.in + a * lines.in_outer + b * lines.in_inner;
      double* to = lines.out + a * lines.out_outer + b * lines.out_inner;
      for (int c = 0; c < nc; ++c) {
        to[static_cast<std::size_t>(c) * lines.element] =
            from[static_cast<std::size_t>(periodic_unknown(c, n, k)) * lines.element];
      }
    }
  }
}

bool spread_periodic_in_place(block& values, std::size_t outer, std::size_t stride, int n, int k,
                              thread_pool* pool) {
  const auto sn = static_cast<std::size_t>(n);
  const auto nc = static_cast<std::size_t>(periodic_coefficients(n, k));
  const std::size_t from = sn * stride;  // a block's values before
  const std::size_t to = nc * stride;    // and its coefficients after
  // A wave: a few blocks a thread, about 8 MB in all; a block that alone would be more than
  // an eighth of the values is not held apart.
  const std::size_t threads = pool != nullptr ? pool->size() : 1;
  const std::size_t wave =
      std::min(outer, std::max<std::size_t>(2 * threads, (std::size_t{1} << 20) / from));
  if (outer == 0 || wave * from > std::max<std::size_t>(std::size_t{1} << 20, outer * from / 8)) {
    return false;
  }
  if (!values.grow_in_place(outer * to)) return false;
  // Block b's place starts at or after its own values, so a wave's places lie after every
  // earlier block's values and before every later wave's places: they cover only values
  // already read out.
  double* v = values.data();
  std::vector<double> held(wave * from);
  for (std::size_t end = outer; end > 0;) {
    const std::size_t begin = end > wave ? end - wave : 0;
    const auto read_out = [&](std::size_t b, std::size_t e) {
      std::copy(v + (begin + b) * from, v + (begin + e) * from, held.data() + b * from);
    };
    const auto place = [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        const double* unknowns = held.data() + r * from;
        double* coefficients = v + (begin + r) * to;
        for (std::size_t c = 0; c < nc; ++c) {
          const double* u = unknowns +
                            static_cast<std::size_t>(periodic_unknown(static_cast<int>(c), n, k)) * stride;
          std::copy(u, u + stride, coefficients + c * stride);
        }
      }
    };
    if (pool != nullptr) {
      pool->for_each_slice(end - begin, 1, read_out);
      pool->for_each_slice(end - begin, 1, place);
    } else {
      read_out(0, end - begin);
      place(0, end - begin);
    }
    end = begin;
  }
  return true;
}

}  // namespace detail

namespace {

build_status worse(build_status a, build_status b) { return a > b ? a : b; }

int checked_count(std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(INT_MAX / 2)) {
    throw std::invalid_argument(std::string("tensor_spline: ") + what + " beyond the int range");
  }
  return static_cast<int>(n);
}

// The not-a-knot pass along y over every column, in place.
void solve_regular(const detail::Direction& d, const detail::Lines& lines,
                   detail::LineWork& work, detail::Report& report) {
  const auto sn = static_cast<std::size_t>(d.n);
  const auto ldab = static_cast<std::size_t>(3 * d.k - 2);
  const auto width = static_cast<std::size_t>(2 * d.k - 1);
  block reals(ldab * sn + width * sn + 3 * sn);
  std::vector<int> ints(2 * sn);
  detail::Band band;
  band.n = d.n;
  band.k = d.k;
  band.ldab = 3 * d.k - 2;
  band.ab = reals.data();
  band.rows = band.ab + ldab * sn;
  band.scratch = band.rows + width * sn;
  band.ipiv = ints.data();
  band.iwork = band.ipiv + sn;
  const bool sound = detail::factor(band, detail::collocation(d, band));
  detail::MessageArgs args;
  args.l[0] = d.axis;
  if (!sound) report.post(detail::Kind::Warning, 1, detail::text::kInNearlySingular, args);
  const band::Factors f{d.n, d.k, band.ab, band.ldab, band.ipiv, band.rows};
  if (!detail::solve_lines(f, lines, work)) {
    report.post(detail::Kind::Warning, 2, detail::text::kInRefinement, args);
  }
}

}  // namespace

build_status tensor_spline::build_periodic_x(std::span<const double> x, double period,
                                             std::span<const double> y, block&& f, int kx,
                                             int ky, const message_sink& sink,
                                             tensor_spline& out, thread_pool* pool) {
  const int nx = checked_count(x.size(), "x count");
  const int ny = checked_count(y.size(), "y count");
  if (f.size() != x.size() * y.size()) {
    throw std::invalid_argument("tensor_spline: " + std::to_string(f.size()) + " values for " +
                                std::to_string(x.size()) + " x " + std::to_string(y.size()) +
                                " nodes");
  }
  if (ky < 2 || ky > kMaxOrder || ny < ky) {
    throw std::invalid_argument("tensor_spline: order " + std::to_string(ky) + " along y for " +
                                std::to_string(ny) + " nodes");
  }
  for (int j = 1; j < ny; ++j) {
    if (!(y[static_cast<std::size_t>(j - 1)] < y[static_cast<std::size_t>(j)])) {
      throw std::invalid_argument("tensor_spline: y node " + std::to_string(j) +
                                  " is not above the one before");
    }
  }
  std::vector<double> xknot = periodic_knots(x, kx, period);
  block values = std::move(f);
  std::vector<double> yknot(static_cast<std::size_t>(ny + ky));
  build_status status = not_a_knot(ny, y.data(), ky, yknot.data(), sink);
  if (status == build_status::error) return status;

  detail::Report report("DBS2IN", sink);
  const detail::Direction dx{"X", "KXORD", nx, x.data(), xknot.data(), kx};
  const detail::Direction dy{"Y", "KYORD", ny, y.data(), yknot.data(), ky};
  if (!detail::check_knots(dy, report)) return build_status::error;
  const std::size_t counts[] = {static_cast<std::size_t>(nx), static_cast<std::size_t>(ny)};
  detail::LineWork work(counts, pool);
  const auto sx = static_cast<std::size_t>(nx);

  // Along x: row j of the values, in place.
  detail::Lines along_x;
  along_x.in = values.data();
  along_x.out = values.data();
  along_x.inner = static_cast<std::size_t>(ny);
  along_x.in_inner = sx;
  along_x.out_inner = sx;
  detail::periodic_axis(dx, report).solve(along_x, work, report);
  // Along y: column i of the x pass, in place.
  detail::Lines along_y;
  along_y.in = values.data();
  along_y.out = values.data();
  along_y.element = sx;
  along_y.inner = sx;
  along_y.in_inner = 1;
  along_y.out_inner = 1;
  solve_regular(dy, along_y, work, report);
  status = worse(status, report.deliver());
  if (status == build_status::error) return status;

  const int ncx = periodic_coefficients(nx, kx);
  const auto scx = static_cast<std::size_t>(ncx);
  const auto sy = static_cast<std::size_t>(ny);
  if (detail::spread_periodic_in_place(values, sy, 1, nx, kx, pool)) {
    out = tensor_spline(kx, ky, std::move(xknot), std::move(yknot), std::move(values));
    return status;
  }
  block coef(scx * sy);
  detail::Lines spread;
  spread.in = values.data();
  spread.out = coef.data();
  spread.inner = static_cast<std::size_t>(ny);
  spread.in_inner = sx;
  spread.out_inner = scx;
  detail::expand_periodic(nx, kx, spread);
  out = tensor_spline(kx, ky, std::move(xknot), std::move(yknot), std::move(coef));
  return status;
}

}  // namespace gridspline::spline
