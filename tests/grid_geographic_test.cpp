// Geographic grids: a geometry with a spacing of its own for each axis, and the rule that brings
// a longitude of either convention (-180..180 or 0..360) into a grid's turn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/model.h>

using namespace gridspline;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(GridGeometry, EachAxisHasItsOwnSpacing) {
  const grid::geometry g{4, 3, 40.0, 8.0, 0.25, 0.5};
  EXPECT_EQ(g.dlat(), 0.25);
  EXPECT_EQ(g.dlon(), 0.5);
  EXPECT_EQ(g.lat_nodes(), (std::vector<double>{40.0, 40.25, 40.5}));
  EXPECT_EQ(g.lon_nodes(), (std::vector<double>{8.0, 8.5, 9.0, 9.5}));
  const grid::geometry::bounds w = g.window();
  EXPECT_EQ(w.lat_hi, 40.5f);
  EXPECT_EQ(w.lon_hi, 9.5f);
  EXPECT_NO_THROW(g.validate());
  // One step is both axes' spacing, as it always was.
  const grid::geometry square{4, 3, 40.0, 8.0, 0.25};
  EXPECT_EQ(square.dlon(), 0.25);
  EXPECT_EQ(square.window().lon_hi, 8.75f);
}

// The legacy geometry keeps its one spacing and its window to the bit.
TEST(GridGeometry, TheLegacyGeometryIsUnchanged) {
  constexpr grid::geometry g = grid::geometry::legacy();
  EXPECT_FALSE(g.lon_step.has_value());
  EXPECT_EQ(bits(g.dlat()), bits(13421773.0 / 536870912.0));
  EXPECT_EQ(bits(g.dlon()), bits(g.dlat()));
  const grid::geometry::bounds w = g.window();
  EXPECT_EQ(w.lat_lo, 37.0f);
  EXPECT_EQ(w.lat_hi, 47.9749985f);
  EXPECT_EQ(w.lon_lo, 6.0f);
  EXPECT_EQ(w.lon_hi, 18.9750004f);
  EXPECT_EQ(bits(g.node_lon(519)), bits(6.0 + 519.0 * (13421773.0 / 536870912.0)));
}

TEST(GridGeometry, ALongitudeSpacingMustBePositiveAndFinite) {
  for (const double bad : {0.0, -0.5, kInf, kNaN, 1e308}) {
    SCOPED_TRACE(bad);
    const grid::geometry g{4, 3, 40.0, 8.0, 0.5, bad};
    EXPECT_THROW(g.validate(), std::invalid_argument);
  }
}

TEST(WrapLongitude, EitherConventionIntoTheGridsTurn) {
  const struct {
    double lon, lon0, wrapped;
  } cases[] = {
      {-170.0, 0.0, 190.0},      // a 0..360 grid
      {350.0, -180.0, -10.0},    // a -180..180 grid
      {190.0, 0.0, 190.0},       // inside: unchanged
      {-10.0, -180.0, -10.0},
      {0.0, 0.0, 0.0},           // the turn starts at its first column...
      {360.0, 0.0, 0.0},         // ...and ends before the first plus 360
      {-360.0, 0.0, 0.0},
      {720.25, 0.0, 0.25},       // several turns
      {-1079.75, 0.0, 0.25},
      {6.5, 6.0, 6.5},           // the legacy grid: its queries stay as they are
      {366.5, 6.0, 6.5},
      {-353.5, 6.0, 6.5},
      {5.5, 6.0, 365.5},         // west of the first column: the far end of the turn
      {-0.5, 358.5, 359.5},
      {1e6 + 0.5, 0.0, 280.5},   // 1000000.5 - 2777 * 360
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lon << " from " << c.lon0);
    EXPECT_EQ(bits(grid::wrap_longitude(c.lon, c.lon0)), bits(c.wrapped));
  }
}

TEST(WrapLongitude, WhatIsNoLongitudeStaysAsItIs) {
  EXPECT_TRUE(std::isnan(grid::wrap_longitude(kNaN, 0.0)));
  EXPECT_EQ(grid::wrap_longitude(kInf, 0.0), kInf);
  EXPECT_EQ(grid::wrap_longitude(-kInf, -180.0), -kInf);
  EXPECT_EQ(grid::wrap_longitude(-1e308, 1e308), -1e308);  // turns beyond the doubles
  // Far from 0 a turn is still one: the result lies in the turn.
  const double w = grid::wrap_longitude(-1e17, 0.0);
  EXPECT_GE(w, 0.0);
  EXPECT_LT(w, 360.0);
}

// A grid across the seam, described from -1.5 E or from 358.5 E. On either, one point given in
// either convention (or any number of turns away) is wrapped to the same double and so answers
// the same bits; the two descriptions agree to rounding (their end knots lie just beyond the last
// node by a margin relative to its coordinate, so the last bits may differ).
TEST(WrapLongitude, BothConventionsGiveTheSameBits) {
  const grid::geometry west{8, 5, 40.0, -1.5, 0.5, 0.5};
  const grid::geometry east{8, 5, 40.0, 358.5, 0.5, 0.5};
  std::vector<double> values;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 8; ++i) values.push_back(std::sin(0.7 * i) * 100.0 + 3.25 * j * i);
  }
  const spline::message_sink quiet = [](const spline::message&) {};
  grid::model a;
  grid::model b;
  ASSERT_EQ(grid::model::build(west, values, 3, 4, quiet, a), spline::build_status::ok);
  ASSERT_EQ(grid::model::build(east, values, 3, 4, quiet, b), spline::build_status::ok);
  const auto answer = [](const grid::model& m, double lat, double lon) {
    return m.value(lat, grid::wrap_longitude(lon, m.geom().lon0));
  };
  int answered = 0;
  for (const double lat : {40.0, 40.625, 41.3125}) {
    // West of Greenwich as -180..180 writes it; 2.25 and 5 E lie east of the grid.
    for (const double lon : {-1.5, -1.25, -0.375, 0.0, 0.5625, 1.0, 2.0, 2.25, 5.0}) {
      SCOPED_TRACE(testing::Message() << lat << " " << lon);
      for (const grid::model* m : {&a, &b}) {
        const double v = answer(*m, lat, lon);
        for (const double turn : {360.0, -360.0, 720.0}) {
          EXPECT_EQ(bits(answer(*m, lat, lon + turn)), bits(v)) << turn;
        }
      }
      const double va = answer(a, lat, lon);
      const double vb = answer(b, lat, lon);
      EXPECT_EQ(std::isnan(va), std::isnan(vb));
      if (!std::isnan(va)) {
        EXPECT_NEAR(va, vb, 1e-12 * std::fabs(va));
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, 3 * 7);
}

}  // namespace
