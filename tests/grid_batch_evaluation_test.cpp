// Batch evaluation: spline::values and grid::model::values give, point for point, the bits of
// the single-point calls, for every order pair, every instruction set this CPU runs, any lane
// alignment, and the points the vector kernel hands back (outside, NaN, knots, range ends).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/model.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/isa.h>
#include <gridspline/spline/tensor_spline.h>

using namespace gridspline;

namespace {

using spline::isa;
using spline::tensor_spline;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::vector<isa> supported_isas() {
  std::vector<isa> v;
  for (isa i : {isa::sse2, isa::avx2, isa::avx512})
    if (spline::supported(i)) v.push_back(i);
  return v;
}

// Abscissae evenly spaced (the estimate is right or off by one) or uneven (it often misses).
std::vector<double> abscissae(int n, double origin, double h, bool even) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i)] = origin + h * (even ? i : i + 0.3 * std::sin(1.7 * i));
  return x;
}

tensor_spline make_spline(int nx, int ny, int kx, int ky, bool even) {
  const auto x = abscissae(nx, 6.0, 0.025, even);
  const auto y = abscissae(ny, 37.0, 0.025, even);
  std::mt19937 gen(static_cast<unsigned>(kx * 16 + ky));
  std::uniform_real_distribution<double> noise(-0.5, 0.5);
  std::vector<double> f(x.size() * y.size());
  for (std::size_t j = 0; j < y.size(); ++j)
    for (std::size_t i = 0; i < x.size(); ++i)
      f[i + j * x.size()] = std::sin(7 * x[i]) * std::cos(5 * y[j]) * 40.0 + noise(gen);
  if (kx == 1 || ky == 1) {
    // Order 1 (piecewise constant) has no interpolating build: the knots are the abscissae and
    // one beyond the last, the values the coefficients.
    auto knots = [](const std::vector<double>& a, int k) {
      std::vector<double> t(a.size() + static_cast<std::size_t>(k));
      if (k == 1) {
        std::copy(a.begin(), a.end(), t.begin());
        t.back() = a.back() + (a.back() - a[a.size() - 2]);
      } else {
        EXPECT_EQ(spline::not_a_knot(static_cast<int>(a.size()), a.data(), k, t.data(), nullptr),
                  spline::build_status::ok);
      }
      return t;
    };
    return tensor_spline::from_parts(kx, ky, knots(x, kx), knots(y, ky), f);
  }
  tensor_spline s;
  EXPECT_NE(tensor_spline::build(x, y, f.data(), x.size(), kx, ky, nullptr, s),
            spline::build_status::error);
  return s;
}

// Coordinates along one knot array: random inside, every knot in the range and its two
// neighbouring doubles, both ends, just beyond them, and the values the kernel must refuse.
std::vector<double> coordinates(std::span<const double> t, int k, int n, std::mt19937& gen,
                                int random) {
  const double lo = t[static_cast<std::size_t>(k - 1)];
  const double hi = t[static_cast<std::size_t>(n)];
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> c;
  for (int i = 0; i < random; ++i) c.push_back(u(gen));
  for (std::size_t i = static_cast<std::size_t>(k - 1); i <= static_cast<std::size_t>(n); ++i) {
    c.push_back(t[i]);
    c.push_back(std::nextafter(t[i], -kInf));
    c.push_back(std::nextafter(t[i], kInf));
  }
  for (double v : {lo, hi, lo - 1e-3, hi + 1e-3, kNaN, -kNaN, kInf, -kInf, -0.0, 0.0})
    c.push_back(v);
  return c;
}

struct points {
  std::vector<double> x, y;
};

// Pairs drawn from the two coordinate sets in a shuffled order, so that the special values
// meet ordinary ones in every lane position.
points make_points(const tensor_spline& s, int random, unsigned seed) {
  std::mt19937 gen(seed);
  const auto cx = coordinates(s.x_knots(), s.kx(), s.nx(), gen, random);
  const auto cy = coordinates(s.y_knots(), s.ky(), s.ny(), gen, random);
  points p;
  const std::size_t count = 2 * std::max(cx.size(), cy.size());
  std::uniform_int_distribution<std::size_t> ix(0, cx.size() - 1), iy(0, cy.size() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    // Half the points keep x and y from the same draw position, half mix them.
    p.x.push_back(cx[i < cx.size() ? i : ix(gen)]);
    p.y.push_back(cy[i < cy.size() ? i : iy(gen)]);
  }
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(count / 2), order.end(), gen);
  points q;
  for (std::size_t i : order) {
    q.x.push_back(p.x[i]);
    q.y.push_back(p.y[i]);
  }
  return q;
}

// Every supported kernel, over the whole set and over subspans starting at each lane offset
// (so the tail and the lane of every point change), against the single-point call; and the
// same kernel with the intervals given (values_at), as the order search gives them: 0 for a
// point outside the range, which keeps what out holds, else knot_interval's.
void expect_same_as_single(const tensor_spline& s, const points& p, const std::string& what) {
  const std::size_t count = p.x.size();
  std::vector<std::uint64_t> want(count);
  for (std::size_t i = 0; i < count; ++i) want[i] = bits(s(p.x[i], p.y[i]));
  const double* tx = s.x_knots().data();
  const double* ty = s.y_knots().data();
  std::vector<int> lx(count), ly(count);
  std::vector<std::uint64_t> want_at(count);
  constexpr double kKept = 12345.0;
  for (std::size_t i = 0; i < count; ++i) {
    int hint = 0;
    const bool inside = s.check(p.x[i], p.y[i]) == spline::range::inside;
    lx[i] = inside ? spline::knot_interval(tx, s.kx(), s.nx(), p.x[i], hint) : 0;
    hint = 0;
    ly[i] = inside ? spline::knot_interval(ty, s.ky(), s.ny(), p.y[i], hint) : 0;
    want_at[i] = bits(inside ? spline::value_at(p.x[i], p.y[i], lx[i], ly[i], s.kx(), s.ky(), tx,
                                                ty, s.nx(), s.coefficients().data())
                             : kKept);
  }
  for (isa i : supported_isas()) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const std::size_t n = count - offset;
      std::vector<double> out(n, kKept);
      spline::values(s, std::span(p.x).subspan(offset), std::span(p.y).subspan(offset), out, i);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(bits(out[j]), want[offset + j])
            << what << " isa " << spline::isa_name(i) << " offset " << offset << " point ("
            << p.x[offset + j] << ", " << p.y[offset + j] << ")";
      }
      std::fill(out.begin(), out.end(), kKept);
      spline::values_at(n, p.x.data() + offset, p.y.data() + offset, lx.data() + offset,
                        ly.data() + offset, s.kx(), s.ky(), tx, ty, s.nx(),
                        s.coefficients().data(), out.data(), i);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(bits(out[j]), want_at[offset + j])
            << what << " values_at isa " << spline::isa_name(i) << " offset " << offset
            << " point (" << p.x[offset + j] << ", " << p.y[offset + j] << ")";
      }
    }
  }
}

TEST(SplineBatch, EveryOrderPairGivesTheSinglePointBits) {
  for (bool even : {true, false}) {
    for (int kx = 1; kx <= 10; ++kx) {
      for (int ky = 1; ky <= 10; ++ky) {
        const tensor_spline s = make_spline(23, 19, kx, ky, even);
        const std::string what = "orders " + std::to_string(kx) + " x " + std::to_string(ky) +
                                 (even ? " even" : " uneven");
        expect_same_as_single(s, make_points(s, 64, 7), what);
      }
    }
  }
}

TEST(SplineBatch, TheVectorOrdersOnALargeGridGiveTheSinglePointBits) {
  for (bool even : {true, false}) {
    const tensor_spline s = make_spline(520, 440, 3, 3, even);
    expect_same_as_single(s, make_points(s, 20000, 11), even ? "3 x 3 even" : "3 x 3 uneven");
  }
}

// Coefficients with infinities and NaNs of both signs, so that NaNs meet in the recurrence:
// which one a sum or product keeps depends on the operand order, which the lanes share.
TEST(SplineBatch, NonFiniteCoefficientsPropagateAsInTheSinglePointCall) {
  const tensor_spline built = make_spline(40, 30, 3, 3, true);
  std::vector<double> coef(built.coefficients().begin(), built.coefficients().end());
  std::mt19937 gen(4);
  std::uniform_int_distribution<int> pick(0, 9);
  for (double& c : coef) {
    switch (pick(gen)) {
      case 0: c = kNaN; break;
      case 1: c = -kNaN; break;
      case 2: c = kInf; break;
      case 3: c = -kInf; break;
      case 4: c = 1e308; break;
      default: break;
    }
  }
  const tensor_spline s = tensor_spline::from_parts(
      3, 3, {built.x_knots().begin(), built.x_knots().end()},
      {built.y_knots().begin(), built.y_knots().end()}, coef);
  expect_same_as_single(s, make_points(s, 4000, 12), "non-finite coefficients");
}

// Knots a stored spline may carry without having been built: out of order, repeated, and
// equal at the range ends, where intervals are empty and the estimate meets several that
// hold a point. The single-point call with a fresh hint is the reference.
// Orders whose estimate often misses too, so that the kernel's bisection meets such knots.
TEST(SplineBatch, KnotsOutOfOrderOrRepeatedGiveTheSinglePointBits) {
  const int orders[][2] = {{3, 3}, {1, 2}, {4, 4}, {6, 1}, {10, 7}};
  for (const auto& k : orders) {
    const tensor_spline built = make_spline(30, 25, k[0], k[1], true);
    std::vector<double> tx(built.x_knots().begin(), built.x_knots().end());
    std::vector<double> ty(built.y_knots().begin(), built.y_knots().end());
    std::swap(tx[10], tx[14]);
    tx[20] = tx[21] = tx[22];
    ty[5] = ty[3];
    std::swap(ty[12], ty[13]);
    const tensor_spline s = tensor_spline::from_parts(
        k[0], k[1], tx, ty, {built.coefficients().begin(), built.coefficients().end()});
    expect_same_as_single(s, make_points(s, 4000, 13),
                          "knots out of order, orders " + std::to_string(k[0]) + " x " +
                              std::to_string(k[1]));
  }
}

TEST(SplineBatch, AnEmptySplineAndMismatchedLengths) {
  const tensor_spline empty;
  const std::vector<double> x = {1.0, 2.0, kNaN}, y = {3.0, 4.0, 5.0};
  std::vector<double> out(3, 7.0);
  spline::values(empty, x, y, out);
  for (double v : out) EXPECT_EQ(bits(v), bits(0.0));
  const tensor_spline s = make_spline(10, 10, 3, 3, true);
  std::vector<double> short_out(2);
  EXPECT_THROW(spline::values(s, x, y, short_out), std::invalid_argument);
  EXPECT_THROW(spline::values(s, x, std::span(y).first(2), out), std::invalid_argument);
  spline::values(s, std::span<const double>(), std::span<const double>(), std::span<double>());
}

TEST(SplineBatch, TheEnvironmentCapsTheDefaultKernel) {
  const char* saved = std::getenv("GRIDSPLINE_ISA");
  const std::string keep = saved ? saved : "";
  ::unsetenv("GRIDSPLINE_ISA");
  const isa widest = spline::default_isa();
  EXPECT_TRUE(spline::supported(widest));
  ::setenv("GRIDSPLINE_ISA", "sse2", 1);
  EXPECT_EQ(spline::default_isa(), isa::sse2);
  ::setenv("GRIDSPLINE_ISA", "avx2", 1);
  EXPECT_EQ(spline::default_isa(), widest == isa::avx512 ? isa::avx2 : widest);
  ::setenv("GRIDSPLINE_ISA", "avx512", 1);
  EXPECT_EQ(spline::default_isa(), widest);
  ::setenv("GRIDSPLINE_ISA", "no such set", 1);
  EXPECT_EQ(spline::default_isa(), widest);
  if (saved) {
    ::setenv("GRIDSPLINE_ISA", keep.c_str(), 1);
  } else {
    ::unsetenv("GRIDSPLINE_ISA");
  }
}

// The model: the window (NaN outside, the bounds inside), the strip beyond the last x knot,
// NaN coordinates, on the legacy geometry and on a small one, default orders and others.
TEST(ModelBatch, ValuesGiveTheSinglePointBits) {
  struct grid_case {
    grid::geometry g;
    int kx, ky;
  };
  const grid_case cases[] = {
      {grid::geometry::legacy(), 3, 3},
      {{41, 33, -10.5, 120.3, 0.1}, 3, 3},
      {{41, 33, -10.5, 120.3, 0.1}, 4, 2},
      {{41, 33, -10.5, 120.3, 0.1}, 10, 10},
  };
  for (const grid_case& c : cases) {
    const grid::geometry& g = c.g;
    std::vector<double> values(static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny));
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i)
        values[static_cast<std::size_t>(j * g.nx + i)] = std::sin(0.3 * i) * std::cos(0.2 * j);
    grid::model m;
    ASSERT_NE(grid::model::build(g, values, c.kx, c.ky, nullptr, m), spline::build_status::error);
    const auto w = g.window();
    const double last_knot = m.spline().x_knots()[static_cast<std::size_t>(m.spline().nx())];
    ASSERT_LT(last_knot, static_cast<double>(w.lon_hi)) << "the case must have a strip";
    std::mt19937 gen(21);
    std::uniform_real_distribution<double> ulat(w.lat_lo - 0.2, w.lat_hi + 0.2);
    std::uniform_real_distribution<double> ulon(w.lon_lo - 0.2, w.lon_hi + 0.2);
    std::uniform_real_distribution<double> strip(last_knot, w.lon_hi);
    std::vector<double> lat, lon;
    auto add = [&](double a, double b) {
      lat.push_back(a);
      lon.push_back(b);
    };
    for (int n = 0; n < 6000; ++n) add(ulat(gen), ulon(gen));
    for (int n = 0; n < 200; ++n) add(ulat(gen), strip(gen));
    for (double a : {double(w.lat_lo), double(w.lat_hi), kNaN, ulat(gen)})
      for (double b : {double(w.lon_lo), double(w.lon_hi), last_knot, kNaN, -kInf, ulon(gen)})
        add(a, b);
    for (int j = 0; j < g.ny; j += 7) add(g.node_lat(j), g.node_lon(j % g.nx));
    std::vector<std::uint64_t> want(lat.size());
    for (std::size_t i = 0; i < lat.size(); ++i) want[i] = bits(m.value(lat[i], lon[i]));
    for (isa i : supported_isas()) {
      std::vector<double> out(lat.size());
      m.values(lat, lon, out, i);
      for (std::size_t j = 0; j < lat.size(); ++j) {
        ASSERT_EQ(bits(out[j]), want[j])
            << "isa " << spline::isa_name(i) << " orders " << c.kx << " x " << c.ky << " at ("
            << lat[j] << ", " << lon[j] << ")";
      }
    }
    // A model made from the spline's parts answers the same.
    const grid::model restored = grid::model::from_spline(g, m.spline());
    std::vector<double> out(lat.size());
    restored.values(lat, lon, out);
    for (std::size_t j = 0; j < lat.size(); ++j) ASSERT_EQ(bits(out[j]), want[j]);
  }
}

TEST(ModelBatch, AModelWithoutASplineAndMismatchedParts) {
  const grid::model none;
  const std::vector<double> lat = {40.0, 41.0}, lon = {10.0, 11.0};
  std::vector<double> out(2, 0.0);
  none.values(lat, lon, out);
  for (double v : out) EXPECT_TRUE(std::isnan(v));
  std::vector<double> short_out(1);
  EXPECT_THROW(none.values(lat, lon, short_out), std::invalid_argument);
  const grid::geometry g{12, 10, 0.0, 0.0, 1.0};
  grid::model m;
  ASSERT_NE(grid::model::build(g, std::vector<double>(120, 1.0), 3, 3, nullptr, m),
            spline::build_status::error);
  EXPECT_THROW(grid::model::from_spline({11, 10, 0.0, 0.0, 1.0}, m.spline()),
               std::invalid_argument);
  EXPECT_THROW(grid::model::from_spline(g, tensor_spline()), std::invalid_argument);
}

}  // namespace
