// Undefined nodes: the harmonic fill, the support rule, and a masked model against the model of
// the complete grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gridspline/grid/holes.h>
#include <gridspline/grid/model.h>
#include <gridspline/spline/detail/kernel.h>

using namespace gridspline;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double smooth(double lat, double lon) {
  return 3.0 + std::sin(0.7 * lat) * std::cos(0.5 * lon) + 0.1 * lat;
}

const spline::message_sink quiet = [](const spline::message&) {};

}  // namespace

// A linear field is harmonic, so the fill gives it back exactly (to rounding), at an edge and in
// a patch wider than one node alike; the defined nodes are never touched.
TEST(GridHoles, FillContinuesAHarmonicFieldAndKeepsTheDefinedNodes) {
  const int nx = 12;
  const int ny = 9;
  std::vector<double> v(nx * ny);
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) v[j * nx + i] = 2.0 * i - 0.5 * j + 7.0;
  }
  const std::vector<double> complete = v;
  const int holes[][2] = {{5, 4}, {6, 4}, {5, 5}, {6, 5}, {7, 5}, {2, 2}};
  for (const auto& h : holes) v[h[1] * nx + h[0]] = kNaN;
  EXPECT_EQ(grid::fill_holes(nx, ny, v), std::size(holes));
  for (int k = 0; k < nx * ny; ++k) EXPECT_NEAR(v[k], complete[k], 1e-9) << "node " << k;
  // At an edge or a corner a hole is the mean of the neighbours it has: within their range.
  const int edges[][2] = {{0, 0}, {3, 0}, {11, 8}, {0, 4}};
  for (const auto& h : edges) v[h[1] * nx + h[0]] = kNaN;
  EXPECT_EQ(grid::fill_holes(nx, ny, v), std::size(edges));
  EXPECT_DOUBLE_EQ(v[0], (complete[1] + complete[nx]) / 2.0);
  EXPECT_GT(v[3], complete[2]);
  EXPECT_LT(v[3], complete[4]);
  // A second fill of a complete grid changes nothing.
  const std::vector<double> again = v;
  EXPECT_EQ(grid::fill_holes(nx, ny, v), 0u);
  EXPECT_EQ(v, again);

  std::vector<double> none(6, kNaN);
  EXPECT_THROW(grid::fill_holes(3, 2, none), std::invalid_argument);
  EXPECT_THROW(grid::fill_holes(3, 3, none), std::invalid_argument);
}

// The support of a point: the k nodes whose B-splines are non-zero there, read from the knots.
TEST(GridHoles, SupportIsTheOrderManyNodesAroundThePoint) {
  std::vector<double> nodes(10);
  for (int i = 0; i < 10; ++i) nodes[i] = i;
  struct row {
    int k;
    double t;
    int first;
  };
  const row cases[] = {
      {3, 4.0, 3},  {3, 4.49, 3}, {3, 4.51, 4}, {3, -5.0, 0}, {3, 0.0, 0}, {3, 9.0, 7},
      {3, 99.0, 7}, {4, 4.0, 3},  {4, 4.99, 3}, {4, 5.0, 4},  {4, 0.5, 0}, {4, 8.9, 6},
      {2, 4.5, 4},  {2, 9.0, 8},  {5, 4.4, 2},
  };
  for (const row& c : cases) {
    std::vector<double> knots(nodes.size() + c.k);
    ASSERT_NE(spline::not_a_knot(10, nodes.data(), c.k, knots.data(), quiet),
              spline::build_status::error);
    EXPECT_EQ(grid::support_start(knots, c.k, c.t), c.first) << "k " << c.k << " t " << c.t;
  }
}

// Holes on a smooth field: a point whose support touches a hole is not answered, a point far
// from every hole answers what the complete grid's spline does, and the mask is only the
// support rule (a point next to the support answers).
TEST(GridHoles, MaskedModelAgreesWithTheCompleteGridAwayFromItsHoles) {
  grid::geometry g;
  g.nx = 60;
  g.ny = 50;
  g.lat0 = 10.0;
  g.lon0 = -20.0;
  g.step = 0.25;
  std::vector<double> v(static_cast<std::size_t>(g.nx) * g.ny);
  for (int j = 0; j < g.ny; ++j) {
    for (int i = 0; i < g.nx; ++i) v[j * g.nx + i] = smooth(g.node_lat(j), g.node_lon(i));
  }
  for (const int order : {3, 4}) {
    grid::model complete;
    ASSERT_NE(grid::model::build(g, v, order, order, quiet, complete),
              spline::build_status::error);
    std::vector<double> holed = v;
    std::vector<std::pair<int, int>> holes;
    for (int j = 20; j < 24; ++j) {
      for (int i = 30; i < 35; ++i) holes.emplace_back(i, j);
    }
    holes.emplace_back(0, 0);
    holes.emplace_back(59, 12);
    for (const auto& [i, j] : holes) holed[j * g.nx + i] = kNaN;
    const grid::hole_mask mask = grid::hole_mask::of(g.nx, g.ny, holed);
    EXPECT_EQ(mask.count(), holes.size());
    grid::fill_holes(g.nx, g.ny, holed);
    grid::model filled;
    ASSERT_NE(grid::model::build(g, holed, order, order, quiet, filled),
              spline::build_status::error);
    const grid::model masked = filled.with_holes(mask);

    int far = 0;
    int touching = 0;
    for (double lat = g.lat0; lat <= g.node_lat(g.ny - 1); lat += 0.0913) {
      for (double lon = g.lon0; lon <= g.node_lon(g.nx - 1); lon += 0.0871) {
        const double x = (lon - g.lon0) / g.step;
        const double y = (lat - g.lat0) / g.step;
        double nearest = 1e300;
        for (const auto& [i, j] : holes) {
          nearest = std::min(nearest, std::max(std::fabs(x - i), std::fabs(y - j)));
        }
        const double got = masked.value(lat, lon);
        // The support by hand: the order many nodes nearest the point along each axis.
        const auto first = [&](double u, int n) {
          const int s = order % 2 == 1 ? static_cast<int>(std::floor(u + 0.5)) - order / 2
                                       : static_cast<int>(std::floor(u)) - order / 2 + 1;
          return std::clamp(s, 0, n - order);
        };
        const int i0 = first(x, g.nx);
        const int j0 = first(y, g.ny);
        bool touches = false;
        for (const auto& [i, j] : holes) {
          touches = touches || (i >= i0 && i < i0 + order && j >= j0 && j < j0 + order);
        }
        EXPECT_EQ(std::isnan(got), touches) << "order " << order << " at " << lat << " " << lon;
        EXPECT_EQ(masked.in_hole_support(lat, lon), touches);
        EXPECT_EQ(masked.answers(lat, lon), !touches);
        if (touches) {
          ++touching;
        } else {
          EXPECT_EQ(got, filled.value(lat, lon));
        }
        if (nearest > 10.0) {
          ++far;
          const double want = complete.value(lat, lon);
          EXPECT_LE(std::fabs(got - want), 1e-6 * std::fabs(want)) << lat << " " << lon;
        }
      }
    }
    EXPECT_GT(far, 1000);
    EXPECT_GT(touching, 50);

    // The batch evaluation follows the same rule.
    const std::vector<double> lat = {15.0, 15.2, 10.0, 13.0, 15.6};
    const std::vector<double> lon = {-12.3, -12.0, -20.0, -5.25, 0.0};
    std::vector<double> out(lat.size());
    masked.values(lat, lon, out);
    for (std::size_t k = 0; k < lat.size(); ++k) {
      const double one = masked.value(lat[k], lon[k]);
      EXPECT_TRUE(std::isnan(one) ? std::isnan(out[k]) : out[k] == one) << k;
    }
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isnan(out[2]));

    EXPECT_THROW(filled.with_holes(grid::hole_mask::of(2, 2, std::vector<double>(4, kNaN))),
                 std::invalid_argument);
  }
}

TEST(GridHoles, PoliciesAndMasksRoundTrip) {
  grid::hole_policy p{};
  EXPECT_TRUE(grid::parse_hole_policy("mask", p));
  EXPECT_EQ(p, grid::hole_policy::mask);
  EXPECT_TRUE(grid::parse_hole_policy("refuse", p));
  EXPECT_EQ(p, grid::hole_policy::refuse);
  EXPECT_FALSE(grid::parse_hole_policy("Mask", p));
  EXPECT_FALSE(grid::parse_hole_policy("", p));
  const std::vector<double> v = {1.0, kNaN, 2.0, 3.0, 4.0, kNaN};
  const grid::hole_mask m = grid::hole_mask::of(3, 2, v);
  EXPECT_EQ(m.count(), 2u);
  EXPECT_TRUE(m.hole(1, 0));
  EXPECT_TRUE(m.hole(2, 1));
  EXPECT_FALSE(m.hole(0, 1));
  const grid::hole_mask back = grid::hole_mask::from_flags(3, 2, m.flags());
  EXPECT_EQ(back.flags(), m.flags());
  EXPECT_EQ(grid::first_hole_text(m), "node (row 0, column 1)");
  EXPECT_TRUE(grid::hole_mask::of(3, 2, std::vector<double>(6, 1.0)).flags().empty());
}
