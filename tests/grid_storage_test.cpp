// The spline's storage: the build that writes the coefficients over the node values gives the
// bits of the build into storage of its own, and the block-backed spline copies and moves as a
// value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/model.h>
#include <gridspline/spline/block.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

using namespace gridspline;

namespace {

using spline::block;
using spline::build_status;
using spline::tensor_spline;

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// Unevenly spaced abscissae.
std::vector<double> uneven(int n, double origin, double h) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    x[static_cast<std::size_t>(i)] = origin + h * (i + 0.3 * std::sin(1.7 * i));
  }
  return x;
}

std::vector<double> random_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> f(n);
  for (double& v : f) v = std::ldexp(unit(rng), static_cast<int>(rng() % 40) - 20);
  return f;
}

struct Built {
  tensor_spline s;
  build_status status = build_status::ok;
  std::vector<spline::message> messages;
};

Built separate(const std::vector<double>& x, const std::vector<double>& y,
               const std::vector<double>& f, int kx, int ky) {
  Built b;
  b.status = tensor_spline::build(x, y, f.data(), x.size(), kx, ky,
                                  [&b](const spline::message& m) { b.messages.push_back(m); },
                                  b.s);
  return b;
}

Built in_place(const std::vector<double>& x, const std::vector<double>& y,
               const std::vector<double>& f, int kx, int ky) {
  Built b;
  block values(f);
  b.status = tensor_spline::build(x, y, std::move(values), kx, ky,
                                  [&b](const spline::message& m) { b.messages.push_back(m); },
                                  b.s);
  EXPECT_TRUE(values.empty());
  return b;
}

void expect_same(const Built& a, const Built& b) {
  EXPECT_EQ(a.status, b.status);
  ASSERT_EQ(a.messages.size(), b.messages.size());
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    EXPECT_EQ(a.messages[i].code, b.messages[i].code);
    EXPECT_EQ(a.messages[i].records, b.messages[i].records);
  }
  EXPECT_EQ(a.s.kx(), b.s.kx());
  EXPECT_EQ(a.s.ky(), b.s.ky());
  EXPECT_TRUE(same_bits(a.s.x_knots(), b.s.x_knots()));
  EXPECT_TRUE(same_bits(a.s.y_knots(), b.s.y_knots()));
  EXPECT_TRUE(same_bits(a.s.coefficients(), b.s.coefficients()));
}

// Orders from the smallest to the largest the kernel runs code of its own for, on grids from
// the fewest nodes the orders allow to the programs' own (whose storage is a huge-page mapping).
TEST(SplineStorage, InPlaceBuildGivesTheBitsOfTheSeparateBuild) {
  struct Case {
    int nx, ny, kx, ky;
  };
  const Case cases[] = {{2, 2, 2, 2},   {3, 3, 3, 3},   {14, 11, 2, 2},  {14, 11, 3, 3},
                        {14, 11, 6, 4}, {6, 4, 6, 4},   {14, 11, 10, 10}, {10, 10, 10, 10},
                        {520, 440, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny) + " nodes, orders " +
                 std::to_string(c.kx) + " x " + std::to_string(c.ky));
    const std::vector<double> x = uneven(c.nx, -3.0, 0.7);
    const std::vector<double> y = uneven(c.ny, 40.0, 0.025);
    const std::vector<double> f =
        random_values(x.size() * y.size(), static_cast<std::uint64_t>(c.nx * 1000 + c.kx));
    const Built want = separate(x, y, f, c.kx, c.ky);
    ASSERT_EQ(want.status, build_status::ok);
    expect_same(in_place(x, y, f, c.kx, c.ky), want);
  }
}

// Warnings along x (the pass that reads the values, and its refinement) and along y (the pass
// that writes over them), through the raw core with coef == f.
TEST(SplineStorage, CoefficientsOverTheValuesAfterWarningsAlongEitherDirection) {
  const std::vector<double> u = {0, 1.5, 2.5, 3.5}, v = {0, 1};
  // u(1) = knot(1), a simple knot: a nearly singular band and a refinement that fails.
  const std::vector<double> tu = {0, 1, 2, 3, 3.5, 3.5}, tv = {0, 0, 1, 1};
  const std::vector<double> f = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const bool along_x : {true, false}) {
    SCOPED_TRACE(along_x ? "along x" : "along y");
    const std::vector<double>& x = along_x ? u : v;
    const std::vector<double>& y = along_x ? v : u;
    const int nx = static_cast<int>(x.size()), ny = static_cast<int>(y.size());
    const std::vector<double>& tx = along_x ? tu : tv;
    const std::vector<double>& ty = along_x ? tv : tu;
    std::vector<int> codes_apart, codes_over;
    std::vector<double> apart(f.size());
    EXPECT_EQ(spline::interpolate(nx, x.data(), ny, y.data(), f.data(), nx, 2, 2, tx.data(),
                                  ty.data(), apart.data(),
                                  [&](const spline::message& m) { codes_apart.push_back(m.code); }),
              build_status::warning);
    std::vector<double> over = f;
    EXPECT_EQ(spline::interpolate(nx, x.data(), ny, y.data(), over.data(), nx, 2, 2, tx.data(),
                                  ty.data(), over.data(),
                                  [&](const spline::message& m) { codes_over.push_back(m.code); }),
              build_status::warning);
    EXPECT_EQ(codes_apart, (std::vector<int>{1, 2}));
    EXPECT_EQ(codes_over, codes_apart);
    EXPECT_TRUE(same_bits(over, apart));
  }
}

// A refused build leaves `out` as it was and consumes the values; a size that does not fit is
// thrown for before they are touched.
TEST(SplineStorage, InPlaceBuildFailuresAndTheValuesFate) {
  const std::vector<double> x = uneven(5, 0.0, 1.0), y = uneven(4, 0.0, 1.0);
  const std::vector<double> f = random_values(20, 7);
  const Built before = separate(x, y, f, 3, 3);
  ASSERT_EQ(before.status, build_status::ok);

  Built kept = before;
  block values(f);
  const std::vector<double> descending = {4.0, 3.0, 2.0, 1.0, 0.0};
  EXPECT_EQ(tensor_spline::build(descending, y, std::move(values), 3, 3, nullptr, kept.s),
            build_status::error);
  EXPECT_TRUE(values.empty());
  expect_same(kept, before);

  block short_values(std::span<const double>(f).first(19));
  EXPECT_THROW(tensor_spline::build(x, y, std::move(short_values), 3, 3, nullptr, kept.s),
               std::invalid_argument);
  EXPECT_TRUE(same_bits(short_values.values(), std::span<const double>(f).first(19)));
  expect_same(kept, before);
}

// The model over the values' storage is the model over a copy of them, point for point.
TEST(SplineStorage, ModelBuiltOverItsValuesMatches) {
  const grid::geometry g{23, 17, 40.0, 6.0, grid::legacy_step};
  const std::vector<double> f = random_values(23 * 17, 11);
  grid::model apart, over;
  ASSERT_EQ(grid::model::build(g, f, 4, 3, nullptr, apart), build_status::ok);
  block values(f);
  ASSERT_EQ(grid::model::build(g, std::move(values), 4, 3, nullptr, over), build_status::ok);
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(same_bits(over.spline().coefficients(), apart.spline().coefficients()));
  EXPECT_EQ(over.window().evaluation_contains(40.2, 6.3), true);
  const double a = apart.value(40.2, 6.3), b = over.value(40.2, 6.3);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// Copies own their coefficients (a copy outlives its source), assignment over a spline of the
// same or another size takes them, moves hand the storage over; for a heap and a mapped block.
TEST(SplineStorage, BlockBackedSplineCopiesAndMoves) {
  for (const int n : {6, 512}) {  // 512 x 256 coefficients: a mapped block
    SCOPED_TRACE(n);
    const std::vector<double> x = uneven(n, 0.0, 1.0), y = uneven(n / 2, 10.0, 1.0);
    const std::vector<double> f = random_values(x.size() * y.size(), 3);
    const Built b = in_place(x, y, f, 3, 3);
    ASSERT_EQ(b.status, build_status::ok);
    const std::vector<double> want(b.s.coefficients().begin(), b.s.coefficients().end());
    const double px = x[1] + 0.25, py = y[1] + 0.5;
    const double value = b.s(px, py);

    auto copy = std::make_unique<tensor_spline>(b.s);
    EXPECT_NE(copy->coefficients().data(), b.s.coefficients().data());
    tensor_spline assigned = separate(x, y, random_values(f.size(), 5), 3, 3).s;  // same size
    assigned = *copy;
    tensor_spline resized = separate(uneven(4, 0.0, 1.0), uneven(3, 0.0, 1.0),
                                     random_values(12, 9), 2, 2).s;
    resized = *copy;
    copy.reset();
    for (const tensor_spline* s : {&assigned, &resized}) {
      EXPECT_TRUE(same_bits(s->coefficients(), want));
      EXPECT_EQ(s->nx(), b.s.nx());
      const double got = (*s)(px, py);
      EXPECT_EQ(std::memcmp(&got, &value, sizeof got), 0);
    }
    assigned = static_cast<const tensor_spline&>(assigned);  // self-assignment
    EXPECT_TRUE(same_bits(assigned.coefficients(), want));

    const double* storage = assigned.coefficients().data();
    tensor_spline moved(std::move(assigned));
    EXPECT_EQ(moved.coefficients().data(), storage);
    EXPECT_TRUE(assigned.empty());
    EXPECT_TRUE(assigned.coefficients().empty());
    EXPECT_EQ(assigned(px, py), 0.0);
    resized = std::move(moved);
    EXPECT_EQ(resized.coefficients().data(), storage);
    EXPECT_TRUE(same_bits(resized.coefficients(), want));
  }
}

}  // namespace
