// The kernel's entry points for many splines on one grid: the two passes of separable_solve
// against interpolate() bit for bit, and the evaluation with intervals found once against
// value().
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/separable_solve.h>
#include <gridspline/spline/isa.h>
#include <gridspline/spline/tensor_spline.h>
#include <gridspline/spline/thread_pool.h>

using namespace gridspline;

namespace {

// The instruction sets this processor runs, each with vectors of its own width.
std::vector<spline::isa> supported_sets() {
  std::vector<spline::isa> v;
  for (spline::isa i : {spline::isa::sse2, spline::isa::avx2, spline::isa::avx512})
    if (spline::supported(i)) v.push_back(i);
  return v;
}

std::vector<double> knots(const std::vector<double>& x, int k) {
  std::vector<double> t(x.size() + static_cast<std::size_t>(k));
  EXPECT_EQ(spline::not_a_knot(static_cast<int>(x.size()), x.data(), k, t.data(), {}),
            spline::build_status::ok);
  return t;
}

// Unevenly spaced abscissae.
std::vector<double> uneven(int n, double origin, double h) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i)] = origin + h * (i + 0.3 * std::sin(1.7 * i));
  return x;
}

struct Grid {
  std::vector<double> x, y, f;  // f with leading dimension ldf
  int ldf;
  int nx() const { return static_cast<int>(x.size()); }
  int ny() const { return static_cast<int>(y.size()); }
};

// Nodes 14 x 11 (every order up to 10 in each direction fits), values from `value`, stored with
// a padded leading dimension that must be ignored.
template <class F>
Grid make_grid(F value) {
  Grid g{uneven(14, -3.0, 0.7), uneven(11, 40.0, 0.025), {}, 17};
  g.f.assign(static_cast<std::size_t>(g.ldf) * g.y.size(), std::nan(""));
  for (int j = 0; j < g.ny(); ++j)
    for (int i = 0; i < g.nx(); ++i) g.f[static_cast<std::size_t>(i + j * g.ldf)] = value(i, j);
  return g;
}

struct Build {
  std::vector<double> coef;
  int messages = 0;
  spline::build_status status;
};

Build full_build(const Grid& g, int kx, int ky, const std::vector<double>& tx,
                 const std::vector<double>& ty) {
  Build b{std::vector<double>(g.x.size() * g.y.size()), 0, spline::build_status::ok};
  b.status = spline::interpolate(g.nx(), g.x.data(), g.ny(), g.y.data(), g.f.data(), g.ldf, kx,
                                 ky, tx.data(), ty.data(), b.coef.data(),
                                 [&b](const spline::message&) { ++b.messages; });
  return b;
}

// Every pair of orders 2..10: where both passes are accepted, the coefficients are those of
// interpolate() bit for bit and interpolate() said nothing; where it said something, one of the
// passes was refused. Returns the number of pairs built in two passes.
// With a pool the passes' lines are solved on its threads, in chunks of 8 lines: two chunks
// each way on these grids.
int compare_all_pairs(const Grid& g, spline::thread_pool* pool = nullptr) {
  const spline::separable_solve passes(g.nx(), g.x.data(), g.ny(), g.y.data());
  int shared = 0;
  for (int kx = 2; kx <= 10; ++kx) {
    const std::vector<double> tx = knots(g.x, kx);
    std::vector<double> pass(g.x.size() * g.y.size());
    const bool x_ok = passes.x_pass(g.f.data(), g.ldf, kx, tx.data(), pass.data(), pool);
    for (int ky = 2; ky <= 10; ++ky) {
      SCOPED_TRACE("orders " + std::to_string(kx) + " x " + std::to_string(ky));
      const std::vector<double> ty = knots(g.y, ky);
      const Build want = full_build(g, kx, ky, tx, ty);
      std::vector<double> coef(want.coef.size(), -1.0);
      const bool ok = x_ok && passes.y_pass(pass.data(), ky, ty.data(), coef.data(), pool);
      if (want.messages != 0) {
        EXPECT_FALSE(ok);
      }
      if (!ok) continue;
      ++shared;
      EXPECT_EQ(want.status, spline::build_status::ok);
      EXPECT_EQ(0, std::memcmp(coef.data(), want.coef.data(), coef.size() * sizeof(double)));
    }
  }
  return shared;
}

TEST(SeparableSolve, TwoPassesGiveTheCoefficientsOfOneBuild) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  struct Case {
    const char* name;
    std::function<double(int, int)> value;
  };
  const Case cases[] = {
      {"random", [&](int, int) { return unit(rng); }},
      {"constant", [](int, int) { return 4.25; }},
      {"signed zeros", [](int i, int j) { return (i + 2 * j) % 3 == 0 ? -0.0 : 0.0; }},
      {"zeros with one spike", [](int i, int j) { return i == 5 && j == 4 ? -1.0 : 0.0; }},
      {"wide exponents",
       [&](int, int) { return std::ldexp(unit(rng), exponent(rng)); }},
      {"smooth", [](int i, int j) { return std::sin(0.4 * i) * std::cos(0.3 * j) + 0.01 * i; }},
  };
  spline::thread_pool pool(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Grid g = make_grid(c.value);
    EXPECT_EQ(compare_all_pairs(g), 81);
    EXPECT_EQ(compare_all_pairs(g, &pool), 81);
  }
}

// Values near the largest double overflow in the solves of most orders: interpolate() warns
// that the refinement failed, and those passes are refused, while the orders that stay finite
// still share theirs.
TEST(SeparableSolve, PassesTheKernelReportsOnAreRefused) {
  const Grid g = make_grid([](int i, int j) {
    return j == 0 ? (i % 2 ? 1.7e308 : -1.7e308) : 0.0;
  });
  const int shared = compare_all_pairs(g);
  EXPECT_GT(shared, 0);
  EXPECT_LT(shared, 81);
  spline::thread_pool pool(3);
  EXPECT_EQ(compare_all_pairs(g, &pool), shared);
}

// Abscissae one rounding apart leave no room for the order-1 knots between them, and abscissae
// that do not increase are the kernel's fatal condition: every pass is refused.
TEST(SeparableSolve, NoPassWhereTheUnitKnotsCannotBePlaced) {
  for (const bool increasing : {true, false}) {
    SCOPED_TRACE(increasing ? "adjacent doubles" : "repeated abscissa");
    Grid g = make_grid([](int i, int j) { return 0.5 * i - j; });
    g.x[4] = increasing ? std::nextafter(g.x[3], 1e9) : g.x[3];
    const spline::separable_solve passes(g.nx(), g.x.data(), g.ny(), g.y.data());
    std::vector<double> tx(g.x.size() + 2, 0.0);
    spline::not_a_knot(g.nx(), g.x.data(), 2, tx.data(), {});
    std::vector<double> pass(g.x.size() * g.y.size());
    EXPECT_FALSE(passes.x_pass(g.f.data(), g.ldf, 2, tx.data(), pass.data()));
    EXPECT_FALSE(passes.y_pass(pass.data(), 2, knots(g.y, 2).data(), pass.data()));
  }
}

// The interval found once per knot sequence and the value at it give value()'s bits, through
// the fixed orders, the stack orders beyond them and the last knot of each range.
TEST(KnotInterval, ValueAtTheIntervalsIsTheValue) {
  std::mt19937_64 rng(7);
  const Grid g = make_grid([](int i, int j) { return std::cos(0.5 * i + 0.2 * j * j); });
  Grid wide{uneven(40, 0.0, 1.0), uneven(14, 0.0, 1.0), {}, 40};
  wide.f.resize(40 * 14);
  for (std::size_t k = 0; k < wide.f.size(); ++k)
    wide.f[k] = std::sin(0.37 * static_cast<double>(k));
  struct Orders {
    const Grid* grid;
    int kx, ky;
  };
  for (const Orders o : {Orders{&g, 2, 2}, Orders{&g, 10, 7}, Orders{&wide, 13, 3}}) {
    SCOPED_TRACE(std::to_string(o.kx) + " x " + std::to_string(o.ky));
    spline::tensor_spline s;
    ASSERT_EQ(spline::tensor_spline::build(o.grid->x, o.grid->y, o.grid->f.data(),
                                           static_cast<std::size_t>(o.grid->ldf), o.kx, o.ky, {},
                                           s),
              spline::build_status::ok);
    const double* tx = s.x_knots().data();
    const double* ty = s.y_knots().data();
    std::uniform_real_distribution<double> px(tx[o.kx - 1], tx[s.nx()]);
    std::uniform_real_distribution<double> py(ty[o.ky - 1], ty[s.ny()]);
    spline::interval_hint once;
    spline::interval_hint hint;
    for (int n = 0; n < 400; ++n) {
      const double x = n == 0 ? tx[s.nx()] : px(rng);
      const double y = n == 0 ? ty[s.ny()] : py(rng);
      const int lx = spline::knot_interval(tx, o.kx, s.nx(), x, once.x);
      const int ly = spline::knot_interval(ty, o.ky, s.ny(), y, once.y);
      ASSERT_GE(lx, o.kx);
      ASSERT_LE(lx, s.nx());
      const double got =
          spline::value_at(x, y, lx, ly, o.kx, o.ky, tx, ty, s.nx(), s.coefficients().data());
      const double want = s(x, y, hint);
      ASSERT_EQ(0, std::memcmp(&got, &want, sizeof got)) << x << ", " << y;
    }
  }
}

// Many points at once, with each instruction set this processor has: value_at()'s bits for every
// pair of orders up to the fixed bound and one beyond it, the points marked outside left as
// they are, and counts that leave the last vector part full.
TEST(KnotInterval, ValuesAtManyPointsAtEachWidth) {
  std::mt19937_64 rng(11);
  Grid g{uneven(24, 0.0, 1.0), uneven(21, 0.0, 1.0), {}, 24};
  g.f.resize(24 * 21);
  for (std::size_t k = 0; k < g.f.size(); ++k) g.f[k] = std::sin(0.37 * static_cast<double>(k));
  for (int kx = 2; kx <= 12; ++kx) {
    for (int ky = 2; ky <= 11; ++ky) {
      if ((kx > 10 || ky > 10) && kx + ky != 23) continue;  // one pair beyond the fixed bound
      SCOPED_TRACE(std::to_string(kx) + " x " + std::to_string(ky));
      spline::tensor_spline s;
      ASSERT_NE(spline::tensor_spline::build(g.x, g.y, g.f.data(), 24, kx, ky, {}, s),
                spline::build_status::error);
      const double* tx = s.x_knots().data();
      const double* ty = s.y_knots().data();
      std::uniform_real_distribution<double> px(tx[kx - 1], tx[s.nx()]);
      std::uniform_real_distribution<double> py(ty[ky - 1], ty[s.ny()]);
      const std::size_t n = 37 + static_cast<std::size_t>(kx + ky) % 5;
      std::vector<double> x(n), y(n), want(n);
      std::vector<int> lx(n), ly(n);
      spline::interval_hint hint;
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = px(rng);
        y[i] = py(rng);
        lx[i] = spline::knot_interval(tx, kx, s.nx(), x[i], hint.x);
        ly[i] = spline::knot_interval(ty, ky, s.ny(), y[i], hint.y);
        want[i] = s(x[i], y[i]);
        if (i % 7 == 3) (i % 2 ? lx : ly)[i] = 0;  // outside: not evaluated
        if (lx[i] == 0 || ly[i] == 0) want[i] = -7.0;
      }
      for (spline::isa set : supported_sets()) {
        SCOPED_TRACE(spline::isa_name(set));
        std::vector<double> got(n, -7.0);
        spline::values_at(n, x.data(), y.data(), lx.data(), ly.data(), kx, ky, tx, ty, s.nx(),
                          s.coefficients().data(), got.data(), set);
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), n * sizeof(double)));
      }
    }
  }
}

// Coefficients that mix a NaN with a payload, infinities of both signs (whose sums give the
// processor's own NaN) and numbers: every NaN a lane produces has the sign and payload of
// value_at()'s.
TEST(KnotInterval, ValuesAtGiveValueAtsNaNs) {
  const std::vector<double> x = uneven(12, 0.0, 1.0);
  const std::vector<double> y = uneven(9, 0.0, 1.0);
  const double payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  std::vector<double> coef(12 * 9);
  for (std::size_t k = 0; k < coef.size(); ++k) {
    const double inf = std::numeric_limits<double>::infinity();
    coef[k] = k % 5 == 0 ? payload : k % 7 == 0 ? inf : k % 11 == 0 ? -inf : 0.1 * static_cast<double>(k);
  }
  const spline::tensor_spline s =
      spline::tensor_spline::from_parts(4, 3, knots(x, 4), knots(y, 3), coef);
  const double* tx = s.x_knots().data();
  const double* ty = s.y_knots().data();
  std::vector<double> px, py, want;
  std::vector<int> lx, ly;
  spline::interval_hint hint;
  for (int i = 0; i < 60; ++i) {
    px.push_back(tx[3] + (tx[12] - tx[3]) * ((i * 37) % 60) / 60.0);
    py.push_back(ty[2] + (ty[9] - ty[2]) * ((i * 23) % 60) / 60.0);
    lx.push_back(spline::knot_interval(tx, 4, 12, px.back(), hint.x));
    ly.push_back(spline::knot_interval(ty, 3, 9, py.back(), hint.y));
    want.push_back(spline::value_at(px.back(), py.back(), lx.back(), ly.back(), 4, 3, tx, ty, 12,
                                    s.coefficients().data()));
  }
  for (spline::isa set : supported_sets()) {
    SCOPED_TRACE(spline::isa_name(set));
    std::vector<double> got(want.size());
    spline::values_at(got.size(), px.data(), py.data(), lx.data(), ly.data(), 4, 3, tx, ty, 12,
                      s.coefficients().data(), got.data(), set);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(double)));
  }
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](double v) { return std::isnan(v); }));
}

}  // namespace
