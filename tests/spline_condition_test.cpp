// Whether a collocation band is well conditioned (the decision behind warning 1): the factor
// step settles most bands with a cheap bound on the inverse and asks LAPACK's estimate only
// when the bound is too loose; it must answer as the estimate alone would, for every order, on
// short and long axes, on even, graded, random and nearly coincident nodes, with and without
// row swaps. Then the same decision seen through the public build.
#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gridspline/spline/detail/collocation.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

using namespace gridspline;

namespace {

using spline::detail::Band;
using spline::detail::Direction;

constexpr double kNearlySingular = 0x1p-52;  // an estimate at or below this: warning 1
constexpr int kUntouched = -7777;            // what iwork holds until dgbcon writes it
constexpr int kWarning = 3;                  // spline::message::kind of a warning

// The work arrays of one band, each sized exactly, so that a sanitized build catches a step
// that reaches past its share.
struct Storage {
  std::vector<double> ab, rows, scratch;
  std::vector<int> ipiv, iwork;
  Band band;

  Storage(int n, int k) {
    const auto un = static_cast<std::size_t>(n);
    ab.assign(static_cast<std::size_t>(3 * k - 2) * un, 0.0);
    rows.assign(static_cast<std::size_t>(2 * k - 1) * un, 0.0);
    scratch.assign(3 * un, 0.0);
    ipiv.assign(un, 0);
    iwork.assign(un, kUntouched);
    band.n = n;
    band.k = k;
    band.ldab = 3 * k - 2;
    band.ab = ab.data();
    band.rows = rows.data();
    band.scratch = scratch.data();
    band.ipiv = ipiv.data();
    band.iwork = iwork.data();
  }
  bool iwork_written() const {
    return std::any_of(iwork.begin(), iwork.end(), [](int v) { return v != kUntouched; });
  }
};

// What the two decisions said about one band, and what the band was like.
struct Verdict {
  bool sound = false;          // factor()
  bool by_estimate = false;    // factor_by_estimate()
  bool consulted = false;      // factor() ran dgbcon (it wrote iwork)
  bool swapped = false;        // dgbtrf swapped rows
  double rcond = 0.0;          // dgbcon's estimate on the factors
};

// Builds the band of order k at the nodes x on their not-a-knot knots twice, as the library
// builds it, and decides each copy one way. Both copies must be left with the same factors:
// the solves use them afterwards.
Verdict decide(const std::vector<double>& x, int k) {
  Verdict v;
  const int n = static_cast<int>(x.size());
  std::vector<double> t(x.size() + static_cast<std::size_t>(k));
  EXPECT_EQ(spline::not_a_knot(n, x.data(), k, t.data(), {}), spline::build_status::ok);
  const Direction d{"X", "KXORD", n, x.data(), t.data(), k};
  Storage cheap(n, k), careful(n, k);
  const double anorm = spline::detail::collocation(d, cheap.band);
  EXPECT_EQ(spline::detail::collocation(d, careful.band), anorm);
  v.sound = spline::detail::factor(cheap.band, anorm);
  v.by_estimate = spline::detail::factor_by_estimate(careful.band, anorm);
  v.consulted = cheap.iwork_written();
  EXPECT_EQ(cheap.ab, careful.ab);
  EXPECT_EQ(cheap.ipiv, careful.ipiv);
  for (int j = 0; j < n; ++j) v.swapped = v.swapped || careful.ipiv[static_cast<std::size_t>(j)] != j + 1;
  bool zero_pivot = false;
  for (int j = 0; j < n; ++j)
    zero_pivot = zero_pivot ||
                 careful.ab[static_cast<std::size_t>(2 * k - 2) +
                            static_cast<std::size_t>(j) * static_cast<std::size_t>(3 * k - 2)] == 0.0;
  if (!zero_pivot) {
    LAPACKE_dgbcon_work(LAPACK_COL_MAJOR, '1', n, k - 1, k - 1, careful.ab.data(), 3 * k - 2,
                        careful.ipiv.data(), anorm, &v.rcond, careful.scratch.data(),
                        careful.iwork.data());
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Every order, short and long axes, node sets from the tame to the nearly singular.

enum class Nodes { even, graded, geometric, random, pair };

struct NodeSet {
  Nodes kind;
  double parameter;  // graded: the power; geometric: the growth of the spacing a step;
                     // pair: the gap of one pair against the unit spacing of the others
  const char* name;
};

std::vector<double> make_nodes(const NodeSet& s, int n, std::mt19937& gen) {
  std::vector<double> x(static_cast<std::size_t>(n));
  switch (s.kind) {
    case Nodes::even:
      for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = 0.5 * i - 3.0;
      break;
    case Nodes::graded:  // crowded at 0, the first spacing n^(p-1) times below the last
      for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t>(i)] = std::pow(static_cast<double>(i) / (n - 1), s.parameter);
      break;
    case Nodes::geometric: {
      double v = 0.0, h = 1.0;
      for (double& xi : x) {
        xi = v;
        v += h;
        h *= s.parameter;
      }
      break;
    }
    case Nodes::random: {
      std::uniform_real_distribution<double> step(0.05, 1.0);
      double v = 10.0;
      for (double& xi : x) {
        xi = v;
        v += step(gen);
      }
      break;
    }
    case Nodes::pair: {
      // Unit spacing but for the pair (0, gap) near the middle: at 0, any gap is representable.
      const int m = std::max(0, n / 2 - 1);
      for (int i = 0; i < n; ++i) {
        double xi = i - m;
        if (i == m + 1) xi = s.parameter;
        if (i > m + 1) xi = i - m - 1;
        x[static_cast<std::size_t>(i)] = xi;
      }
      break;
    }
  }
  return x;
}

// Between them these give bands settled by the bound, with and without row swaps; bands the
// bound leaves open that the estimate finds sound (pairs 1e-10 and 1e-14, the steepest grading,
// order 10 on a long even axis, where the swaps loosen the bound); bands both find nearly
// singular (pairs below 1e-16, spacings growing tenfold) and zero pivots (order 8 on the steep
// grading). At orders 9 and 10 on 2100 nodes the pairs below 1e-16 overflow the bound itself.
const NodeSet kNodeSets[] = {
    {Nodes::even, 0.0, "even"},
    {Nodes::graded, 3.0, "graded, power 3"},
    {Nodes::graded, 8.0, "graded, power 8"},
    {Nodes::geometric, 10.0, "spacings growing tenfold"},
    {Nodes::random, 0.0, "random"},
    {Nodes::pair, 1e-6, "pair 1e-6 apart"},
    {Nodes::pair, 1e-10, "pair 1e-10 apart"},
    {Nodes::pair, 1e-14, "pair 1e-14 apart"},
    {Nodes::pair, 1e-17, "pair 1e-17 apart"},
    {Nodes::pair, 1e-20, "pair 1e-20 apart"},
};

TEST(SplineCondition, BoundAndEstimateAgreeOnEveryBand) {
  std::mt19937 gen(20261222);
  // Which kinds of band the table produced: each must occur, or the table no longer tests
  // what it is for.
  bool settled = false, settled_swapped = false, open_sound = false, open_singular = false;
  bool zero_pivot = false;
  for (int k = 2; k <= 10; ++k) {
    // 2100 nodes: past 2000, dgbcon's triangular solves take their careful path.
    for (int n : {k, k + 1, 2 * k + 1, 12, 40, 300, 2100}) {
      if (n < k) continue;
      for (const NodeSet& s : kNodeSets) {
        if (s.kind == Nodes::geometric && n > 40) continue;  // the spacings would overflow
        const std::vector<double> x = make_nodes(s, n, gen);
        SCOPED_TRACE("order " + std::to_string(k) + ", " + std::to_string(n) + " nodes, " +
                     s.name);
        const Verdict v = decide(x, k);
        ASSERT_EQ(v.sound, v.by_estimate) << "estimate " << v.rcond;
        EXPECT_EQ(v.sound, v.rcond > kNearlySingular);
        settled = settled || (v.sound && !v.consulted);
        settled_swapped = settled_swapped || (v.sound && !v.consulted && v.swapped);
        open_sound = open_sound || (v.sound && v.consulted);
        open_singular = open_singular || (!v.sound && v.consulted);
        zero_pivot = zero_pivot || (!v.sound && v.rcond == 0.0 && !v.consulted);
      }
    }
  }
  EXPECT_TRUE(settled);
  EXPECT_TRUE(settled_swapped);
  EXPECT_TRUE(open_sound);
  EXPECT_TRUE(open_singular);
  EXPECT_TRUE(zero_pivot);
}

// ---------------------------------------------------------------------------------------------
// Through the public build: warning 1 names the direction whose band is nearly singular, and
// only that one.

struct BuildCase {
  const char* name;
  int kx, ky;
  int nx, ny;
  double gap_x, gap_y;  // 0: even nodes along that direction
  bool warn_x, warn_y;
};

std::vector<double> axis(int n, double gap) {
  std::mt19937 gen(0);  // unused by these two kinds
  return make_nodes({gap == 0.0 ? Nodes::even : Nodes::pair, gap, ""}, n, gen);
}

TEST(SplineCondition, BuildWarnsOfTheNearlySingularDirection) {
  const BuildCase cases[] = {
      {"pair 1e-17 apart along x", 4, 3, 12, 8, 1e-17, 0.0, true, false},
      {"pair 1e-17 apart along y", 3, 4, 8, 12, 0.0, 1e-17, false, true},
      {"three nodes of x, two 1e-17 apart", 3, 2, 3, 4, 1e-17, 0.0, true, false},
      {"pairs along both", 5, 5, 9, 9, 1e-20, 1e-18, true, true},
      // Left open by the bound, sound by the estimate: no warning.
      {"pair 1e-10 apart along x", 4, 4, 12, 12, 1e-10, 0.0, false, false},
      {"pair 1e-14 apart along y", 3, 3, 8, 12, 0.0, 1e-14, false, false},
      // A long axis whose bound overflows.
      {"pair 1e-17 apart along 2100 nodes of x", 10, 2, 2100, 3, 1e-17, 0.0, true, false},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> x = axis(c.nx, c.gap_x), y = axis(c.ny, c.gap_y);
    std::vector<double> f(x.size() * y.size());
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::sin(0.37 * static_cast<double>(i));
    std::vector<std::string> nearly_singular;  // the direction of each warning 1
    spline::tensor_spline t;
    const spline::build_status status = spline::tensor_spline::build(
        x, y, f.data(), x.size(), c.kx, c.ky,
        [&](const spline::message& m) {
          if (m.kind != kWarning || m.code != 1) return;
          ASSERT_GE(m.records.size(), 2u);
          const std::string& line = m.records[1];
          nearly_singular.push_back(line.find("in the X") != std::string::npos   ? "X"
                                    : line.find("in the Y") != std::string::npos ? "Y"
                                                                                 : line);
        },
        t);
    std::vector<std::string> want;
    if (c.warn_x) want.push_back("X");
    if (c.warn_y) want.push_back("Y");
    EXPECT_EQ(nearly_singular, want);
    EXPECT_EQ(status, want.empty() ? spline::build_status::ok : spline::build_status::warning);
  }
}

}  // namespace
