// The N-dimensional spline: the two-dimensional bits of tensor_spline, polynomial reproduction
// with exact derivatives in one to four dimensions on uneven axes, an independent reference
// (one-dimensional interpolation applied axis after axis) on random data, the batch calls
// against the single-point call, and the refused arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gridspline/spline/block.h>
#include <gridspline/spline/nd_spline.h>
#include <gridspline/spline/tensor_spline.h>

using namespace gridspline;

namespace {

using spline::block;
using spline::build_status;
using spline::isa;
using spline::nd_spline;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The numerator fits a double and the denominator is 2^29, so the quotient is exact: about
// 0.0250000004, a little over 0.025.
constexpr double kLegacyStep = 13421773.0 / 536870912.0;

// Comparing the patterns is stricter than ==: +0.0 and -0.0 differ, while a NaN matches a NaN of
// the same sign and payload. memcpy reads the representation without breaking the aliasing rules.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The tests loop over this list, so an instruction set the machine cannot run is left out and not
// reported as a failure.
std::vector<isa> supported_isas() {
  std::vector<isa> v;
  for (isa i : {isa::sse2, isa::avx2, isa::avx512})
    if (spline::supported(i)) v.push_back(i);
  return v;
}

using axes_t = std::vector<std::vector<double>>;

// The spans are views into the inner vectors: the axes must outlive them and must not be resized
// while they are in use.
std::vector<std::span<const double>> spans(const axes_t& axes) {
  return {axes.begin(), axes.end()};
}

// Strictly increasing, unevenly spaced: steps between 0.5 h and 1.5 h.
std::vector<double> uneven_axis(int n, double origin, double h, std::mt19937& gen) {
  std::uniform_real_distribution<double> step(0.5 * h, 1.5 * h);
  std::vector<double> x(static_cast<std::size_t>(n));
  double v = origin;
  for (double& xi : x) {
    xi = v;
    // The step after the last node is drawn too and goes unused, so an axis of n nodes takes n
    // draws from the distribution. Changing that would shift the random data of whatever uses gen
    // next.
    v += step(gen);
  }
  return x;
}

std::size_t node_count(const axes_t& axes) {
  std::size_t total = 1;
  for (const auto& x : axes) total *= x.size();
  return total;
}

// The coordinates of node `index` (axis 0 fastest).
std::vector<double> node(const axes_t& axes, std::size_t index) {
  std::vector<double> p;
  for (const auto& x : axes) {
    // The index is taken apart as a mixed-radix number, the remainder giving this axis and the
    // quotient going on to the next. On axes of 5 and 4 nodes, index 7 gives 7 % 5 = 2 and then 7
    // / 5 = 1, the node (x[2], y[1]).
    p.push_back(x[index % x.size()]);
    index /= x.size();
  }
  return p;
}

nd_spline build(const axes_t& axes, const std::vector<double>& f, const std::vector<int>& k,
                build_status expect = build_status::ok) {
  // The status is checked with EXPECT because ASSERT returns void and cannot be used in a function
  // that returns a value. After a mismatch the caller therefore goes on with whatever s holds.
  nd_spline s;
  EXPECT_EQ(nd_spline::build(spans(axes), f, k, nullptr, s), expect);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Two dimensions: tensor_spline's bits.

void expect_tensor_bits(const std::vector<double>& x, const std::vector<double>& y,
                        const std::vector<double>& f, int kx, int ky, std::mt19937& gen,
                        int points, const std::string& what) {
  spline::tensor_spline t;
  ASSERT_NE(spline::tensor_spline::build(x, y, f.data(), x.size(), kx, ky, nullptr, t),
            build_status::error);
  const axes_t axes = {x, y};
  const nd_spline s = build(axes, f, {kx, ky});
  // The sizes are asserted first, since the loop below indexes both arrays by the length of t's.
  ASSERT_EQ(s.coefficients().size(), t.coefficients().size());
  for (std::size_t i = 0; i < t.coefficients().size(); ++i) {
    ASSERT_EQ(bits(s.coefficients()[i]), bits(t.coefficients()[i])) << what << " coef " << i;
  }
  for (int a = 0; a < 2; ++a) {
    const auto want = a == 0 ? t.x_knots() : t.y_knots();
    ASSERT_TRUE(std::equal(want.begin(), want.end(), s.knots(a).begin(), s.knots(a).end()));
  }
  // Random points, the nodes' neighbourhood and the range's ends, single and batch.
  std::uniform_real_distribution<double> ux(x.front() - 0.01, x.back() + 0.01);
  std::uniform_real_distribution<double> uy(y.front() - 0.01, y.back() + 0.01);
  std::vector<double> px, py;
  for (int i = 0; i < points; ++i) {
    px.push_back(ux(gen));
    py.push_back(uy(gen));
  }
  // The last node and the last knot are separate cases: by the rule in reference_knots the end
  // knot lies slightly past the last node, so the double just after x.back() still falls between
  // the two. The y coordinate is an ordinary node, which leaves x as the one unusual coordinate.
  for (double v : {x.front(), x.back(), s.knots(0).back(), std::nextafter(x.back(), kInf)}) {
    px.push_back(v);
    py.push_back(y[y.size() / 2]);
  }
  for (double v : {y.front(), y.back(), s.knots(1).back(), kNaN}) {
    px.push_back(x[x.size() / 3]);
    py.push_back(v);
  }
  std::vector<double> want(px.size()), batch(px.size());
  spline::values(t, px, py, want);
  const std::vector<std::span<const double>> coords = {px, py};
  spline::values(s, coords, batch);
  // Single calls are compared with single calls and batch with batch, so a disagreement shows
  // which of the two evaluation paths departs from tensor_spline. The bit comparison also covers
  // the point whose y is NaN, where == would fail even on equal results.
  for (std::size_t i = 0; i < px.size(); ++i) {
    const double p[2] = {px[i], py[i]};
    ASSERT_EQ(bits(s(p)), bits(t(px[i], py[i]))) << what << " at (" << px[i] << ", " << py[i] << ")";
    ASSERT_EQ(bits(batch[i]), bits(want[i])) << what << " batch at " << i;
  }
}

TEST(SplineNd, TwoDimensionsGiveTensorSplineBitsOnRandomData) {
  std::mt19937 gen(1);
  std::normal_distribution<double> noise(0.0, 50.0);
  for (int kx = 2; kx <= 10; ++kx) {
    // ky goes up by 3, but by 1 after it meets kx, which moves the later orders along. For kx = 3
    // it takes 2, 5, 8; for kx = 5 it takes 2, 5, 6, 9. This samples the pairs of orders without
    // running all 81.
    for (int ky = 2; ky <= 10; ky += (kx == ky ? 1 : 3)) {
      for (bool even : {true, false}) {
        std::vector<double> x, y;
        // The steps 0.5 and 0.25 are exact in binary, so these nodes are spaced exactly evenly.
        // Both axes have more nodes than the highest order, 10, needs.
        if (even) {
          for (int i = 0; i < 23; ++i) x.push_back(-3.0 + 0.5 * i);
          for (int j = 0; j < 17; ++j) y.push_back(10.0 + 0.25 * j);
        } else {
          x = uneven_axis(23, -3.0, 0.5, gen);
          y = uneven_axis(17, 10.0, 0.25, gen);
        }
        std::vector<double> f(x.size() * y.size());
        for (double& v : f) v = noise(gen);
        expect_tensor_bits(x, y, f, kx, ky, gen, 300,
                           "orders " + std::to_string(kx) + " x " + std::to_string(ky) +
                               (even ? " even" : " uneven"));
      }
    }
  }
}

TEST(SplineNd, TwoDimensionsGiveTensorSplineBitsOnTheLegacyGeometry) {
  std::vector<double> x, y;
  for (int i = 0; i < 520; ++i) x.push_back(6.0 + static_cast<double>(i) * kLegacyStep);
  // Each node is computed from its index and not by adding the step repeatedly, so rounding errors
  // do not pile up along the axis. The last y is about 37 + 439 * 0.025 = 47.975.
  for (int j = 0; j < 440; ++j) y.push_back(37.0 + static_cast<double>(j) * kLegacyStep);
  std::mt19937 gen(2);
  std::uniform_real_distribution<double> value(0.0, 300.0);
  std::vector<double> f(x.size() * y.size());
  for (std::size_t j = 0; j < y.size(); ++j)
    for (std::size_t i = 0; i < x.size(); ++i)
      f[i + j * x.size()] = 100.0 * std::sin(3 * x[i]) * std::cos(2 * y[j]) + value(gen);
  // The first element names std::pair so that the type of the list can be deduced; the bare braces
  // after it convert to that type.
  for (auto [kx, ky] : {std::pair{3, 3}, {4, 4}, {2, 5}, {6, 3}, {10, 7}}) {
    expect_tensor_bits(x, y, f, kx, ky, gen, 20000,
                       "legacy orders " + std::to_string(kx) + " x " + std::to_string(ky));
  }
}

// A band that LAPACK finds nearly singular: node spacings growing by a factor 1e8 a step.
// Both builds report the same records with the same status.
TEST(SplineNd, TwoDimensionsReportAsTensorSplineDoes) {
  std::vector<double> x;
  // v is advanced before h grows, so the nodes run 0, 1, 1 + 1e8 and so on up to about 1e80 at the
  // twelfth, still far from overflow.
  for (double v = 0.0, h = 1.0; x.size() < 12; v += h, h *= 1e8) x.push_back(v);
  std::vector<double> y = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  std::vector<double> f(x.size() * y.size());
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (double& v : f) v = value(gen);
  std::vector<std::vector<std::string>> want, got;
  spline::tensor_spline t;
  const build_status ts = spline::tensor_spline::build(
      x, y, f.data(), x.size(), 3, 2, [&](const spline::message& m) { want.push_back(m.records); },
      t);
  nd_spline s;
  const axes_t axes = {x, y};
  const build_status ns = nd_spline::build(
      spans(axes), f, std::vector<int>{3, 2},
      [&](const spline::message& m) { got.push_back(m.records); }, s);
  // The status must be a warning, not merely the same in both builds: two builds that report
  // nothing would also agree, and the comparison of the records would then prove nothing.
  EXPECT_EQ(ts, build_status::warning);
  EXPECT_EQ(ns, ts);
  EXPECT_EQ(got, want);
  ASSERT_FALSE(want.empty());
  for (std::size_t i = 0; i < t.coefficients().size(); ++i)
    ASSERT_EQ(bits(s.coefficients()[i]), bits(t.coefficients()[i]));
}

// ---------------------------------------------------------------------------------------------
// Polynomials of degree below the order on each axis are reproduced, and so are their
// derivatives.

struct polynomial {
  // Terms c * prod x_a^e_a, e_a < k_a.
  std::vector<double> c;
  // One exponent per axis for each term, in step with c: e[t] belongs to c[t].
  std::vector<std::vector<int>> e;

  // Each term is differentiated by itself, axis by axis. For x^3 and nu = 2 the loop gives f = 3 *
  // 2 = 6 and pow supplies x^1, so the factor is 6x.
  double operator()(const std::vector<double>& p, const std::vector<int>& nu) const {
    double sum = 0.0;
    for (std::size_t t = 0; t < c.size(); ++t) {
      double term = c[t];
      for (std::size_t a = 0; a < p.size(); ++a) {
        const int ea = e[t][a];
        // More derivatives than the exponent make the whole term zero. Leaving here also keeps pow
        // from getting a negative exponent, which at a coordinate of 0 would give infinity.
        if (nu[a] > ea) {
          term = 0.0;
          break;
        }
        double f = 1.0;
        for (int j = 0; j < nu[a]; ++j) f *= ea - j;
        term *= f * std::pow(p[a], ea - nu[a]);
      }
      sum += term;
    }
    return sum;
  }
};

polynomial random_polynomial(const std::vector<int>& k, std::mt19937& gen) {
  polynomial q;
  std::uniform_real_distribution<double> coef(-2.0, 2.0);
  for (int t = 0; t < 12; ++t) {
    std::vector<int> e;
    // The bounds of uniform_int_distribution are inclusive, hence ka - 1: a spline of order ka
    // reproduces degrees up to ka - 1, and a higher exponent would make the comparison fail for
    // good reason.
    for (int ka : k) e.push_back(std::uniform_int_distribution<int>(0, ka - 1)(gen));
    q.c.push_back(coef(gen));
    q.e.push_back(e);
  }
  // The full degree along each axis at least once.
  std::vector<int> top;
  for (int ka : k) top.push_back(ka - 1);
  q.c.push_back(1.0);
  q.e.push_back(top);
  return q;
}

TEST(SplineNd, PolynomialsAndTheirDerivativesAreReproducedInOneToFourDimensions) {
  const std::vector<std::vector<int>> cases = {
      {2}, {3}, {4}, {7}, {10}, {3, 5}, {4, 4}, {2, 7}, {10, 2},
      {4, 3, 5}, {2, 4, 6}, {4, 4, 4}, {3, 4, 2, 5}, {4, 4, 4, 4}, {2, 2, 2, 2}};
  std::mt19937 gen(4);
  for (const auto& k : cases) {
    const std::size_t D = k.size();
    axes_t axes;
    for (std::size_t a = 0; a < D; ++a) {
      // The count grows with the axis number, so axes of equal order still differ in length and a
      // mix-up of axes or strides shows. For order 4 on axis 1, n = 8 and the mean step is 2.2 / 8
      // = 0.275, which keeps the coordinates near [-1, 1] and the powers small.
      const int n = k[a] + 3 + static_cast<int>(a);
      axes.push_back(uneven_axis(n, -1.0 + 0.1 * static_cast<double>(a), 2.2 / n, gen));
    }
    const polynomial q = random_polynomial(k, gen);
    std::vector<double> f(node_count(axes));
    const std::vector<int> none(D, 0);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = q(node(axes, i), none);
    const nd_spline s = build(axes, f, k);
    std::string what = "orders";
    for (int ka : k) what += " " + std::to_string(ka);

    // Every derivative order below the spline's order on each axis for a few points, and one
    // at the order on each axis (0).
    std::vector<std::vector<double>> pts;
    for (int i = 0; i < 8; ++i) {
      std::vector<double> p;
      for (const auto& x : axes) p.push_back(std::uniform_real_distribution<double>(x.front(), x.back())(gen));
      pts.push_back(p);
    }
    std::vector<double> ends;
    for (const auto& x : axes) ends.push_back(x.back());
    pts.push_back(ends);
    std::vector<int> nu(D, 0);
    for (;;) {
      for (const auto& p : pts) {
        // A new hint for each call, so that no result can depend on a state left by the point
        // before.
        spline::nd_hint hint;
        const double got = s(p, nu, hint);
        const double want = q(p, nu);
        // The tolerance grows eightfold with each derivative taken, summed over the axes. For a
        // total order of 3 and an expected value of 2 it is 1e-13 * 512 * 2, about 1e-10.
        double order = 0;
        for (int v : nu) order += v;
        // Rounding: the data are near 1, the node spacing about 0.2, and each derivative order
        // costs about a digit (measured: up to 1.4e-15 for values, 2.4e-8 at order 10).
        const double tol = 1e-13 * std::pow(8.0, order) * std::max(1.0, std::fabs(want));
        ASSERT_NEAR(got, want, tol) << what << " nu " << nu[0] << (D > 1 ? nu[1] : 0)
                                    << (D > 2 ? nu[2] : 0) << (D > 3 ? nu[3] : 0);
      }
      // nu counts like an odometer whose digit a runs from 0 to k[a] - 1: a digit that reaches
      // k[a] goes back to 0 and carries into the next axis. For orders 3 and 5 it goes (0,0),
      // (1,0), (2,0), (0,1) and so on through 15 combinations; a carry out of the last axis leaves
      // a == D and ends the loop.
      std::size_t a = 0;
      while (a < D && ++nu[a] == k[a]) nu[a++] = 0;
      if (a == D) break;
    }
    for (std::size_t a = 0; a < D; ++a) {
      std::vector<int> high(D, 0);
      high[a] = k[a];
      spline::nd_hint hint;
      // A piece of degree k - 1 has a zero k-th derivative, and the bit comparison demands exactly
      // +0.0, not a small remainder or -0.0.
      EXPECT_EQ(bits(s(pts[0], high, hint)), bits(0.0)) << what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// An independent reference: the one-dimensional not-a-knot spline through each line of values,
// evaluated at the point's coordinate along axis 0, gives a grid of one dimension fewer; then
// the same along axis 1, and so on. Knots, collocation (Cox-de Boor), a dense solve with partial
// pivoting and the derivative of the basis, written out plainly.

struct reference_1d {
  std::vector<double> t;  // knots, 0-based
  int k;
  int n;
};

// The result has n + k knots: k copies of the first node, n - k interior knots and k copies of the
// end. For k = 4 and n = 6 the interior knots are x[2] and x[3], so x[1] and x[4] carry none. For
// odd k they are midpoints: k = 3 and n = 5 give those of x[1], x[2] and of x[2], x[3]. With n ==
// k there are none.
reference_1d reference_knots(const std::vector<double>& x, int k) {
  const int n = static_cast<int>(x.size());
  reference_1d r{{}, k, n};
  for (int i = 0; i < k; ++i) r.t.push_back(x[0]);
  for (int j = 1; j <= n - k; ++j) {
    r.t.push_back(k % 2 == 0 ? x[static_cast<std::size_t>(j + k / 2 - 1)]
                             : 0.5 * (x[static_cast<std::size_t>(j + (k - 1) / 2 - 1)] +
                                      x[static_cast<std::size_t>(j + (k + 1) / 2 - 1)]));
  }
  // The intervals are half-open, so the end knot is put slightly past the last node, which then
  // lies inside the last interval. For x.back() = 20 the shift is 2e-8.
  const double end = x.back() + 1e-9 * std::max(1.0, std::fabs(x.back()));
  for (int i = 0; i < k; ++i) r.t.push_back(end);
  return r;
}

// d^nu B_{i,k}(x) on knots t, with the interval l (0-based: t[l] <= x < t[l+1]).
double basis(const std::vector<double>& t, int i, int k, int l, double x, int nu) {
  // The recursion ends on the interval number and not on a comparison with x, so all basis
  // functions at a point agree on which side of a knot it lies. A constant has no derivative,
  // hence 0 for any nu left over here.
  if (k == 1) return nu == 0 && i == l ? 1.0 : 0.0;
  const auto ti = [&](int j) { return t[static_cast<std::size_t>(j)]; };
  double v = 0.0;
  // d1 and d2 are the widths of the two lower-order supports. At the repeated end knots a width
  // can be 0; its term is then dropped, which is the usual convention for 0/0 in this recurrence.
  const double d1 = ti(i + k - 1) - ti(i);
  const double d2 = ti(i + k) - ti(i + 1);
  if (nu == 0) {
    if (d1 > 0) v += (x - ti(i)) / d1 * basis(t, i, k - 1, l, x, 0);
    if (d2 > 0) v += (ti(i + k) - x) / d2 * basis(t, i + 1, k - 1, l, x, 0);
  } else {
    // A derivative is (k - 1) times the difference of the two lower-order functions over their
    // widths, and each level uses up one of nu. For k = 2 and nu = 1, function i = l has the slope
    // 1 / (t[l+1] - t[l]) and function l - 1 has the same slope with a minus sign.
    if (d1 > 0) v += (k - 1) / d1 * basis(t, i, k - 1, l, x, nu - 1);
    if (d2 > 0) v -= (k - 1) / d2 * basis(t, i + 1, k - 1, l, x, nu - 1);
  }
  return v;
}

// The search is confined to k - 1 .. n - 1, so a point outside the range gets the first or last
// interval. On the knots 0 0 0 1 2 3 3 3 of order 3 with n = 5, x = 1 moves l from 2 to 3: a point
// on a knot belongs to the interval that starts there.
int reference_interval(const reference_1d& r, double x) {
  int l = r.k - 1;
  while (l + 1 < r.n && r.t[static_cast<std::size_t>(l + 1)] <= x) ++l;
  return l;
}

// The coefficients through values f at the abscissae x.
std::vector<double> reference_solve(const reference_1d& r, const std::vector<double>& x,
                                    std::vector<double> f) {
  const auto n = static_cast<std::size_t>(r.n);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    const int l = reference_interval(r, x[i]);
    // Row i holds all n basis functions at node i, so the system says that the spline passes
    // through f[i] at x[i]. The matrix is stored by rows, and f is a copy that becomes the
    // solution.
    for (std::size_t c = 0; c < n; ++c) a[i * n + c] = basis(r.t, static_cast<int>(c), r.k, l, x[i], 0);
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t i = c + 1; i < n; ++i)
      if (std::fabs(a[i * n + c]) > std::fabs(a[p * n + c])) p = i;
    for (std::size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[p * n + j]);
    // The right-hand side must follow the row swap. Columns are never exchanged, so f[c] ends as
    // the coefficient of basis function c with no reordering.
    std::swap(f[c], f[p]);
    for (std::size_t i = c + 1; i < n; ++i) {
      const double m = a[i * n + c] / a[c * n + c];
      for (std::size_t j = c; j < n; ++j) a[i * n + j] -= m * a[c * n + j];
      f[i] -= m * f[c];
    }
  }
  // Back substitution from the last row up. The test comes before the decrement, so the body sees
  // c = n - 1 down to 0 and the unsigned counter ends the loop without being used after it wraps.
  for (std::size_t c = n; c-- > 0;) {
    for (std::size_t j = c + 1; j < n; ++j) f[c] -= a[c * n + j] * f[j];
    f[c] /= a[c * n + c];
  }
  return f;
}

double reference_value(const axes_t& axes, const std::vector<int>& k, std::vector<double> f,
                       const std::vector<double>& p, const std::vector<int>& nu) {
  for (std::size_t a = 0; a < axes.size(); ++a) {
    const reference_1d r = reference_knots(axes[a], k[a]);
    const std::size_t n = axes[a].size();
    // Each pass removes the fastest axis. With 5 and 8 nodes, 40 values make 8 lines of 5, which
    // become 8 values; the second pass makes one line of 8 and leaves the single result in f[0].
    const std::size_t lines = f.size() / n;
    std::vector<double> next(lines);
    const int l = reference_interval(r, p[a]);
    // After a axes the values are laid out with axis a fastest.
    for (std::size_t m = 0; m < lines; ++m) {
      // The axes before a are already gone, so the values along axis a lie next to each other and
      // line m is the m-th run of n values.
      std::vector<double> line(f.begin() + static_cast<std::ptrdiff_t>(m * n),
                               f.begin() + static_cast<std::ptrdiff_t>((m + 1) * n));
      const std::vector<double> c = reference_solve(r, axes[a], line);
      double v = 0.0;
      for (int i = 0; i < r.n; ++i) v += c[static_cast<std::size_t>(i)] * basis(r.t, i, r.k, l, p[a], nu[a]);
      next[m] = v;
    }
    f = next;
  }
  return f[0];
}

TEST(SplineNd, RandomDataMatchOneDimensionalInterpolationAppliedAxisAfterAxis) {
  const std::vector<std::vector<int>> cases = {
      {4}, {9}, {3, 4}, {5, 2}, {4, 4, 4}, {3, 6, 2}, {2, 3, 4, 5}, {4, 4, 4, 4}};
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const auto& k : cases) {
    const std::size_t D = k.size();
    axes_t axes;
    for (std::size_t a = 0; a < D; ++a) {
      // The cast binds before the %, so the extra nodes are 0, 2, 4 and 1 for axes 0 to 3. Orders
      // 2, 3, 4, 5 thus get 4, 7, 10 and 8 nodes.
      const int n = k[a] + 2 + static_cast<int>(2 * a) % 5;
      axes.push_back(uneven_axis(n, 10.0 * static_cast<double>(a), 1.0, gen));
    }
    std::vector<double> f(node_count(axes));
    for (double& v : f) v = value(gen);
    const nd_spline s = build(axes, f, k);
    for (int i = 0; i < 6; ++i) {
      std::vector<double> p;
      for (const auto& x : axes) p.push_back(std::uniform_real_distribution<double>(x.front(), x.back())(gen));
      for (std::size_t d = 0; d <= D; ++d) {
        std::vector<int> nu(D, 0);
        if (d < D) nu[d] = 1;  // the first partials, then the value
        spline::nd_hint hint;
        const double want = reference_value(axes, k, f, p, nu);
        ASSERT_NEAR(s(p, nu, hint), want, 1e-9 * std::max(1.0, std::fabs(want)))
            << "dims " << D << " point " << i << " derivative along " << d;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Batch calls: the single-point call's bits for every point, whatever the instruction set, the
// lane position or the call.

// even: equal steps; uneven: steps between half and one and a half times the mean; graded:
// steps growing with the index, as depth levels do, ten to thirty times from the first to the last
// (where the estimate from the mean spacing misses by many intervals).
enum class spacing { even, uneven, graded };

struct batch_case {
  std::vector<int> k;
  spacing axes;
};

// Coordinates along one axis: random inside, the knots and their neighbouring doubles, the
// ends, just beyond them, and values the kernel must hand back.
std::vector<double> axis_coordinates(const nd_spline& s, int a, std::mt19937& gen, int random) {
  const auto t = s.knots(a);
  const auto k = static_cast<std::size_t>(s.order(a));
  const auto n = static_cast<std::size_t>(s.count(a));
  // t[k-1] to t[n] is the range the spline covers: the knots outside those indices repeat the
  // ends.
  std::uniform_real_distribution<double> u(t[k - 1], t[n]);
  std::vector<double> c;
  for (int i = 0; i < random; ++i) c.push_back(u(gen));
  // Each knot comes with the doubles on both sides of it, where an interval search that is off by
  // one would show. For order 4 on 8 nodes, i runs from 3 to 8: 18 coordinates besides the 400
  // random ones and the 6 special ones below, 424 in all.
  for (std::size_t i = k - 1; i <= n; ++i) {
    c.push_back(t[i]);
    c.push_back(std::nextafter(t[i], -kInf));
    c.push_back(std::nextafter(t[i], kInf));
  }
  for (double v : {t[k - 1] - 1e-3, t[n] + 1e-3, kNaN, -kNaN, kInf, -kInf}) c.push_back(v);
  return c;
}

TEST(SplineNd, BatchCallsGiveTheSinglePointBits) {
  constexpr spacing kEven = spacing::even, kUneven = spacing::uneven, kGraded = spacing::graded;
  const std::vector<batch_case> cases = {
      {{4}, kEven},           {{7}, kUneven},          {{3, 3}, kEven},
      {{4, 4}, kUneven},      {{2, 10}, kEven},        {{4, 4, 4}, kEven},
      {{4, 4, 4}, kUneven},   {{3, 5, 2}, kUneven},    {{9, 2, 3}, kEven},
      {{2, 3, 4, 5}, kUneven}, {{4, 4, 4, 4}, kEven},  {{4}, kGraded},
      {{3, 6}, kGraded},      {{4, 4, 4}, kGraded},    {{2, 3, 4, 5}, kGraded}};
  std::mt19937 gen(6);
  std::uniform_real_distribution<double> value(-100.0, 100.0);
  for (const auto& c : cases) {
    const std::size_t D = c.k.size();
    axes_t axes;
    for (std::size_t a = 0; a < D; ++a) {
      const int n = c.k[a] + 4 + static_cast<int>(3 * a);
      std::vector<double> x;
      switch (c.axes) {
        case spacing::even:
          for (int i = 0; i < n; ++i) x.push_back(5.0 + 0.125 * i);
          break;
        case spacing::uneven:
          x = uneven_axis(n, 5.0, 0.125, gen);
          break;
        case spacing::graded:
          // The step from i to i + 1 is 0.125 * (1 + 0.3 * (2i + 1)). With 24 nodes it grows from
          // 0.1625 to 1.8125, about elevenfold; the threefold count gives the growth room to build
          // up.
          for (int i = 0; i < 3 * n; ++i) x.push_back(5.0 + 0.125 * i * (1.0 + 0.3 * i));
          break;
      }
      axes.push_back(x);
    }
    std::vector<double> f(node_count(axes));
    for (double& v : f) v = value(gen);
    const nd_spline s = build(axes, f, c.k);
    std::vector<std::vector<double>> coord(D);
    std::size_t count = 0;
    for (std::size_t a = 0; a < D; ++a) {
      coord[a] = axis_coordinates(s, static_cast<int>(a), gen, 400);
      count = std::max(count, coord[a].size());
    }
    // Every axis as long as the longest, then shuffled apart, so that special values meet
    // ordinary ones in every lane.
    for (auto& x : coord) {
      // The original length is kept because x grows in the loop: x.size() % m then starts at 0 and
      // repeats the coordinates from the beginning.
      const std::size_t m = x.size();
      while (x.size() < count) x.push_back(x[x.size() % m]);
      std::shuffle(x.begin(), x.end(), gen);
    }
    std::vector<int> nu(D, 0);
    if (D > 1) nu[1] = 1;
    // A second derivative along axis 0, or a first one where the order is 2, since order k - 1 is
    // the highest that is not identically zero. Orders 2 and 10 give nu = (1, 1).
    nu[0] = std::min(2, c.k[0] - 1);
    std::string what = c.axes == kEven     ? "even orders"
                       : c.axes == kUneven ? "uneven orders"
                                           : "graded orders";
    for (int k : c.k) what += " " + std::to_string(k);

    // The single-point results are computed once and serve as the reference for all instruction
    // sets and offsets. Gradients are stored point by point: component a of point i is at i * D +
    // a.
    std::vector<double> want_v(count), want_d(count), want_g(count * D);
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<double> p;
      for (const auto& x : coord) p.push_back(x[i]);
      want_v[i] = s(p);
      spline::nd_hint h;
      want_d[i] = s(p, nu, h);
      for (std::size_t a = 0; a < D; ++a) {
        std::vector<int> e(D, 0);
        e[a] = 1;
        spline::nd_hint g;
        want_g[i * D + a] = s(p, e, g);
      }
    }
    for (isa is : supported_isas()) {
      // Starting 0, 4 and 8 points in gives the same point another place in the batch and the call
      // another length, so both the grouping and the remainder at the end change. The expected
      // value of output j is therefore at offset + j.
      for (std::size_t offset = 0; offset < 9; offset += 4) {
        const std::size_t n = count - offset;
        std::vector<std::span<const double>> cs;
        for (const auto& x : coord) cs.emplace_back(std::span(x).subspan(offset));
        // The outputs start at 7.0, so an element the call fails to write does not pass for a
        // result.
        std::vector<double> v(n, 7.0), d(n, 7.0), gv(n, 7.0), g(n * D, 7.0), g2(n * D, 7.0);
        spline::values(s, cs, v, is);
        spline::derivatives(s, cs, nu, d, is);
        spline::gradients(s, cs, gv, g, is);
        // The empty span asks for the gradients without the values; they must be the same bits as
        // with them.
        spline::gradients(s, cs, {}, g2, is);
        for (std::size_t j = 0; j < n; ++j) {
          const std::size_t i = offset + j;
          ASSERT_EQ(bits(v[j]), bits(want_v[i])) << what << " value " << i;
          ASSERT_EQ(bits(gv[j]), bits(want_v[i])) << what << " gradient's value " << i;
          ASSERT_EQ(bits(d[j]), bits(want_d[i])) << what << " derivative " << i;
          for (std::size_t a = 0; a < D; ++a) {
            ASSERT_EQ(bits(g[j * D + a]), bits(want_g[i * D + a])) << what << " grad " << i;
            ASSERT_EQ(bits(g2[j * D + a]), bits(want_g[i * D + a])) << what << " grad " << i;
          }
        }
      }
    }
  }
}

// Coefficients with infinities and NaNs of both signs, so that NaNs meet in the recurrence:
// which one a sum or a product keeps depends on the operand order, which the lanes share.
TEST(SplineNd, NonFiniteCoefficientsPropagateAsInTheSinglePointCall) {
  std::mt19937 gen(8);
  const axes_t axes = {uneven_axis(11, 0.0, 1.0, gen), uneven_axis(9, 0.0, 1.0, gen),
                       uneven_axis(8, 0.0, 1.0, gen)};
  std::vector<double> coef(node_count(axes));
  std::uniform_int_distribution<int> pick(0, 40);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (double& c : coef) {
    // pick is inclusive, so each of the four special values comes up once in 41 draws on average:
    // about 77 of the 792 coefficients are not finite, enough for many points to have several in
    // reach.
    switch (pick(gen)) {
      case 0: c = kNaN; break;
      case 1: c = -kNaN; break;
      case 2: c = kInf; break;
      case 3: c = -kInf; break;
      default: c = value(gen); break;
    }
  }
  const std::vector<int> k = {4, 3, 4};
  // This build, on data of all ones, serves to get valid knots. The non-finite coefficients go in
  // through from_parts, because passing such data through the solve would spread them over the
  // coefficients.
  const nd_spline built = build(axes, std::vector<double>(coef.size(), 1.0), k);
  std::vector<std::vector<double>> knots;
  for (int a = 0; a < 3; ++a) knots.emplace_back(built.knots(a).begin(), built.knots(a).end());
  const nd_spline s = nd_spline::from_parts(k, knots, coef);
  std::vector<std::vector<double>> p(3);
  for (std::size_t a = 0; a < 3; ++a) {
    std::uniform_real_distribution<double> u(axes[a].front(), axes[a].back());
    for (int i = 0; i < 3000; ++i) p[a].push_back(u(gen));
  }
  const std::vector<std::span<const double>> cs(p.begin(), p.end());
  for (isa is : supported_isas()) {
    std::vector<double> v(3000), g(9000);
    spline::values(s, cs, v, is);
    spline::gradients(s, cs, {}, g, is);
    for (std::size_t i = 0; i < 3000; ++i) {
      const std::vector<double> q = {p[0][i], p[1][i], p[2][i]};
      ASSERT_EQ(bits(v[i]), bits(s(q))) << i;
      for (std::size_t a = 0; a < 3; ++a) {
        std::vector<int> e(3, 0);
        e[a] = 1;
        spline::nd_hint h;
        ASSERT_EQ(bits(g[i * 3 + a]), bits(s(q, e, h))) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The value type.

TEST(SplineNd, TheValuesBecomeTheCoefficientsInPlace) {
  std::mt19937 gen(7);
  const axes_t axes = {uneven_axis(12, 0.0, 1.0, gen), uneven_axis(9, 0.0, 1.0, gen),
                       uneven_axis(7, 0.0, 1.0, gen)};
  std::vector<double> f(node_count(axes));
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (double& v : f) v = value(gen);
  const nd_spline copied = build(axes, f, {4, 3, 5});
  block values{std::span<const double>(f)};
  // The address is taken before the move; finding it again in the finished spline shows that the
  // solve ran in the caller's storage and made no copy.
  const double* storage = values.data();
  spline::nd_hint hint_for_parts;
  nd_spline s;
  ASSERT_EQ(nd_spline::build(spans(axes), std::move(values), std::vector<int>{4, 3, 5}, nullptr, s),
            build_status::ok);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(s.coefficients().data(), storage);
  ASSERT_EQ(s.coefficients().size(), f.size());
  for (std::size_t i = 0; i < f.size(); ++i)
    ASSERT_EQ(bits(s.coefficients()[i]), bits(copied.coefficients()[i]));
  // The spline interpolates its values at the nodes.
  for (std::size_t i = 0; i < f.size(); i += 7) EXPECT_NEAR(s(node(axes, i)), f[i], 1e-12);

  // Its parts give it back, bit for bit.
  std::vector<std::vector<double>> knots;
  for (int a = 0; a < 3; ++a) knots.emplace_back(s.knots(a).begin(), s.knots(a).end());
  const nd_spline parts = nd_spline::from_parts(std::vector<int>{4, 3, 5}, knots, s.coefficients());
  const std::vector<double> q = {4.5, 3.25, 1.0};
  EXPECT_EQ(bits(parts(q)), bits(s(q)));
  // One hint passes through both splines, so whatever one call leaves in it must not change the
  // result of the other.
  EXPECT_EQ(bits(parts(q, std::vector<int>{1, 2, 0}, hint_for_parts)),
            bits(s(q, std::vector<int>{1, 2, 0}, hint_for_parts)));

  // A copy is independent; a moved-from spline is empty and gives 0.
  nd_spline c = s;
  // The copy above has to come first, because this move empties s. c and m are then compared with
  // each other, s having nothing left to compare with.
  nd_spline m = std::move(s);
  EXPECT_TRUE(s.empty());
  const std::vector<double> p = {3.0, 2.0, 1.5};
  EXPECT_EQ(bits(s(p)), bits(0.0));
  EXPECT_EQ(bits(c(p)), bits(m(p)));
  EXPECT_EQ(m.dims(), 3);
  EXPECT_TRUE(m.contains(p));
  EXPECT_FALSE(m.contains(std::vector<double>{-1.0, 2.0, 1.5}));
  // Outside the range the result is exactly +0.0, the same as from an empty spline, so contains is
  // what tells a true zero from a point off the grid.
  EXPECT_EQ(bits(m(std::vector<double>{-1.0, 2.0, 1.5})), bits(0.0));
}

TEST(SplineNd, BadArgumentsAreRefusedAndConsumeNothing) {
  const std::vector<double> x = {0.0, 1.0, 2.0, 3.0, 4.0};
  const std::vector<double> y = {0.0, 0.5, 1.0, 1.5};
  struct bad {
    const char* what;
    axes_t axes;
    std::vector<int> k;
    std::size_t values;  // 0: the product of the counts
  };
  // Each row breaks one rule and keeps the others, so the refusal can be put down to what it
  // names. The count of values is right except in the last two rows, which have 21 and 19 for 5 *
  // 4 = 20 nodes.
  const std::vector<bad> cases = {
      {"no axis", {}, {}, 1},
      {"five axes", {x, x, x, x, x}, {2, 2, 2, 2, 2}, 0},
      {"orders not one per axis", {x, y}, {3}, 0},
      {"order 1", {x, y}, {1, 3}, 0},
      {"order 11", {x}, {11}, 0},
      {"too few nodes", {x, y}, {3, 5}, 0},
      {"decreasing axis", {{0.0, 1.0, 3.0, 2.0, 4.0}, y}, {3, 3}, 0},
      {"repeated coordinate", {x, {0.0, 0.5, 0.5, 1.5}}, {3, 3}, 0},
      {"NaN coordinate", {{0.0, 1.0, kNaN, 3.0, 4.0}}, {3}, 0},
      {"infinite coordinate", {{0.0, 1.0, 2.0, 3.0, kInf}}, {3}, 0},
      {"last coordinate too large", {{0.0, 1.0, 2.0, 3.0, std::numeric_limits<double>::max()}},
       {3}, 0},
      {"too many values", {x, y}, {3, 3}, 21},
      {"too few values", {x, y}, {3, 3}, 19},
  };
  for (const bad& c : cases) {
    const std::size_t count = c.values ? c.values : (c.axes.empty() ? 1 : node_count(c.axes));
    block values(count);
    for (double& v : values.values()) v = 1.0;
    nd_spline s;
    // std::move is just a cast: the block gives up its storage when build takes it. A refused
    // build must leave it whole, which the size check below confirms, so the caller can correct
    // the arguments and try again.
    EXPECT_THROW(nd_spline::build(spans(c.axes), std::move(values), c.k, nullptr, s),
                 std::invalid_argument)
        << c.what;
    EXPECT_EQ(values.size(), count) << c.what;
    EXPECT_TRUE(s.empty()) << c.what;
  }
  // Stored parts that no build makes.
  const std::vector<double> good = {0, 0, 0, 1, 2, 3, 3, 3};  // order 3, five coefficients
  struct bad_parts {
    const char* what;
    std::vector<int> k;
    std::vector<std::vector<double>> knots;
    std::size_t coef;
  };
  // The coefficient count is kept consistent where it is not the point: order 5 with 8 knots comes
  // with 8 - 5 = 3, so what is left to refuse is that 8 is less than 2 * 5.
  const std::vector<bad_parts> parts = {
      {"no axis", {}, {}, 1},
      {"orders and knots disagree", {3, 3}, {good}, 5},
      {"order 11", {11}, {good}, 5},
      {"fewer knots than twice the order", {5}, {good}, 3},
      {"knots out of order", {3}, {{0, 0, 0, 2, 1, 3, 3, 3}}, 5},
      {"a NaN knot", {3}, {{0, 0, 0, 1, kNaN, 3, 3, 3}}, 5},
      {"an end not k-fold", {3}, {{0, 0, 0.5, 1, 2, 3, 3, 3}}, 5},
      {"an end more than k-fold", {3}, {{0, 0, 0, 1, 3, 3, 3, 3}}, 5},
      {"coefficients missing", {3}, {good}, 4},
  };
  for (const bad_parts& c : parts) {
    EXPECT_THROW(nd_spline::from_parts(c.k, c.knots, std::vector<double>(c.coef, 1.0)),
                 std::invalid_argument)
        << c.what;
  }
  // The unaltered parts must be accepted, or the refusals above could come from something the rows
  // share.
  EXPECT_NO_THROW(nd_spline::from_parts(std::vector<int>{3}, {good}, std::vector<double>(5, 1.0)));

  // Evaluation arguments of the wrong size or sign.
  const nd_spline s = build({x, y}, std::vector<double>(20, 1.0), {3, 3});
  spline::nd_hint h;
  EXPECT_THROW(s(std::vector<double>{1.0}), std::invalid_argument);
  EXPECT_THROW(s(std::vector<double>{1.0, 1.0}, std::vector<int>{0}, h), std::invalid_argument);
  EXPECT_THROW(s(std::vector<double>{1.0, 1.0}, std::vector<int>{0, -1}, h),
               std::invalid_argument);
  const std::vector<double> px = {1.0, 2.0}, py = {0.5};
  std::vector<double> out(2);
  const std::vector<std::span<const double>> mismatched = {px, py};
  EXPECT_THROW(spline::values(s, mismatched, out), std::invalid_argument);
  const std::vector<std::span<const double>> one = {px};
  EXPECT_THROW(spline::values(s, one, out), std::invalid_argument);
  const std::vector<std::span<const double>> both = {px, px};
  // Two points in two dimensions need 2 * 2 = 4 gradient components, so 3 is one short.
  std::vector<double> grad(3);
  EXPECT_THROW(spline::gradients(s, both, {}, grad), std::invalid_argument);
  EXPECT_THROW(spline::derivatives(s, both, std::vector<int>{-1, 0}, out), std::invalid_argument);
}

}  // namespace
