// The N-dimensional spline: the argument checks, the build one axis after another in place,
// and the single-point evaluation.
#include <gridspline/spline/nd_spline.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gridspline/spline/detail/band_solve.h>
#include <gridspline/spline/detail/line_solve.h>
#include <gridspline/spline/detail/bspline.h>
#include <gridspline/spline/detail/collocation.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/messages.h>
#include <gridspline/spline/detail/periodic_solve.h>
#include <gridspline/spline/periodic.h>

namespace gridspline::spline {

static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");

namespace {


// The names the messages give the axes. In two dimensions they are interpolate()'s, and so is
// the operation's name, so that a two-dimensional build reports exactly as tensor_spline's.
constexpr const char* kAxisName[kNdMaxDims] = {"X", "Y", "Z", "T"};
constexpr const char* kOrderName[kNdMaxDims] = {"KXORD", "KYORD", "KZORD", "KTORD"};
const char* operation_name(int dims) { return dims == 2 ? "DBS2IN" : "NDSPLINE"; }

[[noreturn, gnu::cold]] void refuse(const std::string& what) {
  throw std::invalid_argument("nd_spline: " + what);
}

build_status worse(build_status a, build_status b) { return a > b ? a : b; }

// The in-place pass along one axis: every line of the axis, read where it lies and its solution
// written back over it (spline/detail/line_solve.h).
struct Pass {
  double* data;
  std::size_t n;       // nodes along the axis
  std::size_t stride;  // between neighbours along the axis: the product of the earlier counts
  std::size_t outer;   // blocks of stride * n values
};

// The work storage of one axis: the band and its factorization's work (the solves take their
// own, per thread).
struct Sizes {
  std::size_t ab, rows, reals, ints;
};
Sizes sizes(int n, int k) {
  const auto sn = static_cast<std::size_t>(n);
  Sizes z{};
  z.ab = static_cast<std::size_t>(3 * k - 2) * sn;
  z.rows = static_cast<std::size_t>(2 * k - 1) * sn;
  z.reals = z.ab + z.rows + 3 * sn;
  z.ints = 2 * sn;
  return z;
}

// Work storage for every axis in turn, taken once for the build: each fresh mapping costs its
// page faults.
struct Workspace {
  block reals;
  std::unique_ptr<int[]> ints;
};

detail::Lines lines_of(const Pass& pass);

// The axis's band factored, then every line solved and refined through it (a periodic axis:
// its own band and corner, spline/detail/periodic_solve.h). Posts warnings 1
// and 2 of the axis.
void solve_axis(const detail::Direction& d, const Pass& pass, Workspace& ws,
                detail::LineWork& work, detail::Report& report, bool periodic = false) {
  const int n = d.n;
  const int k = d.k;
  const auto sn = static_cast<std::size_t>(n);
  const Sizes z = sizes(n, k);
  block& reals = ws.reals;
  std::unique_ptr<int[]>& ints = ws.ints;
  detail::Band band;
  band.n = n;
  band.k = k;
  band.ldab = 3 * k - 2;
  band.ab = reals.data();
  band.rows = band.ab + z.ab;
  band.scratch = band.rows + z.rows;
  band.ipiv = ints.get();
  band.iwork = band.ipiv + sn;
  const detail::Lines lines = lines_of(pass);
  if (periodic) {
    detail::periodic_axis(d, report).solve(lines, work, report);
    return;
  }

  const bool sound = detail::factor(band, detail::collocation(d, band));
  detail::MessageArgs args;
  args.l[0] = d.axis;
  if (!sound) {
    report.post(detail::Kind::Warning, 1, detail::text::kInNearlySingular, args);
  }
  const band::Factors factors{n, k, band.ab, band.ldab, band.ipiv, band.rows};
  if (!detail::solve_lines(factors, lines, work)) {
    report.post(detail::Kind::Warning, 2, detail::text::kInRefinement, args);
  }
}

// The lines of a pass as the line solve takes them.
detail::Lines lines_of(const Pass& pass) {
  const std::size_t sn = pass.n;
  const std::size_t block_size = pass.stride * sn;
  detail::Lines lines;
  lines.in = pass.data;
  lines.out = pass.data;
  lines.element = pass.stride;
  if (pass.stride >= detail::chunk_lines(sn) || pass.stride * 2 > pass.outer) {
    // Along the lines' neighbours within a block: a chunk reads whole runs of a row.
    lines.outer = pass.outer;
    lines.in_outer = block_size;
    lines.inner = pass.stride;
    lines.in_inner = 1;
  } else {
    // Few lines side by side (a short earlier axis): a chunk takes the same line of
    // successive blocks instead.
    lines.outer = pass.stride;
    lines.in_outer = 1;
    lines.inner = pass.outer;
    lines.in_inner = block_size;
  }
  lines.out_outer = lines.in_outer;
  lines.out_inner = lines.in_inner;
  return lines;
}

}  // namespace

nd_spline::nd_spline(nd_spline&& other) noexcept
    : dims_(std::exchange(other.dims_, 0)),
      k_(std::exchange(other.k_, {})),
      n_(std::exchange(other.n_, {})),
      knots_(std::move(other.knots_)),
      scale_(std::exchange(other.scale_, {})),
      period_(std::exchange(other.period_, {})),
      coef_(std::move(other.coef_)) {
  for (auto& t : other.knots_) t.clear();
}

nd_spline& nd_spline::operator=(nd_spline&& other) noexcept {
  if (this != &other) {
    dims_ = std::exchange(other.dims_, 0);
    k_ = std::exchange(other.k_, {});
    n_ = std::exchange(other.n_, {});
    knots_ = std::move(other.knots_);
    for (auto& t : other.knots_) t.clear();
    scale_ = std::exchange(other.scale_, {});
    period_ = std::exchange(other.period_, {});
    coef_ = std::move(other.coef_);
  }
  return *this;
}

namespace {

// The checks that need no storage; returns the number of values.
std::size_t check_arguments(std::span<const std::span<const double>> axes,
                            std::span<const int> orders) {
  if (axes.empty() || axes.size() > static_cast<std::size_t>(kNdMaxDims)) {
    refuse(std::to_string(axes.size()) + " axes (1 to 4 are taken)");
  }
  if (orders.size() != axes.size()) {
    refuse(std::to_string(orders.size()) + " orders for " + std::to_string(axes.size()) +
           " axes");
  }
  std::size_t total = 1;
  for (std::size_t a = 0; a < axes.size(); ++a) {
    const std::span<const double> x = axes[a];
    const int k = orders[a];
    const std::string name = "axis " + std::to_string(a);
    if (k < kNdMinOrder || k > kNdMaxOrder) {
      refuse(name + ": order " + std::to_string(k) + " (2 to 10 are taken)");
    }
    if (x.size() < static_cast<std::size_t>(k)) {
      refuse(name + ": " + std::to_string(x.size()) + " nodes for order " + std::to_string(k));
    }
    if (x.size() > static_cast<std::size_t>(INT_MAX) - static_cast<std::size_t>(k)) {
      refuse(name + ": more nodes than the int range");
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!std::isfinite(x[i])) refuse(name + ": coordinate " + std::to_string(i) + " is not finite");
      if (i > 0 && !(x[i - 1] < x[i])) {
        refuse(name + ": coordinate " + std::to_string(i) + " is not above the one before");
      }
    }
    if (__builtin_mul_overflow(total, x.size(), &total)) refuse("too many nodes");
  }
  return total;
}

// Each periodic axis's unknowns spread to the coefficients of its extended knots, axis by axis
// (spline/detail/periodic_solve.h): counts[a] are the nodes before, coefficients after.
void spread_periodic(int dims, const std::array<int, kNdMaxDims>& k,
                     const std::array<int, kNdMaxDims>& coefficients,
                     std::array<int, kNdMaxDims> counts, const std::array<double, kNdMaxDims>& period,
                     block& coef, thread_pool* pool) {
  for (int a = 0; a < dims; ++a) {
    const auto sa = static_cast<std::size_t>(a);
    if (period[sa] == 0.0) continue;
    std::size_t stride = 1;
    std::size_t outer = 1;
    for (int b = 0; b < a; ++b) stride *= static_cast<std::size_t>(counts[static_cast<std::size_t>(b)]);
    for (int b = a + 1; b < dims; ++b) outer *= static_cast<std::size_t>(counts[static_cast<std::size_t>(b)]);
    const auto n = static_cast<std::size_t>(counts[sa]);
    const auto nc = static_cast<std::size_t>(coefficients[sa]);
    if (detail::spread_periodic_in_place(coef, outer, stride, counts[sa], k[sa], pool)) {
      counts[sa] = coefficients[sa];
      continue;
    }
    block spread(stride * nc * outer);
    detail::Lines lines;
    lines.in = coef.data();
    lines.out = spread.data();
    lines.element = stride;
    lines.outer = outer;
    lines.in_outer = stride * n;
    lines.out_outer = stride * nc;
    lines.inner = stride;
    lines.in_inner = 1;
    lines.out_inner = 1;
    detail::expand_periodic(counts[sa], k[sa], lines);
    coef = std::move(spread);
    counts[sa] = coefficients[sa];
  }
}

// Stored knots of a periodic axis: finite, strictly increasing, the range at least a period.
bool check_periodic_parts(const std::vector<double>& t, std::size_t k, double period) {
  if (!std::isfinite(period) || !(period > 0.0)) return false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (!(t[i - 1] < t[i])) return false;
  }
  return t[t.size() - k] - t[k - 1] >= period;
}

}  // namespace

build_status nd_spline::build(std::span<const std::span<const double>> axes,
                              std::span<const double> values, std::span<const int> orders,
                              const message_sink& sink, nd_spline& out, thread_pool* pool,
                              std::span<const double> periods) {
  const std::size_t total = check_arguments(axes, orders);
  if (values.size() != total) {
    refuse(std::to_string(values.size()) + " values for " + std::to_string(total) + " nodes");
  }
  return build(axes, block(values), orders, sink, out, pool, periods);
}

build_status nd_spline::build(std::span<const std::span<const double>> axes, block&& values,
                              std::span<const int> orders, const message_sink& sink,
                              nd_spline& out, thread_pool* pool,
                              std::span<const double> periods) {
  const std::size_t total = check_arguments(axes, orders);
  if (values.size() != total) {
    refuse(std::to_string(values.size()) + " values for " + std::to_string(total) + " nodes");
  }
  if (!periods.empty() && periods.size() != axes.size()) refuse("periods not one per axis");
  const int dims = static_cast<int>(axes.size());
  nd_spline s;
  s.dims_ = dims;
  // Nodes per axis; a periodic axis has more coefficients than nodes (spread at the end).
  std::array<int, kNdMaxDims> nodes{};
  for (std::size_t a = 0; a < axes.size(); ++a) {
    nodes[a] = static_cast<int>(axes[a].size());
    s.period_[a] = periods.empty() ? 0.0 : periods[a];
    if (s.period_[a] != 0.0) {
      s.knots_[a] = periodic_knots(axes[a], orders[a], s.period_[a]);
    }
  }
  build_status status = build_status::ok;
  for (int a = 0; a < dims; ++a) {
    const auto sa = static_cast<std::size_t>(a);
    const int n = static_cast<int>(axes[sa].size());
    const int k = orders[sa];
    s.k_[sa] = k;
    s.n_[sa] = n;
    std::vector<double>& t = s.knots_[sa];
    if (s.period_[sa] != 0.0) {
      s.n_[sa] = periodic_coefficients(n, k);
      s.scale_[sa] = detail::guess_scale(t.data(), k, s.n_[sa]);
      continue;
    }
    t.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(k));
    // With the arguments checked, the knot rule has nothing to report.
    status = worse(status, not_a_knot(n, axes[sa].data(), k, t.data(), sink));
    if (status == build_status::error) return status;
    // The last knots lie 100 eps beyond the last node: beyond the largest doubles they would be
    // infinite.
    if (!std::isfinite(t.back())) {
      refuse("axis " + std::to_string(a) + ": the last coordinate is too large");
    }
    s.scale_[sa] = detail::guess_scale(t.data(), k, n);
  }

  block coef = std::move(values);
  detail::Report report(operation_name(dims), sink);
  std::array<detail::Direction, kNdMaxDims> d{};
  for (int a = 0; a < dims; ++a) {
    const auto sa = static_cast<std::size_t>(a);
    d[sa] = detail::Direction{kAxisName[a], kOrderName[a], nodes[sa], axes[sa].data(),
                              s.knots_[sa].data(), s.k_[sa]};
    if (s.period_[sa] == 0.0 && !detail::check_knots(d[sa], report)) return build_status::error;
  }
  Workspace ws;
  {
    std::size_t reals = 0;
    std::size_t ints = 0;
    for (int a = 0; a < dims; ++a) {
      const Sizes z = sizes(nodes[static_cast<std::size_t>(a)], s.k_[static_cast<std::size_t>(a)]);
      reals = std::max(reals, z.reals);
      ints = std::max(ints, z.ints);
    }
    ws.reals = block(reals);
    ws.ints = std::make_unique_for_overwrite<int[]>(ints);
  }
  std::array<std::size_t, kNdMaxDims> counts{};
  for (int a = 0; a < dims; ++a) counts[a] = static_cast<std::size_t>(nodes[a]);
  detail::LineWork work(std::span<const std::size_t>(counts.data(), dims), pool);
  // Axis 0 first, as interpolate() takes x before y; each pass reads the one before's results.
  std::size_t stride = 1;
  for (int a = 0; a < dims; ++a) {
    const auto sa = static_cast<std::size_t>(a);
    const auto n = static_cast<std::size_t>(nodes[sa]);
    const Pass pass{coef.data(), n, stride, total / (stride * n)};
    solve_axis(d[sa], pass, ws, work, report, s.period_[sa] != 0.0);
    stride *= n;
  }
  status = worse(status, report.deliver());
  if (status == build_status::error) return status;
  spread_periodic(dims, s.k_, s.n_, nodes, s.period_, coef, pool);
  s.coef_ = std::move(coef);
  out = std::move(s);
  return status;
}

nd_spline nd_spline::from_parts(std::span<const int> orders,
                                std::vector<std::vector<double>> knots,
                                std::span<const double> coef, std::span<const double> periods) {
  if (!periods.empty() && periods.size() != orders.size()) refuse("periods not one per axis");
  if (orders.empty() || orders.size() > static_cast<std::size_t>(kNdMaxDims)) {
    refuse(std::to_string(orders.size()) + " axes (1 to 4 are taken)");
  }
  if (knots.size() != orders.size()) refuse("knot sequences not one per axis");
  nd_spline s;
  s.dims_ = static_cast<int>(orders.size());
  std::size_t total = 1;
  for (std::size_t a = 0; a < orders.size(); ++a) {
    const int k = orders[a];
    const std::vector<double>& t = knots[a];
    const std::string name = "axis " + std::to_string(a);
    if (k < kNdMinOrder || k > kNdMaxOrder) refuse(name + ": order " + std::to_string(k));
    const auto sk = static_cast<std::size_t>(k);
    if (t.size() < 2 * sk || t.size() > static_cast<std::size_t>(INT_MAX)) {
      refuse(name + ": " + std::to_string(t.size()) + " knots for order " + std::to_string(k));
    }
    const std::size_t n = t.size() - sk;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (!std::isfinite(t[i]) || (i > 0 && !(t[i - 1] <= t[i]))) {
        refuse(name + ": knots not finite and nondecreasing");
      }
    }
    const double period = periods.empty() ? 0.0 : periods[a];
    if (period != 0.0) {
      if (!check_periodic_parts(t, sk, period)) refuse(name + ": knots of no periodic spline");
    } else if (t[0] != t[sk - 1] || t[n] != t.back() || !(t[n - 1] < t[n])) {
      // The evaluation's interval search relies on both ends being k-fold exactly.
      refuse(name + ": the end knots are not k-fold");
    }
    s.period_[a] = period;
    if (__builtin_mul_overflow(total, n, &total)) refuse("too many coefficients");
    s.k_[a] = k;
    s.n_[a] = static_cast<int>(n);
  }
  if (coef.size() != total) {
    refuse(std::to_string(coef.size()) + " coefficients for " + std::to_string(total));
  }
  for (std::size_t a = 0; a < orders.size(); ++a) {
    s.knots_[a] = std::move(knots[a]);
    s.scale_[a] = detail::guess_scale(s.knots_[a].data(), s.k_[a], s.n_[a]);
  }
  s.coef_ = block(coef);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Single-point evaluation.

namespace nd_scalar {
using V = double;
#include <gridspline/spline/detail/nd_recurrence.inc>
}  // namespace nd_scalar

namespace {

// Calls f.template operator()<K>() for the order k (2..10).
template <class F>
[[gnu::always_inline]] inline auto with_order(int k, F&& f) {
  switch (k) {
    case 2: return f.template operator()<2>();
    case 3: return f.template operator()<3>();
    case 4: return f.template operator()<4>();
    case 5: return f.template operator()<5>();
    case 6: return f.template operator()<6>();
    case 7: return f.template operator()<7>();
    case 8: return f.template operator()<8>();
    case 9: return f.template operator()<9>();
    default: return f.template operator()<10>();
  }
}

}  // namespace

bool nd_spline::contains(std::span<const double> point) const {
  if (point.size() != static_cast<std::size_t>(dims_)) refuse("a point of the wrong dimension");
  for (int a = 0; a < dims_; ++a) {
    const auto sa = static_cast<std::size_t>(a);
    const double x = point[sa];
    const std::vector<double>& t = knots_[sa];
    if (x < t[static_cast<std::size_t>(k_[sa] - 1)] || x > t[static_cast<std::size_t>(n_[sa])]) {
      return false;
    }
  }
  return true;
}

double nd_spline::operator()(std::span<const double> point, nd_hint& hint) const {
  static constexpr int kNone[kNdMaxDims] = {0, 0, 0, 0};
  if (empty()) return 0.0;
  return (*this)(point, std::span<const int>(kNone, static_cast<std::size_t>(dims_)), hint);
}

double nd_spline::operator()(std::span<const double> point) const {
  nd_hint hint;
  return (*this)(point, hint);
}

double nd_spline::operator()(std::span<const double> point, std::span<const int> nu,
                             nd_hint& hint) const {
  if (empty()) return 0.0;
  const auto dims = static_cast<std::size_t>(dims_);
  if (point.size() != dims) refuse("a point of the wrong dimension");
  if (nu.size() != dims) refuse("derivative orders not one per axis");
  for (std::size_t a = 0; a < dims; ++a) {
    if (nu[a] < 0) refuse("a negative derivative order");
  }
  for (std::size_t a = 0; a < dims; ++a) {
    if (nu[a] >= k_[a]) return 0.0;
  }
  if (!contains(point)) return 0.0;

  // The interval and the knot differences of each axis.
  double dl[kNdMaxDims][kNdMaxOrder];
  double dr[kNdMaxDims][kNdMaxOrder];
  std::ptrdiff_t base = 0;
  std::ptrdiff_t stride[kNdMaxDims];
  std::ptrdiff_t s = 1;
  for (std::size_t a = 0; a < dims; ++a) {
    const double* t = knots_[a].data();
    const int k = k_[a];
    const int n = n_[a];
    const double x = point[a];
    const double sc = scale_[a];
    const int l = detail::clamp_interval(
        t, k, n, detail::find_interval(t, n + k, x, hint.l[a], [&] {
          return detail::guess_interval(t, k, n, sc, x);
        }));
    for (int j = 1; j < k; ++j) {
      dl[a][j - 1] = x - t[l - j];      // x - t(l+1-j)
      dr[a][j - 1] = t[l + j - 1] - x;  // t(l+j) - x
    }
    stride[a] = s;
    base += static_cast<std::ptrdiff_t>(l - k) * s;
    s *= n;
  }

  // Axis 0 along every line of coefficients the point touches, the lines in the layout's order
  // (axis 1 fastest), into v; then each later axis over the results of the one before.
  constexpr int kMaxLines = kNdMaxOrder * kNdMaxOrder * kNdMaxOrder;
  double v[kMaxLines];
  double w[kMaxLines / kNdMaxOrder];
  const int k1 = dims > 1 ? k_[1] : 1;
  const int k2 = dims > 2 ? k_[2] : 1;
  const int k3 = dims > 3 ? k_[3] : 1;
  const std::ptrdiff_t s1 = dims > 1 ? stride[1] : 0;
  const std::ptrdiff_t s2 = dims > 2 ? stride[2] : 0;
  const std::ptrdiff_t s3 = dims > 3 ? stride[3] : 0;
  const double* coef = coef_.data() + base;
  with_order(k_[0], [&]<int K>() {
    double den[K * (K - 1) / 2];
    nd_scalar::nd_denominators<K>(dl[0], dr[0], den);
    int m = 0;
    for (int i3 = 0; i3 < k3; ++i3) {
      for (int i2 = 0; i2 < k2; ++i2) {
        for (int i1 = 0; i1 < k1; ++i1) {
          const double* line = coef + i1 * s1 + i2 * s2 + i3 * s3;
          double c[K];
          for (int p = 0; p < K; ++p) c[p] = line[p];
          v[m++] = nd_scalar::nd_line<K>(c, dl[0], dr[0], den, nu[0]);
        }
      }
    }
    return 0;
  });
  int lines = k1 * k2 * k3;
  double* in = v;
  double* out = w;
  for (std::size_t a = 1; a < dims; ++a) {
    lines /= k_[a];
    with_order(k_[a], [&]<int K>() {
      nd_scalar::nd_lines<K>(in, lines, out, dl[a], dr[a], nu[a]);
      return 0;
    });
    std::swap(in, out);
  }
  return in[0];
}

}  // namespace gridspline::spline
