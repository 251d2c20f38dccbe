// The spline periodic along x: exact interpolation, accuracy at the seam no worse than inside,
// continuity of the value and the slope across the seam, and the same bits on any threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gridspline/spline/block.h>
#include <gridspline/spline/nd_spline.h>
#include <gridspline/spline/periodic.h>
#include <gridspline/spline/tensor_spline.h>
#include <gridspline/spline/thread_pool.h>

using namespace gridspline;

namespace {

constexpr double kPeriod = 360.0;
const spline::message_sink kQuiet = [](const spline::message&) {};

// A smooth field of period 360 in x (degrees), gently varying in y.
double field(double x, double y) {
  const double r = x * std::numbers::pi / 180.0;
  return std::sin(r) + 0.5 * std::cos(2.0 * r + 0.3) + 0.01 * y * std::cos(r);
}

struct grid_case {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> f;
};

grid_case make_grid(std::vector<double> x) {
  grid_case g;
  g.x = std::move(x);
  for (int j = 0; j < 12; ++j) g.y.push_back(10.0 + 2.0 * j);
  for (const double y : g.y) {
    for (const double x0 : g.x) g.f.push_back(field(x0, y));
  }
  return g;
}

std::vector<double> regular(int n, double x0) {
  std::vector<double> x;
  for (int i = 0; i < n; ++i) x.push_back(x0 + i * (kPeriod / n));
  return x;
}

spline::tensor_spline build(const grid_case& g, int kx, int ky, spline::thread_pool* pool = nullptr) {
  spline::tensor_spline s;
  const spline::build_status status = spline::tensor_spline::build_periodic_x(
      g.x, kPeriod, g.y, spline::block(g.f), kx, ky, kQuiet, s, pool);
  EXPECT_EQ(status, spline::build_status::ok);
  return s;
}

}  // namespace

TEST(SplinePeriodic, InterpolatesEveryNodeForEveryOrderOnRegularAndIrregularNodes) {
  std::vector<double> irregular;
  for (int i = 0; i < 40; ++i) irregular.push_back(-180.0 + 9.0 * i + 2.5 * std::sin(i * 1.7));
  for (const std::vector<double>& x : {regular(36, 0.0), regular(37, -180.0), irregular}) {
    const grid_case g = make_grid(x);
    for (int kx = 2; kx <= 10; ++kx) {
      SCOPED_TRACE("kx = " + std::to_string(kx) + ", first node " + std::to_string(x[0]));
      const spline::tensor_spline s = build(g, kx, 4);
      ASSERT_EQ(s.nx(), spline::periodic_coefficients(static_cast<int>(x.size()), kx));
      ASSERT_EQ(s.x_knots().size(), static_cast<std::size_t>(s.nx() + kx));
      double worst = 0.0;
      for (std::size_t j = 0; j < g.y.size(); ++j) {
        for (std::size_t i = 0; i < x.size(); ++i) {
          worst = std::max(worst, std::fabs(s(x[i], g.y[j]) - g.f[j * x.size() + i]));
        }
      }
      EXPECT_LT(worst, 1e-13);
    }
  }
}

TEST(SplinePeriodic, SeamErrorIsNoLargerThanInteriorErrorAndSeamIsSmooth) {
  const std::vector<double> x = regular(48, 0.0);  // 7.5 degree steps
  const grid_case g = make_grid(x);
  for (int kx = 3; kx <= 10; ++kx) {
    SCOPED_TRACE("kx = " + std::to_string(kx));
    const spline::tensor_spline s = build(g, kx, 4);
    // Between the nodes, at latitude nodes (so that only the x error counts): the error within
    // two steps of the seam, and anywhere else.
    double seam = 0.0;
    double interior = 0.0;
    const double y = g.y[5];
    for (int q = 0; q < 48 * 16; ++q) {
      const double at = (q + 0.5) * (kPeriod / (48 * 16));
      const double err = std::fabs(s(at, y) - field(at, y));
      const bool near_seam = at < 15.0 || at > kPeriod - 15.0;
      (near_seam ? seam : interior) = std::max(near_seam ? seam : interior, err);
    }
    EXPECT_GT(interior, 0.0);
    EXPECT_LE(seam, interior * 1.05);
    // The two ends of the range are one point of the circle: the same value, and one-sided
    // slopes that agree as the continuity of the first derivative wants.
    const double lo = x.front();
    const double hi = lo + kPeriod;
    EXPECT_NEAR(s(lo, y), s(hi, y), 1e-13);
    const double h = 1e-5;
    const double right = (s(lo + h, y) - s(lo, y)) / h;
    const double left = (s(hi, y) - s(hi - h, y)) / h;
    EXPECT_NEAR(right, left, 1e-6);
    // And a slope computed across the seam is the slope in the field.
    const double across = (s(lo + h, y) - s(hi - h, y)) / (2.0 * h);
    EXPECT_NEAR(across, (field(h, y) - field(-h, y)) / (2.0 * h), 1e-3);
  }
}

TEST(SplinePeriodic, SameBitsOnAnyNumberOfThreads) {
  const grid_case g = make_grid(regular(90, 0.0));
  const spline::tensor_spline one = build(g, 5, 3);
  spline::thread_pool pool(4);
  const spline::tensor_spline four = build(g, 5, 3, &pool);
  ASSERT_EQ(one.coefficients().size(), four.coefficients().size());
  EXPECT_TRUE(std::equal(one.coefficients().begin(), one.coefficients().end(),
                         four.coefficients().begin()));
}

TEST(SplinePeriodic, RefusesWhatNoPeriodicSplineIsMadeOf) {
  struct bad {
    const char* what;
    std::vector<double> x;
    int kx;
    double period;
  };
  const std::vector<bad> cases = {
      {"order 1", regular(10, 0.0), 1, kPeriod},
      {"order 11", regular(20, 0.0), 11, kPeriod},
      {"fewer nodes than the order", regular(3, 0.0), 4, kPeriod},
      {"nodes beyond one period", regular(10, 0.0), 3, 300.0},
      {"decreasing nodes", {0.0, 20.0, 10.0, 30.0, 40.0}, 3, kPeriod},
      {"infinite period", regular(10, 0.0), 3, INFINITY},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(spline::periodic_knots(c.x, c.kx, c.period), std::invalid_argument);
  }
}

TEST(SplinePeriodic, NdAxisIsTheTwoDimensionalBuildAndInterpolatesInThreeDimensions) {
  // Two dimensions: the N-D build with a periodic axis 0 has tensor_spline's coefficients.
  const grid_case g = make_grid(regular(40, -180.0));
  const spline::tensor_spline s2 = build(g, 4, 3);
  const std::span<const double> axes2[] = {g.x, g.y};
  const int orders2[] = {4, 3};
  const double periods2[] = {kPeriod, 0.0};
  spline::nd_spline nd2;
  ASSERT_EQ(spline::nd_spline::build(axes2, std::span<const double>(g.f), orders2, kQuiet, nd2,
                                     nullptr, periods2),
            spline::build_status::ok);
  ASSERT_EQ(nd2.count(0), s2.nx());
  EXPECT_TRUE(std::equal(s2.coefficients().begin(), s2.coefficients().end(),
                         nd2.coefficients().begin(), nd2.coefficients().end()));
  EXPECT_EQ(nd2.period(0), kPeriod);
  EXPECT_EQ(nd2.period(1), 0.0);

  // Three dimensions, the periodic axis in the middle: every node, and the seam. The larger
  // grid (over a megabyte) spreads its coefficients in its own block, blocks of depth x lon at
  // a time, in waves shared over the threads when there is a pool: the same bits either way.
  spline::thread_pool pool(4);
  const int orders3[] = {3, 5, 4};
  const double periods3[] = {0.0, kPeriod, 0.0};
  spline::nd_spline small;  // the smaller grid's, for the stored parts below
  for (const int lons : {36, 1440}) {
    SCOPED_TRACE(lons);
    const std::vector<double> depth = {0.0, 5.0, 15.0, 40.0, 80.0, 120.0, 200.0, 350.0};
    const std::vector<double> lon = regular(lons, 0.0);
    const std::vector<double> lat = {30.0, 32.0, 35.0, 39.0, 44.0, 50.0,
                                     51.0, 53.0, 56.0, 60.0, 61.0, 62.5};
    std::vector<double> f;
    for (const double la : lat) {
      for (const double lo : lon) {
        for (const double z : depth) f.push_back(field(lo, la) * (1.0 + 0.001 * z));
      }
    }
    const std::span<const double> axes3[] = {depth, lon, lat};
    spline::nd_spline nd3;
    ASSERT_EQ(spline::nd_spline::build(axes3, std::span<const double>(f), orders3, kQuiet, nd3,
                                       nullptr, periods3),
              spline::build_status::ok);
    spline::nd_spline pooled;
    ASSERT_EQ(spline::nd_spline::build(axes3, std::span<const double>(f), orders3, kQuiet, pooled,
                                       &pool, periods3),
              spline::build_status::ok);
    EXPECT_TRUE(std::equal(nd3.coefficients().begin(), nd3.coefficients().end(),
                           pooled.coefficients().begin(), pooled.coefficients().end()));
    std::size_t q = 0;
    double worst = 0.0;
    for (const double la : lat) {
      for (const double lo : lon) {
        for (const double z : depth) {
          const double p[] = {z, lo, la};
          worst = std::max(worst, std::fabs(nd3(p) - f[q++]));
        }
      }
    }
    EXPECT_LT(worst, 1e-12);
    const double start[] = {7.0, 0.0, 33.0};
    const double end[] = {7.0, kPeriod, 33.0};
    EXPECT_NEAR(nd3(start), nd3(end), 1e-12);
    if (lons == 36) small = nd3;
  }
  const spline::nd_spline& nd3 = small;
  // Stored parts make the same spline; knots spanning less than a period are refused.
  std::vector<std::vector<double>> knots;
  for (int a = 0; a < 3; ++a) knots.emplace_back(nd3.knots(a).begin(), nd3.knots(a).end());
  const spline::nd_spline back =
      spline::nd_spline::from_parts(orders3, knots, nd3.coefficients(), periods3);
  const double mid[] = {22.0, 181.3, 41.0};
  EXPECT_EQ(back(mid), nd3(mid));
  const double too_long[] = {0.0, 2 * kPeriod, 0.0};
  EXPECT_THROW(spline::nd_spline::from_parts(orders3, knots, nd3.coefficients(), too_long),
               std::invalid_argument);
}

// A grid of a megabyte or more has a mapped block, whose coefficients spread in place (with
// room for the wrapped columns); a smaller one is copied into a new block. Either way the
// coefficients are those of the N-D build, which spreads them by itself.
TEST(SplinePeriodic, CoefficientsSpreadInPlaceOrIntoANewBlockAlike) {
  for (const int nx : {40, 1440}) {
    SCOPED_TRACE(nx);
    grid_case g;
    g.x = regular(nx, 0.0);
    for (int j = 0; j < 100; ++j) g.y.push_back(-49.5 + j);
    for (const double y : g.y) {
      for (const double x0 : g.x) g.f.push_back(field(x0, y));
    }
    for (const int kx : {3, 4}) {
      const spline::tensor_spline s2 = build(g, kx, 3);
      const std::span<const double> axes[] = {g.x, g.y};
      const int orders[] = {kx, 3};
      const double periods[] = {kPeriod, 0.0};
      spline::nd_spline nd;
      ASSERT_EQ(spline::nd_spline::build(axes, std::span<const double>(g.f), orders, kQuiet, nd,
                                         nullptr, periods),
                spline::build_status::ok);
      EXPECT_TRUE(std::equal(s2.coefficients().begin(), s2.coefficients().end(),
                             nd.coefficients().begin(), nd.coefficients().end()));
    }
  }
}
