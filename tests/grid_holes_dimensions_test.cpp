// Undefined nodes in one to four dimensions: the fill, the mask's boxes and support rule, and
// the spline of a filled grid against the spline of the complete one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include <gridspline/grid/holes.h>
#include <gridspline/spline/nd_spline.h>

using namespace gridspline;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const spline::message_sink quiet = [](const spline::message&) {};

// Node index per axis of storage position k (axis 0 fastest).
std::vector<int> unflatten(std::size_t k, const std::vector<int>& n) {
  std::vector<int> i(n.size());
  for (std::size_t a = 0; a < n.size(); ++a) {
    i[a] = static_cast<int>(k % static_cast<std::size_t>(n[a]));
    k /= static_cast<std::size_t>(n[a]);
  }
  return i;
}

std::size_t total(const std::vector<int>& n) {
  std::size_t t = 1;
  for (const int c : n) t *= static_cast<std::size_t>(c);
  return t;
}

// Irregular but smooth node coordinates: spacings growing along the axis.
std::vector<double> axis_nodes(int n, double scale) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = scale * (i + 0.02 * i * i);
  return x;
}

double smooth(const std::vector<double>& p) {
  double v = 3.0;
  for (std::size_t a = 0; a < p.size(); ++a) {
    v += std::sin(0.3 * p[a] + 0.5 * static_cast<double>(a)) * (1.0 + 0.1 * static_cast<double>(a));
  }
  return v + 0.05 * p[0] * (p.size() > 1 ? p[1] : 1.0);
}

}  // namespace

// A linear field is harmonic, so the fill gives it back (to rounding) in any number of
// dimensions, a patch wider than a node included; the defined nodes are untouched. A hole in a
// corner is the mean of the neighbours it has, one per axis. The 2-D face is the same fill to
// the bit.
TEST(GridHolesDimensions, FillContinuesALinearFieldInEveryDimension) {
  const std::vector<std::vector<int>> shapes = {{11}, {9, 7}, {7, 6, 5}, {5, 4, 6, 4}};
  for (const auto& n : shapes) {
    const std::size_t t = total(n);
    std::vector<double> v(t);
    for (std::size_t k = 0; k < t; ++k) {
      const std::vector<int> i = unflatten(k, n);
      double f = 7.0;
      for (std::size_t a = 0; a < i.size(); ++a) f += (1.5 - 0.75 * static_cast<double>(a)) * i[a];
      v[k] = f;
    }
    const std::vector<double> complete = v;
    // Two neighbours along axis 0 at the centre (an interior node in every shape here).
    std::size_t centre = 0;
    for (std::size_t a = n.size(); a-- > 0;) centre = centre * n[a] + n[a] / 2;
    const std::vector<std::size_t> holes = {centre - 1, centre};
    for (const std::size_t k : holes) v[k] = kNaN;
    EXPECT_EQ(grid::fill_holes(n, v), holes.size()) << n.size() << "-D";
    for (std::size_t k = 0; k < t; ++k) {
      EXPECT_NEAR(v[k], complete[k], 1e-9) << n.size() << "-D node " << k;
    }
    v[0] = kNaN;
    EXPECT_EQ(grid::fill_holes(n, v), 1u);
    double sum = 0.0;
    for (std::size_t a = 0, stride = 1; a < n.size(); stride *= n[a], ++a) sum += v[stride];
    EXPECT_DOUBLE_EQ(v[0], sum / static_cast<double>(n.size())) << n.size() << "-D";
  }

  std::vector<double> two(8 * 6);
  for (std::size_t k = 0; k < two.size(); ++k) two[k] = std::cos(0.37 * static_cast<double>(k));
  for (const std::size_t k : {9u, 10u, 17u, 40u, 47u}) two[k] = kNaN;
  std::vector<double> by_face = two;
  const std::vector<int> counts = {8, 6};
  ASSERT_EQ(grid::fill_holes(8, 6, by_face), 5u);
  ASSERT_EQ(grid::fill_holes(counts, two), 5u);
  for (std::size_t k = 0; k < two.size(); ++k) EXPECT_EQ(by_face[k], two[k]) << k;

  std::vector<double> none(24, kNaN);
  EXPECT_THROW(grid::fill_holes(std::vector<int>{2, 3, 4}, none), std::invalid_argument);
  EXPECT_THROW(grid::fill_holes(std::vector<int>{5, 5}, none), std::invalid_argument);
  EXPECT_THROW(grid::fill_holes(std::vector<int>{}, none), std::invalid_argument);
  EXPECT_THROW(grid::fill_holes(std::vector<int>{2, 3, 0, 4}, none), std::invalid_argument);
  EXPECT_THROW(grid::fill_holes(std::vector<int>{2, 1, 3, 2, 2}, none), std::invalid_argument);
}

// The mask's boxes against a brute-force look at the flags: every box of a 3-D and a 4-D grid
// with a few scattered holes, bounds reaching beyond the grid included.
TEST(GridHolesDimensions, BoxesAndFlagsMatchTheNodes) {
  const std::vector<std::vector<int>> shapes = {{7}, {5, 4, 3}, {3, 4, 2, 3}};
  for (const auto& n : shapes) {
    const std::size_t t = total(n);
    std::vector<std::uint8_t> flags(t, 0);
    for (std::size_t k = 3; k < t; k += 11) flags[k] = 1;
    const grid::nd_hole_mask m = grid::nd_hole_mask::from_flags(n, flags);
    EXPECT_EQ(m.dims(), static_cast<int>(n.size()));
    EXPECT_EQ(m.count(), static_cast<std::size_t>(std::count(flags.begin(), flags.end(), 1)));
    EXPECT_EQ(m.flags(), flags);
    EXPECT_EQ(m.first_hole(), unflatten(3, n));
    const std::size_t d = n.size();
    // Boxes with each bound from -1 to n along every axis: (n + 2)^2 choices per axis.
    std::vector<int> lo(d, -1);
    std::vector<int> hi(d, -1);
    std::size_t boxes = 0;
    while (true) {
      bool want = false;
      for (std::size_t k = 0; k < t && !want; ++k) {
        if (flags[k] == 0) continue;
        const std::vector<int> i = unflatten(k, n);
        bool inside = true;
        for (std::size_t a = 0; a < d; ++a) inside = inside && i[a] >= lo[a] && i[a] <= hi[a];
        want = inside;
      }
      ASSERT_EQ(m.any_in(lo, hi), want) << d << "-D box " << boxes;
      ++boxes;
      std::size_t a = 0;
      for (; a < d; ++a) {
        if (++hi[a] <= n[a]) break;
        hi[a] = -1;
        if (++lo[a] <= n[a]) break;
        lo[a] = -1;
      }
      if (a == d) break;
    }
    EXPECT_GT(boxes, 40u);
    EXPECT_THROW(static_cast<void>(m.any_in(std::vector<int>(d + 1, 0), std::vector<int>(d + 1, 0))),
                 std::invalid_argument);
  }
  const grid::nd_hole_mask none = grid::nd_hole_mask::of(std::vector<int>{3, 2},
                                                         std::vector<double>(6, 1.0));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.flags().empty());
  EXPECT_TRUE(none.first_hole().empty());
  EXPECT_THROW(grid::nd_hole_mask::of(std::vector<int>{3, 2}, std::vector<double>(5, 1.0)),
               std::invalid_argument);
}

// Holes on a smooth field over irregular axes in one, three and four dimensions: a point
// whose support (the order many nodes around it along each axis) holds a hole is flagged, a
// point beside it is not, and a point more than ten nodes from every hole gets from the
// filled grid's spline what the complete grid's gives, to 1e-6 relative.
TEST(GridHolesDimensions, FilledSplineAgreesWithTheCompleteGridAwayFromItsHoles) {
  struct row {
    std::vector<int> n;
    std::vector<int> orders;
    std::vector<std::vector<int>> holes;  // node indices
  };
  const std::vector<row> cases = {
      {{60}, {4}, {{30}, {31}, {0}}},
      {{28, 26, 24}, {3, 4, 3}, {{13, 12, 11}, {14, 12, 11}, {13, 13, 11}, {0, 25, 0}}},
      {{18, 16, 14, 14}, {3, 3, 4, 3}, {{2, 2, 2, 2}, {3, 2, 2, 2}, {0, 0, 0, 13}}},
  };
  for (const row& c : cases) {
    const std::size_t d = c.n.size();
    std::vector<std::vector<double>> x(d);
    std::vector<std::span<const double>> axes(d);
    for (std::size_t a = 0; a < d; ++a) {
      x[a] = axis_nodes(c.n[a], 0.5 + 0.25 * static_cast<double>(a));
      axes[a] = x[a];
    }
    const std::size_t t = total(c.n);
    std::vector<double> v(t);
    std::vector<double> p(d);
    for (std::size_t k = 0; k < t; ++k) {
      const std::vector<int> i = unflatten(k, c.n);
      for (std::size_t a = 0; a < d; ++a) p[a] = x[a][static_cast<std::size_t>(i[a])];
      v[k] = smooth(p);
    }
    spline::nd_spline complete;
    ASSERT_NE(spline::nd_spline::build(axes, std::span<const double>(v), c.orders, quiet,
                                       complete),
              spline::build_status::error);
    std::vector<double> holed = v;
    for (const auto& h : c.holes) {
      std::size_t k = 0;
      for (std::size_t a = d; a-- > 0;) k = k * static_cast<std::size_t>(c.n[a]) + h[a];
      holed[k] = kNaN;
    }
    const grid::nd_hole_mask mask = grid::nd_hole_mask::of(c.n, holed);
    ASSERT_EQ(mask.count(), c.holes.size());
    grid::fill_holes(c.n, holed);
    spline::nd_spline filled;
    ASSERT_NE(spline::nd_spline::build(axes, std::span<const double>(holed), c.orders, quiet,
                                       filled),
              spline::build_status::error);
    std::vector<std::span<const double>> knots(d);
    for (std::size_t a = 0; a < d; ++a) knots[a] = filled.knots(static_cast<int>(a));

    // Points along a diagonal-ish walk through the grid, coordinates between and on nodes.
    int far = 0;
    int touching = 0;
    const int steps = 4000;
    std::vector<double> u(d);  // fractional node position per axis
    for (int s = 0; s < steps; ++s) {
      for (std::size_t a = 0; a < d; ++a) {
        const double phase = std::fmod(0.6180339887 * s * (1.0 + 0.37 * static_cast<double>(a)) +
                                           0.1 * static_cast<double>(a), 1.0);
        u[a] = phase * (c.n[a] - 1);
        const int i = std::min(static_cast<int>(u[a]), c.n[a] - 2);
        const double f = u[a] - i;
        p[a] = x[a][static_cast<std::size_t>(i)] +
               f * (x[a][static_cast<std::size_t>(i) + 1] - x[a][static_cast<std::size_t>(i)]);
      }
      // The support by hand, from the knot intervals.
      bool touches = false;
      double nearest = 1e300;
      for (const auto& h : c.holes) {
        bool in = true;
        double dist = 0.0;
        for (std::size_t a = 0; a < d; ++a) {
          const int first = grid::support_start(knots[a], c.orders[a], p[a]);
          in = in && h[a] >= first && h[a] < first + c.orders[a];
          dist = std::max(dist, std::fabs(u[a] - h[a]));
        }
        touches = touches || in;
        nearest = std::min(nearest, dist);
      }
      ASSERT_EQ(mask.support_touches(knots, c.orders, p), touches) << d << "-D step " << s;
      touching += touches ? 1 : 0;
      if (nearest > 10.0) {
        ++far;
        const double want = complete(p);
        const double got = filled(p);
        EXPECT_LE(std::fabs(got - want), 1e-6 * std::fabs(want)) << d << "-D step " << s;
      }
    }
    EXPECT_GT(far, 100) << d << "-D";
    EXPECT_GT(touching, 5) << d << "-D";

    // A NaN coordinate touches nothing; arguments that do not fit the mask are refused.
    p[0] = kNaN;
    EXPECT_FALSE(mask.support_touches(knots, c.orders, p));
    EXPECT_THROW(static_cast<void>(mask.support_touches(
                     std::span<const std::span<const double>>(knots).first(d - 1), c.orders, p)),
                 std::invalid_argument);
  }
}
