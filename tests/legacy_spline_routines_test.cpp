// The spline kernel's numbers: knots, interpolation, evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/records/records.h>
#include <gridspline/legacy/spline.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using legacy::DBS2IN;
using legacy::DBS2VL;
using legacy::DBSNAK;

constexpr double kStep = grid::legacy_step;
constexpr double kEps = 0x1p-52;

std::vector<double> grid_axis(int n, double origin) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i)] = origin + static_cast<double>(i) * kStep;
  return x;
}

std::vector<double> knots(const std::vector<double>& x, int k) {
  std::vector<double> t(x.size() + static_cast<std::size_t>(k));
  DBSNAK(static_cast<int>(x.size()), x.data(), k, t.data());
  return t;
}

std::string sixteen_digits(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.16g", x);
  return buf;
}

// A spline with its data, built by the kernel.
struct Spline {
  int kx, ky;
  std::vector<double> x, y, tx, ty, coef;
  int nx() const { return static_cast<int>(x.size()); }
  int ny() const { return static_cast<int>(y.size()); }
  double operator()(double px, double py) const {
    return DBS2VL(px, py, kx, ky, tx.data(), ty.data(), nx(), ny(), coef.data());
  }
};

// Builds the interpolant of f on the nodes x by y; the values are stored with leading
// dimension ldf (> nx checks that the packing ignores the padding).
template <class F>
Spline build(std::vector<double> x, std::vector<double> y, int kx, int ky, F f, int pad = 3) {
  Spline s{kx, ky, std::move(x), std::move(y), {}, {}, {}};
  const int ldf = s.nx() + pad;
  std::vector<double> fdata(static_cast<std::size_t>(ldf) * s.y.size(), 1e300);
  for (int j = 0; j < s.ny(); ++j)
    for (int i = 0; i < s.nx(); ++i)
      fdata[static_cast<std::size_t>(i + j * ldf)] = f(s.x[i], s.y[j]);
  s.tx = knots(s.x, kx);
  s.ty = knots(s.y, ky);
  s.coef.assign(s.x.size() * s.y.size(), 0.0);
  DBS2IN(s.nx(), s.x.data(), s.ny(), s.y.data(), fdata.data(), ldf, kx, ky, s.tx.data(),
         s.ty.data(), s.coef.data());
  return s;
}

// Unevenly spaced abscissae from `origin`.
std::vector<double> uneven(int n, double origin, double h) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i)] = origin + h * (i + 0.3 * std::sin(1.7 * i));
  return x;
}

// De Boor's BVALUE recurrence, written out plainly for one coefficient row at a time: the
// kernel's value must equal it bit for bit.
double bvalue_reference(const double* t, int n, int k, const double* a, double x) {
  int l = k;
  while (l < n && t[l] <= x) ++l;  // largest l <= n with t(l) <= x
  std::vector<double> c(a + l - k, a + l), dl(static_cast<std::size_t>(k)),
      dr(static_cast<std::size_t>(k));
  for (int j = 1; j < k; ++j) {
    dl[j - 1] = x - t[l - j];
    dr[j - 1] = t[l + j - 1] - x;
  }
  for (int r = 1; r < k; ++r)
    for (int p = 1; p <= k - r; ++p)
      c[p - 1] = (c[p] * dl[k - r - p] + c[p - 1] * dr[p - 1]) / (dl[k - r - p] + dr[p - 1]);
  return c[0];
}

double value_reference(const Spline& s, double px, double py) {
  int ly = s.ky;
  while (ly < s.ny() && s.ty[ly] <= py) ++ly;
  std::vector<double> v(static_cast<std::size_t>(s.ny()), 0.0);
  for (int m = ly - s.ky; m < ly; ++m)
    v[m] = bvalue_reference(s.tx.data(), s.nx(), s.kx, s.coef.data() + m * s.nx(), px);
  return bvalue_reference(s.ty.data(), s.ny(), s.ky, v.data(), py);
}

// ---------------------------------------------------------------------------------------------
// Knots

TEST(SplineKnots, DriverGridValuesBitForBit) {
  const std::vector<double> x = grid_axis(520, 6.0);
  const std::vector<double> t = knots(x, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t[i], 6.0);
  EXPECT_EQ(t[3], 0x1.8266666700000p+2);    // (XDATA(2) + XDATA(3)) / 2
  EXPECT_EQ(t[519], 0x1.2f000033c0000p+4);  // (XDATA(518) + XDATA(519)) / 2
  for (int j = 1; j <= 516; ++j) EXPECT_EQ(t[2 + j], 0.5 * (x[j] + x[j + 1])) << j;
  for (int i = 520; i < 523; ++i) {
    EXPECT_EQ(t[i], 0x1.2f9999cd80077p+4) << i;
    EXPECT_EQ(sixteen_digits(t[i]), "18.97500019334299");
  }

  const std::vector<double> ty = knots(grid_axis(440, 37.0), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ty[i], 37.0);
  for (int i = 440; i < 443; ++i) {
    EXPECT_EQ(ty[i], 0x1.7fcccce2c0096p+5) << i;
    EXPECT_EQ(sixteen_digits(ty[i]), "47.97500016354131");
  }
}

TEST(SplineKnots, EvenOrderPlacesInteriorKnotsOnAbscissae) {
  const std::vector<double> x = {0.0, 1.0, 2.5, 3.0, 4.5, 7.0, 8.0};
  const std::vector<double> t = knots(x, 4);
  const std::vector<double> expected = {0.0,
                                        0.0,
                                        0.0,
                                        0.0,
                                        2.5,
                                        3.0,
                                        4.5,
                                        8.0 * (1.0 + 100.0 * kEps),
                                        8.0 * (1.0 + 100.0 * kEps),
                                        8.0 * (1.0 + 100.0 * kEps),
                                        8.0 * (1.0 + 100.0 * kEps)};
  EXPECT_EQ(t, expected);
}

TEST(SplineKnots, LastKnotsBySignOfLastAbscissa) {
  struct Case {
    std::vector<double> x;
    double last;
    bool beyond;  // strictly above the last abscissa
  };
  const Case cases[] = {
      {{1.0, 2.0, 3.0}, 3.0 * (1.0 + 100.0 * kEps), true},
      {{-3.0, -2.0, -1.0}, -1.0 * (1.0 - 100.0 * kEps), true},
      {{-3.0, -2.0, 0.0}, 100.0 * kEps, true},
      {{-3.0, -2.0, 0x1p-1074}, 0x1p-1074, false},  // the product of a subnormal rounds back to it
  };
  for (const Case& c : cases) {
    const std::vector<double> t = knots(c.x, 2);
    EXPECT_EQ(t[3], c.last);
    EXPECT_EQ(t[4], c.last);
    // The last node lies inside the knot range, strictly so unless the push rounds away.
    if (c.beyond) {
      EXPECT_GT(t[3], c.x.back()) << c.x.back();
    } else {
      EXPECT_EQ(t[3], c.x.back());
    }
  }
}

TEST(SplineKnots, DescendingAndShuffledAbscissaeGiveTheSameKnots) {
  const std::vector<double> ascending = uneven(37, -4.0, 0.75);
  for (int k : {2, 3, 4, 7}) {
    const std::vector<double> expected = knots(ascending, k);
    std::vector<double> descending(ascending.rbegin(), ascending.rend());
    std::vector<double> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(k));
    const std::vector<double> before = shuffled;
    EXPECT_EQ(knots(descending, k), expected) << k;
    EXPECT_EQ(knots(shuffled, k), expected) << k;
    EXPECT_EQ(shuffled, before) << "input reordered";
  }
}

// ---------------------------------------------------------------------------------------------
// Interpolation

TEST(SplineInterpolation, ReproducesEveryNodeOfTheDriverGrid) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> value(-50.0, 250.0);
  const Spline s = build(
      grid_axis(520, 6.0), grid_axis(440, 37.0), 3, 3, [&](double, double) { return value(gen); },
      40);
  // The same generator again gives the node values in the order they were stored.
  double worst = 0.0;
  std::mt19937 again(7);
  for (int j = 0; j < s.ny(); ++j) {
    for (int i = 0; i < s.nx(); ++i) {
      const double f = value(again);
      worst = std::max(worst, std::fabs(s(s.x[i], s.y[j]) - f));
    }
  }
  EXPECT_LE(worst, 250.0 * 64 * kEps);
}

// Polynomials of degree below the orders are reproduced, for every pair of orders from 2 to 10
// on uneven abscissae with unequal node counts: at the nodes to a few ulps (the solve is
// backward stable), between them to rounding amplified by the collocation matrix's
// conditioning, which grows with the order.
TEST(SplineInterpolation, ReproducesPolynomialsOfDegreeBelowTheOrder) {
  for (int kx = 2; kx <= 10; ++kx) {
    for (int ky = 2; ky <= 10; ++ky) {
      auto poly = [&](double x, double y) {
        // sum over a < kx, b < ky of c_ab (x-1)^a (y-2)^b with fixed coefficients
        double px = 0.0, py = 0.0;
        for (int a = kx - 1; a >= 0; --a) px = px * (x - 1.0) + (1.0 + 0.25 * a);
        for (int b = ky - 1; b >= 0; --b) py = py * (y - 2.0) + (0.5 - 0.125 * b);
        return px * py + px - py;
      };
      const Spline s = build(uneven(kx + 9, 1.0, 0.1), uneven(ky + 14, 2.0, 0.07), kx, ky, poly);
      auto error = [&](double px, double py) {
        return std::fabs(s(px, py) - poly(px, py)) / std::max(1.0, std::fabs(poly(px, py)));
      };
      double at_nodes = 0.0;
      for (double px : s.x)
        for (double py : s.y) at_nodes = std::max(at_nodes, error(px, py));
      EXPECT_LE(at_nodes, 16 * kEps) << "orders " << kx << ", " << ky;

      double between = 0.0;
      const double xs[] = {s.x.front(), 1.0123, 1.4567, s.x[3], s.x.back(), s.tx[s.nx()]};
      const double ys[] = {s.y.front(), 2.0345, 2.7777, s.y[5], s.y.back(), s.ty[s.ny()]};
      for (double px : xs)
        for (double py : ys) between = std::max(between, error(px, py));
      const int m = std::max({kx, ky, 4});
      EXPECT_LE(between, 16.0 * std::ldexp(1.0, 2 * (m - 4)) * kEps)
          << "orders " << kx << ", " << ky;
    }
  }
}

// As many nodes as the order: one polynomial piece, every row of the collocation band cut by
// the matrix edges. The interpolant is the polynomial through the nodes.
TEST(SplineInterpolation, NodesAsManyAsTheOrderGiveOnePolynomialPiece) {
  auto cubic_by_line = [](double x, double y) {
    return (2.0 - x + 0.5 * x * x - 0.25 * x * x * x) * (1.0 + 3.0 * y);
  };
  const Spline s = build({0.0, 0.4, 1.1, 2.0}, {-1.0, 1.0}, 4, 2, cubic_by_line);
  EXPECT_EQ(s.tx, std::vector<double>({0, 0, 0, 0, 2.0 * (1 + 100 * kEps), 2.0 * (1 + 100 * kEps),
                                       2.0 * (1 + 100 * kEps), 2.0 * (1 + 100 * kEps)}));
  for (double px : {0.0, 0.3, 0.4, 1.7, 2.0})
    for (double py : {-1.0, 0.2, 1.0})
      EXPECT_NEAR(s(px, py), cubic_by_line(px, py), 32 * kEps) << px << ", " << py;
}

TEST(SplineInterpolation, SecondBuildWithOtherOrdersReplacesTheFirst) {
  auto f = [](double x, double y) { return std::sin(3.0 * x) * std::cos(2.0 * y) + x * y; };
  const std::vector<double> x = uneven(30, 0.0, 0.1), y = uneven(25, 1.0, 0.12);
  const Spline fresh = build(x, y, 5, 2, f);
  Spline reused = build(x, y, 3, 4, f);
  // Rebuild into the same arrays with the other orders.
  reused.kx = 5;
  reused.ky = 2;
  reused.tx = knots(x, 5);
  reused.ty = knots(y, 2);
  std::vector<double> fdata;
  for (double yj : y)
    for (double xi : x) fdata.push_back(f(xi, yj));
  DBS2IN(30, x.data(), 25, y.data(), fdata.data(), 30, 5, 2, reused.tx.data(), reused.ty.data(),
         reused.coef.data());
  EXPECT_EQ(reused.coef, fresh.coef);
}

TEST(SplineInterpolation, OrderOneIsPiecewiseConstant) {
  // Order 1 with knots between the nodes: each coefficient is its node value.
  const std::vector<double> x = {0.0, 1.0, 2.0}, y = {0.0, 1.0};
  const std::vector<double> tx = {-0.5, 0.5, 1.5, 2.5}, ty = {-1.0, 0.5, 1.0};
  const std::vector<double> f = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  std::vector<double> coef(6);
  DBS2IN(3, x.data(), 2, y.data(), f.data(), 3, 1, 1, tx.data(), ty.data(), coef.data());
  EXPECT_EQ(coef, f);
  EXPECT_EQ(DBS2VL(2.5, 1.0, 1, 1, tx.data(), ty.data(), 3, 2, coef.data()), 6.0);
}

// ---------------------------------------------------------------------------------------------
// Evaluation

TEST(SplineEvaluation, MatchesTheRecurrenceBitForBit) {
  std::mt19937 gen(11);
  // Orders up to 10 take the fixed-order paths, up to 16 the stack path, beyond it the heap.
  for (int kx : {2, 3, 4, 7, 10, 13, 17}) {
    for (int ky : {2, 3, 5, 10, 12, 18}) {
      std::uniform_real_distribution<double> value(-1.0, 1.0);
      const Spline s = build(uneven(kx + 12, 0.0, 1.0), uneven(ky + 9, -3.0, 0.5), kx, ky,
                             [&](double, double) { return value(gen); });
      std::uniform_real_distribution<double> ux(s.tx[kx - 1], s.tx[s.nx()]);
      std::uniform_real_distribution<double> uy(s.ty[ky - 1], s.ty[s.ny()]);
      std::vector<double> px = {s.tx[kx - 1], s.tx[s.nx()], s.tx[kx + 2], s.x[4]};
      std::vector<double> py = {s.ty[ky - 1], s.ty[s.ny()], s.ty[ky + 1], s.y[2]};
      for (int n = 0; n < 40; ++n) {
        px.push_back(ux(gen));
        py.push_back(uy(gen));
      }
      // Points in a scattered order, so that the interval hint is both near and far.
      for (double a : px) {
        for (double b : py) {
          const double got = s(a, b);
          const double want = value_reference(s, a, b);
          ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
              << "orders " << kx << ", " << ky << " at " << a << ", " << b << ": " << got << " vs "
              << want;
        }
      }
    }
  }
}

// Orders beyond the fixed stack storage: the rows one after another in a buffer on the stack,
// or (beyond order 128) in one taken for the call. The coefficients need no interpolation.
TEST(SplineEvaluation, HighOrdersMatchTheRecurrenceBitForBit) {
  struct Case {
    int kx, ky;
  };
  const Case cases[] = {{20, 3}, {3, 40}, {129, 2}, {170, 4}, {2, 200}};
  std::mt19937 gen(13);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const Case& c : cases) {
    Spline s{c.kx, c.ky, uneven(c.kx + 5, 0.0, 1.0), uneven(c.ky + 4, 1.0, 0.5), {}, {}, {}};
    s.tx = knots(s.x, c.kx);
    s.ty = knots(s.y, c.ky);
    for (std::size_t n = 0; n < s.x.size() * s.y.size(); ++n) s.coef.push_back(value(gen));
    std::uniform_real_distribution<double> ux(s.tx[c.kx - 1], s.tx[s.nx()]);
    std::uniform_real_distribution<double> uy(s.ty[c.ky - 1], s.ty[s.ny()]);
    spline::interval_hint hint;
    for (int n = 0; n < 20; ++n) {
      const double a = n == 0 ? s.tx[s.nx()] : ux(gen);
      const double b = n == 0 ? s.ty[s.ny()] : uy(gen);
      const double want = value_reference(s, a, b);
      const double got = s(a, b);
      const double core = spline::value(a, b, c.kx, c.ky, s.tx.data(), s.ty.data(), s.nx(),
                                        s.ny(), s.coef.data(), hint);
      ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << c.kx << ", " << c.ky;
      ASSERT_EQ(std::memcmp(&core, &want, sizeof got), 0) << c.kx << ", " << c.ky;
    }
  }
}

TEST(SplineEvaluation, RangeEndsAndKnotsEvaluateNormally) {
  auto f = [](double x, double y) { return 1.0 + 2.0 * x - 3.0 * y + x * y; };
  const Spline s = build(uneven(12, 0.0, 1.0), uneven(9, 5.0, 1.0), 3, 3, f);
  struct Case {
    double x, y;
  };
  const Case cases[] = {
      {s.tx[2], s.ty[2]},            // lower ends of both ranges
      {s.tx[s.nx()], s.ty[s.ny()]},  // upper ends: the last interval of nonzero length
      {s.tx[5], s.ty[4]},            // interior knots
      {s.x.back(), s.y.back()},      // the last node, inside the range
  };
  for (const Case& c : cases) {
    testing_support::Captured out = testing_support::capture(
        [&] { EXPECT_NEAR(s(c.x, c.y), f(c.x, c.y), 1e-12) << c.x << ", " << c.y; });
    EXPECT_EQ(out.out, "");
  }
}

TEST(SplineEvaluation, OutsideTheRangeGivesZeroXBeforeY) {
  const Spline s = build(uneven(8, 0.0, 1.0), uneven(7, 0.0, 1.0), 2, 3,
                         [](double x, double y) { return 5.0 + x + y; });
  const double xlo = s.tx[1], xhi = s.tx[s.nx()], ylo = s.ty[2], yhi = s.ty[s.ny()];
  struct Case {
    double x, y;
    const char* warning;  // first line's start of the expected warning
  };
  const Case cases[] = {
      {std::nextafter(xlo, -1e9), ylo, " *** WARNING  ERROR 1 from DBS2VL.  The point X = "},
      {std::nextafter(xhi, 1e9), yhi, " *** WARNING  ERROR 1 from DBS2VL.  The point X = "},
      {xlo, std::nextafter(ylo, -1e9), " *** WARNING  ERROR 2 from DBS2VL.  The point Y = "},
      {xhi, std::nextafter(yhi, 1e9), " *** WARNING  ERROR 2 from DBS2VL.  The point Y = "},
      {xhi + 1.0, yhi + 1.0, " *** WARNING  ERROR 1 from DBS2VL.  The point X = "},
      {xlo - 1.0, std::nan(""), " *** WARNING  ERROR 1 from DBS2VL.  The point X = "},
  };
  for (const Case& c : cases) {
    double v = -1.0;
    testing_support::Captured out = testing_support::capture([&] { v = s(c.x, c.y); });
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(out.abort_status, -1);
    ASSERT_EQ(out.out.rfind("\r\n", 0), 0u) << out.out;
    EXPECT_EQ(out.out.substr(2, std::string(c.warning).size()), c.warning) << out.out;
    // Exactly one message: its blank record is the only one.
    EXPECT_EQ(out.out.find("\r\n\r\n"), std::string::npos) << out.out;
  }
}

TEST(SplineEvaluation, NotANumberPassesTheRangeAndGivesNotANumber) {
  const Spline s = build(uneven(8, 0.0, 1.0), uneven(7, 0.0, 1.0), 3, 2,
                         [](double x, double y) { return x - y; });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double points[][2] = {{nan, 1.0}, {1.0, nan}, {nan, nan}};
  for (const auto& p : points) {
    double v = 0.0;
    testing_support::Captured out = testing_support::capture([&] { v = s(p[0], p[1]); });
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(out.out, "");
  }
  // The next evaluation is unaffected by the NaN's search.
  EXPECT_NEAR(s(2.5, 3.5), -1.0, 1e-13);
}

TEST(SplineEvaluation, KnotsAboveTheRangeNotAllEqualStayWithinTheCoefficients) {
  // Caller-supplied knots whose upper end t(n+1) is followed by larger knots: at x = t(n+1)
  // the last piece inside the range is used, and no coefficient beyond n is read.
  const std::vector<double> t = {0.0, 0.0, 1.0, 2.0, 3.0, 4.0};  // order 2, n = 4
  const std::vector<double> ty = {0.0, 1.0};                     // order 1, n = 1
  const std::vector<double> coef = {1.0, 2.0, 3.0, 4.0};
  EXPECT_EQ(DBS2VL(3.0, 0.5, 2, 1, t.data(), ty.data(), 4, 1, coef.data()), 4.0);
  EXPECT_EQ(DBS2VL(2.5, 0.5, 2, 1, t.data(), ty.data(), 4, 1, coef.data()), 3.5);
}

}  // namespace
