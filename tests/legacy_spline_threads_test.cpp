// Two splines of different grids and orders, built and evaluated from several threads at once,
// give the bits of single-threaded builds: the kernel keeps no state between or across calls.
// Under the sanitizer build this also runs with AddressSanitizer watching every access.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <latch>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <gridspline/legacy/spline.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

using namespace gridspline;

namespace {

using spline::build_status;
using spline::tensor_spline;

struct Grid {
  int kx, ky;
  std::vector<double> x, y, f;  // f(i, j) = f[i + j * x.size()]
};

Grid make_grid(int nx, int ny, int kx, int ky, double h, unsigned seed) {
  Grid g{kx, ky, {}, {}, {}};
  for (int i = 0; i < nx; ++i) g.x.push_back(-1.0 + h * (i + 0.25 * std::sin(1.3 * i)));
  for (int j = 0; j < ny; ++j) g.y.push_back(4.0 + 0.8 * h * j);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(-20.0, 80.0);
  g.f.resize(g.x.size() * g.y.size());
  for (double& v : g.f) v = value(gen);
  return g;
}

tensor_spline build(const Grid& g) {
  tensor_spline s;
  const build_status status =
      tensor_spline::build(g.x, g.y, g.f.data(), g.x.size(), g.kx, g.ky, nullptr, s);
  EXPECT_EQ(status, build_status::ok);
  return s;
}

// The same spline through the upper-case routines into the caller's arrays.
struct Arrays {
  std::vector<double> tx, ty, coef;
};

Arrays build_upper_case(const Grid& g) {
  const int nx = static_cast<int>(g.x.size()), ny = static_cast<int>(g.y.size());
  Arrays a{std::vector<double>(g.x.size() + g.kx), std::vector<double>(g.y.size() + g.ky),
           std::vector<double>(g.f.size())};
  legacy::DBSNAK(nx, g.x.data(), g.kx, a.tx.data());
  legacy::DBSNAK(ny, g.y.data(), g.ky, a.ty.data());
  legacy::DBS2IN(nx, g.x.data(), ny, g.y.data(), g.f.data(), nx, g.kx, g.ky, a.tx.data(),
                 a.ty.data(), a.coef.data());
  return a;
}

std::vector<std::pair<double, double>> points(const Grid& g, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> ux(g.x.front(), g.x.back());
  std::uniform_real_distribution<double> uy(g.y.front(), g.y.back());
  std::vector<std::pair<double, double>> p;
  for (int n = 0; n < 1500; ++n) p.emplace_back(ux(gen), uy(gen));
  return p;
}

bool same(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size() * sizeof(double)) == 0;
}

TEST(SplineThreads, ConcurrentBuildsAndEvaluationsGiveTheSingleThreadedBits) {
  const Grid grids[2] = {make_grid(130, 95, 3, 3, 0.05, 1), make_grid(71, 150, 6, 4, 0.11, 2)};
  const std::vector<std::pair<double, double>> pts[2] = {points(grids[0], 3),
                                                         points(grids[1], 4)};

  // Single-threaded references.
  const tensor_spline reference[2] = {build(grids[0]), build(grids[1])};
  std::vector<double> expected[2];
  for (int s = 0; s < 2; ++s) {
    for (const auto& [x, y] : pts[s]) expected[s].push_back(reference[s](x, y));
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::latch start(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int& bad = mismatches[static_cast<std::size_t>(t)];
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread builds both splines its own way (the value type or the upper-case
        // routines, alternating) and checks every part against the reference.
        const bool upper = (t + round) % 2 == 1;
        tensor_spline own[2];
        for (int s = 0; s < 2; ++s) {
          if (upper) {
            const Arrays a = build_upper_case(grids[s]);
            own[s] = tensor_spline::from_parts(grids[s].kx, grids[s].ky, a.tx, a.ty, a.coef);
          } else {
            own[s] = build(grids[s]);
          }
          bad += !same(reference[s].coefficients(), own[s].coefficients());
          bad += !same(reference[s].x_knots(), own[s].x_knots());
          bad += !same(reference[s].y_knots(), own[s].y_knots());
        }
        // Evaluations interleaved between the two splines, with a hint per spline, on the
        // thread's own copies, on the shared references and through DBS2VL.
        spline::interval_hint hints[2];
        for (std::size_t n = 0; n < pts[0].size(); ++n) {
          for (int s = 0; s < 2; ++s) {
            const auto& [x, y] = pts[s][(n + static_cast<std::size_t>(t) * 97) % pts[s].size()];
            const double want =
                expected[s][(n + static_cast<std::size_t>(t) * 97) % pts[s].size()];
            const double mine = own[s](x, y, hints[s]);
            const double shared = reference[s](x, y);
            const tensor_spline& r = reference[s];
            const double upper_value =
                legacy::DBS2VL(x, y, r.kx(), r.ky(), r.x_knots().data(), r.y_knots().data(),
                               r.nx(), r.ny(), r.coefficients().data());
            bad += std::memcmp(&mine, &want, sizeof want) != 0;
            bad += std::memcmp(&shared, &want, sizeof want) != 0;
            bad += std::memcmp(&upper_value, &want, sizeof want) != 0;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << t;
}

// Each thread's messages reach its own sink, complete and in order, while others build.
TEST(SplineThreads, MessagesReachTheCallersSinkOnly) {
  // x(1) = XKNOT(1), a simple knot: both warnings of the x direction.
  static const double x[] = {0, 1.5, 2.5, 3.5}, y[] = {0, 1};
  static const double tx[] = {0, 1, 2, 3, 3.5, 3.5}, ty[] = {0, 0, 1, 1};
  static const double f[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  constexpr int kThreads = 6;
  std::latch start(kThreads);
  std::vector<std::vector<spline::message>> got(kThreads);
  std::vector<int> not_warning(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = got[static_cast<std::size_t>(t)];
      const spline::message_sink sink = [&mine](const spline::message& m) { mine.push_back(m); };
      start.arrive_and_wait();
      double coef[8];
      for (int round = 0; round < 20; ++round) {
        const build_status s = spline::interpolate(4, x, 2, y, f, 4, 2, 2, tx, ty, coef, sink);
        not_warning[static_cast<std::size_t>(t)] += s != build_status::warning;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const auto& mine = got[static_cast<std::size_t>(t)];
    EXPECT_EQ(not_warning[static_cast<std::size_t>(t)], 0) << t;
    ASSERT_EQ(mine.size(), 40u) << t;
    for (std::size_t n = 0; n < mine.size(); ++n) {
      EXPECT_EQ(mine[n].kind, 3);
      EXPECT_EQ(mine[n].code, n % 2 == 0 ? 1 : 2);
      EXPECT_EQ(mine[n].records, mine[n % 2].records);
    }
  }
}

}  // namespace
