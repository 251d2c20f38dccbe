// The builds on a thread pool: the coefficients and the messages of tensor_spline (from values
// given by pointer and in place) and of nd_spline are those of the build on the calling thread,
// bit for bit, whatever the number of threads; sizes are chosen so that every pass has more
// chunks of lines than the widest pool has threads, and none divides evenly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gridspline/spline/block.h>
#include <gridspline/spline/nd_spline.h>
#include <gridspline/spline/tensor_spline.h>
#include <gridspline/spline/thread_pool.h>

using namespace gridspline;

namespace {

using spline::block;
using spline::build_status;

// A pool's size counts the calling thread, so 1 sends the build through a pool with no worker,
// while the reference build gets no pool at all.
constexpr unsigned kThreadCounts[] = {1, 2, 3, 7};

// Comparing the bit patterns as integers is stricter than comparing doubles: 0.0 and -0.0 differ,
// and a NaN equals itself if its payload is the same. That matters for the overflowing cases,
// where a NaN compared as a double would never match.
std::vector<std::uint64_t> bits(std::span<const double> v) {
  std::vector<std::uint64_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}

// Uneven, strictly increasing nodes.
std::vector<double> axis(int n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> gap(0.5, 1.5);
  std::vector<double> x(static_cast<std::size_t>(n));
  double at = -3.0;
  // Each gap is at least 0.5, so the nodes strictly increase; the first lies between -2.5 and
  // -1.5.
  for (double& v : x) v = (at += gap(gen));
  return x;
}

// Smooth values with noise; `scale` near the largest double makes the solves overflow, which
// gives warnings.
std::vector<double> values(std::size_t count, std::uint32_t seed, double scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> f(count);
  // The sum in brackets stays within 2 in magnitude, so a scale of 0x1p1020 gives values of at
  // most about 2^1021. These are still finite doubles: the overflow comes from the solves, not
  // from the input.
  for (std::size_t i = 0; i < count; ++i) f[i] = scale * (std::sin(0.01 * double(i)) + u(gen));
  return f;
}

struct Built {
  build_status status{};
  std::vector<std::uint64_t> coef;
  // One entry per message, in order of arrival, so comparing two builds also compares the order of
  // their warnings.
  std::vector<std::vector<std::string>> messages;
};

// The sink keeps a reference to b, which must outlive it, and appends without a lock, so calls to
// it must not overlap.
spline::message_sink collect(Built& b) {
  return [&b](const spline::message& m) { b.messages.push_back(m.records); };
}

void expect_same(const Built& threaded, const Built& alone, const std::string& what) {
  EXPECT_EQ(threaded.status, alone.status) << what;
  EXPECT_EQ(threaded.messages, alone.messages) << what;
  // A failed ASSERT leaves only this helper; the calling test goes on to its next thread count.
  ASSERT_EQ(threaded.coef.size(), alone.coef.size()) << what;
  EXPECT_TRUE(threaded.coef == alone.coef) << what << ": coefficients differ";
}

// ldf is the distance in f between the starts of consecutive rows of constant y, and must be at
// least nx.
struct Case2 {
  int nx, ny, ldf, kx, ky;
  double scale;
};

TEST(SplineThreadedBuild, TensorSplineHasTheSameBitsOnAnyNumberOfThreads) {
  const Case2 cases[] = {
      {4099, 131, 4099, 3, 3, 1.0},   // many short chunks along x
      {257, 1031, 260, 4, 5, 1.0},    // a leading dimension beyond nx
      {1031, 257, 1031, 2, 10, 1.0},
      {263, 911, 263, 7, 2, 0x1p1020},  // overflowing solves: warnings
  };
  for (const Case2& c : cases) {
    const std::vector<double> x = axis(c.nx, 1);
    const std::vector<double> y = axis(c.ny, 2);
    const std::vector<double> f =
        values(static_cast<std::size_t>(c.ldf) * static_cast<std::size_t>(c.ny), 3, c.scale);
    const auto build = [&](spline::thread_pool* pool, bool in_place) {
      Built b;
      spline::tensor_spline s;
      if (in_place) {
        std::vector<double> packed;
        // Copies the first nx of every ldf values, giving the block rows without padding; f itself
        // stays as it was for the builds that follow.
        for (int j = 0; j < c.ny; ++j) {
          const auto* row = f.data() + static_cast<std::size_t>(j) * c.ldf;
          packed.insert(packed.end(), row, row + c.nx);
        }
        b.status = spline::tensor_spline::build(x, y, block(packed), c.kx, c.ky, collect(b), s,
                                                pool);
      } else {
        b.status = spline::tensor_spline::build(x, y, f.data(), static_cast<std::size_t>(c.ldf),
                                                c.kx, c.ky, collect(b), s, pool);
      }
      b.coef = bits(s.coefficients());
      return b;
    };
    const std::string shape = std::to_string(c.nx) + " x " + std::to_string(c.ny) + ", orders " +
                              std::to_string(c.kx) + " " + std::to_string(c.ky);
    const Built alone = build(nullptr, false);
    // Without this check, two builds that both produced nothing would compare as equal.
    ASSERT_FALSE(alone.coef.empty()) << shape;
    if (c.scale > 1.0) {
      EXPECT_FALSE(alone.messages.empty()) << shape << ": no warning to compare";
    }
    for (const unsigned t : kThreadCounts) {
      spline::thread_pool pool(t);
      for (const bool in_place : {false, true}) {
        // The block overload takes no leading dimension, so the padded case (ldf 260, nx 257) is
        // compared through the pointer overload only.
        if (in_place && c.ldf != c.nx) continue;
        expect_same(build(&pool, in_place), alone,
                    shape + ", " + std::to_string(t) + " threads" + (in_place ? ", in place" : ""));
      }
    }
  }
}

// n and k run in parallel, one entry per axis: node count and order.
struct CaseN {
  std::vector<int> n;
  std::vector<int> k;
  double scale;
};

TEST(SplineThreadedBuild, NdSplineHasTheSameBitsOnAnyNumberOfThreads) {
  const CaseN cases[] = {
      {{4099}, {4}, 1.0},
      {{257, 1031}, {5, 3}, 1.0},
      {{45, 37, 29}, {3, 4, 2}, 1.0},
      {{11, 9, 7, 13}, {2, 3, 4, 5}, 1.0},
      {{19, 301, 23}, {6, 2, 3}, 0x1p1020},
  };
  for (const CaseN& c : cases) {
    std::vector<std::vector<double>> axes;
    std::size_t total = 1;
    for (std::size_t a = 0; a < c.n.size(); ++a) {
      // A different seed per axis gives each its own spacing.
      axes.push_back(axis(c.n[a], static_cast<std::uint32_t>(10 + a)));
      total *= static_cast<std::size_t>(c.n[a]);
    }
    // The spans view the vectors in axes, which must stay alive and unchanged until the last
    // build.
    const std::vector<std::span<const double>> spans(axes.begin(), axes.end());
    const std::vector<double> f = values(total, 4, c.scale);
    const auto build = [&](spline::thread_pool* pool) {
      Built b;
      spline::nd_spline s;
      b.status = spline::nd_spline::build(spans, std::span<const double>(f), c.k, collect(b), s,
                                          pool);
      b.coef = bits(s.coefficients());
      return b;
    };
    std::string shape;
    for (const int n : c.n) shape += (shape.empty() ? "" : " x ") + std::to_string(n);
    const Built alone = build(nullptr);
    ASSERT_FALSE(alone.coef.empty()) << shape;
    for (const unsigned t : kThreadCounts) {
      spline::thread_pool pool(t);
      expect_same(build(&pool), alone, shape + ", " + std::to_string(t) + " threads");
    }
  }
}

}  // namespace
