// The spline kernel: interpolation on the driver's grid and larger orders, evaluation at random
// and at neighbouring points, through DBS2VL (no hint) and through the core with the caller's
// hint (the raw-array value() and tensor_spline). Each evaluation benchmark runs beside a bare
// baseline that only reads the kx x ky coefficients an evaluation touches, so the ratio shows
// what the recurrence and the search add on top of the memory traffic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gridspline/legacy/spline.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

using namespace gridspline;

namespace {

constexpr double kStep = 0.02500000037252902984619140625;

struct Model {
  int nx, ny, kx, ky;
  std::vector<double> x, y, f, tx, ty, coef;
};

Model make_model(int nx, int ny, int kx, int ky) {
  Model m{nx, ny, kx, ky, {}, {}, {}, {}, {}, {}};
  for (int i = 0; i < nx; ++i) m.x.push_back(6.0 + i * kStep);
  for (int j = 0; j < ny; ++j) m.y.push_back(37.0 + j * kStep);
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> value(0.0, 300.0);
  m.f.resize(static_cast<std::size_t>(nx) * ny);
  for (double& v : m.f) v = value(gen);
  m.tx.resize(static_cast<std::size_t>(nx + kx));
  m.ty.resize(static_cast<std::size_t>(ny + ky));
  m.coef.resize(static_cast<std::size_t>(nx) * ny);
  legacy::DBSNAK(nx, m.x.data(), kx, m.tx.data());
  legacy::DBSNAK(ny, m.y.data(), ky, m.ty.data());
  legacy::DBS2IN(nx, m.x.data(), ny, m.y.data(), m.f.data(), nx, kx, ky, m.tx.data(),
                 m.ty.data(), m.coef.data());
  return m;
}

void BM_DBS2IN(benchmark::State& state) {
  Model m = make_model(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                       static_cast<int>(state.range(2)), static_cast<int>(state.range(2)));
  for (auto _ : state) {
    legacy::DBS2IN(m.nx, m.x.data(), m.ny, m.y.data(), m.f.data(), m.nx, m.kx, m.ky,
                   m.tx.data(), m.ty.data(), m.coef.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DBS2IN)
    ->Args({520, 440, 3})
    ->Args({560, 560, 10})
    ->Args({520, 440, 2})
    ->Args({520, 440, 6})
    ->Args({520, 440, 10})
    ->Unit(benchmark::kMillisecond);

// Query points: random over the grid, or a walk of small steps.
std::vector<std::pair<double, double>> points(const Model& m, bool neighbouring) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> ux(m.x.front(), m.x.back());
  std::uniform_real_distribution<double> uy(m.y.front(), m.y.back());
  std::uniform_real_distribution<double> step(-0.3 * kStep, 0.3 * kStep);
  std::vector<std::pair<double, double>> p;
  double x = 12.0, y = 42.0;
  for (int n = 0; n < 4096; ++n) {
    if (neighbouring) {
      x = std::fmin(std::fmax(x + step(gen), m.x.front()), m.x.back());
      y = std::fmin(std::fmax(y + step(gen), m.y.front()), m.y.back());
      p.emplace_back(x, y);
    } else {
      p.emplace_back(ux(gen), uy(gen));
    }
  }
  return p;
}

const Model& model_of_order(int k) {
  static const Model m3 = make_model(520, 440, 3, 3);
  static const Model m10 = make_model(520, 440, 10, 10);
  if (k == 3) return m3;
  if (k == 10) return m10;
  // Built on first use: only the batch benchmarks ask for these.
  static const Model m4 = make_model(520, 440, 4, 4);
  static const Model m5 = make_model(520, 440, 5, 5);
  return k == 4 ? m4 : m5;
}

void BM_DBS2VL(benchmark::State& state) {
  const Model& m = model_of_order(static_cast<int>(state.range(0)));
  const auto p = points(m, state.range(1) != 0);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& q = p[n++ & 4095];
    benchmark::DoNotOptimize(legacy::DBS2VL(q.first, q.second, m.kx, m.ky, m.tx.data(),
                                            m.ty.data(), m.nx, m.ny, m.coef.data()));
  }
  state.SetLabel(state.range(1) != 0 ? "neighbouring" : "random");
}
BENCHMARK(BM_DBS2VL)->Args({3, 0})->Args({3, 1})->Args({10, 0})->Args({10, 1});

// The raw-array core with the caller's hint, carried from point to point.
void BM_value_with_hint(benchmark::State& state) {
  const Model& m = model_of_order(static_cast<int>(state.range(0)));
  const auto p = points(m, state.range(1) != 0);
  spline::interval_hint hint;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& q = p[n++ & 4095];
    benchmark::DoNotOptimize(spline::value(q.first, q.second, m.kx, m.ky, m.tx.data(),
                                           m.ty.data(), m.nx, m.ny, m.coef.data(), hint));
  }
  state.SetLabel(state.range(1) != 0 ? "neighbouring" : "random");
}
BENCHMARK(BM_value_with_hint)->Args({3, 0})->Args({3, 1})->Args({10, 0})->Args({10, 1});

// The value type: range check and evaluation, the hint the caller's.
void BM_tensor_spline(benchmark::State& state) {
  const Model& m = model_of_order(static_cast<int>(state.range(0)));
  const spline::tensor_spline s = spline::tensor_spline::from_parts(m.kx, m.ky, m.tx, m.ty, m.coef);
  const auto p = points(m, state.range(1) != 0);
  spline::interval_hint hint;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& q = p[n++ & 4095];
    benchmark::DoNotOptimize(s(q.first, q.second, hint));
  }
  state.SetLabel(state.range(1) != 0 ? "neighbouring" : "random");
}
BENCHMARK(BM_tensor_spline)->Args({3, 0})->Args({3, 1})->Args({10, 0})->Args({10, 1});

// Orders beyond the fixed stack storage: 20 (a buffer on the stack) and 170 (beyond order 128,
// a buffer taken for the call), on a grid just large enough, random points. The coefficients
// are random (interpolation at such orders is ill-conditioned and only its time would show).
void BM_DBS2VL_HighOrder(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  Model m{k + 20, k + 20, k, 3, {}, {}, {}, {}, {}, {}};
  for (int i = 0; i < m.nx; ++i) m.x.push_back(6.0 + i * kStep);
  for (int j = 0; j < m.ny; ++j) m.y.push_back(37.0 + j * kStep);
  m.tx.resize(static_cast<std::size_t>(m.nx + m.kx));
  m.ty.resize(static_cast<std::size_t>(m.ny + m.ky));
  legacy::DBSNAK(m.nx, m.x.data(), m.kx, m.tx.data());
  legacy::DBSNAK(m.ny, m.y.data(), m.ky, m.ty.data());
  std::mt19937 gen(2);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int n = 0; n < m.nx * m.ny; ++n) m.coef.push_back(value(gen));
  const auto p = points(m, false);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& q = p[n++ & 4095];
    benchmark::DoNotOptimize(legacy::DBS2VL(q.first, q.second, m.kx, m.ky, m.tx.data(),
                                            m.ty.data(), m.nx, m.ny, m.coef.data()));
  }
}
BENCHMARK(BM_DBS2VL_HighOrder)->Arg(20)->Arg(170);

// The order-selection workload: each pair of orders from 2 to 10 evaluated many times at
// random points on its own spline (as the order selection does, one pair after another), one
// pair per iteration, cycling through the 81 pairs. Items are evaluations.
void BM_DBS2VL_AllOrderPairs(benchmark::State& state) {
  static std::vector<Model> models = [] {
    std::vector<Model> v;
    for (int kx = 2; kx <= 10; ++kx)
      for (int ky = 2; ky <= 10; ++ky) v.push_back(make_model(520, 440, kx, ky));
    return v;
  }();
  const auto p = points(models.front(), false);
  constexpr int kPasses = 16;
  std::size_t pair = 0;
  for (auto _ : state) {
    const Model& m = models[pair++ % models.size()];
    for (int pass = 0; pass < kPasses; ++pass) {
      for (const auto& q : p) {
        benchmark::DoNotOptimize(legacy::DBS2VL(q.first, q.second, m.kx, m.ky, m.tx.data(),
                                                m.ty.data(), m.nx, m.ny, m.coef.data()));
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPasses * p.size()));
}
BENCHMARK(BM_DBS2VL_AllOrderPairs);

// Batch evaluation (spline::values): 65,536 points per call, random over the grid or sorted
// (by y, then x, as a scan of a region would give them), with the kernel of each instruction
// set this CPU runs (0 sse2, 1 avx2, 2 avx512). Items are points: the time per item is the
// time per point. Orders 3 and 4 run unrolled code with the estimate always within one
// interval; at 5 and 10 the estimate misses near the ends (bisection in the lanes), and 10
// runs the kernel that loops over the orders.
void BM_values(benchmark::State& state) {
  const Model& m = model_of_order(static_cast<int>(state.range(0)));
  const bool sorted = state.range(1) != 0;
  const auto which = static_cast<spline::isa>(state.range(2));
  if (!spline::supported(which)) {
    state.SkipWithError("instruction set not supported here");
    return;
  }
  const spline::tensor_spline s = spline::tensor_spline::from_parts(m.kx, m.ky, m.tx, m.ty, m.coef);
  constexpr std::size_t kPoints = 65536;
  std::mt19937 gen(6);
  std::uniform_real_distribution<double> ux(m.x.front(), m.x.back());
  std::uniform_real_distribution<double> uy(m.y.front(), m.y.back());
  std::vector<std::pair<double, double>> p(kPoints);
  for (auto& q : p) q = {uy(gen), ux(gen)};
  if (sorted) std::sort(p.begin(), p.end());
  std::vector<double> x(kPoints), y(kPoints), out(kPoints);
  for (std::size_t i = 0; i < kPoints; ++i) {
    y[i] = p[i].first;
    x[i] = p[i].second;
  }
  for (auto _ : state) {
    spline::values(s, x, y, out, which);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
  static const char* names[] = {"sse2", "avx2", "avx512"};
  state.SetLabel(std::string(sorted ? "sorted " : "random ") + names[state.range(2)]);
}
BENCHMARK(BM_values)->ArgsProduct({{3, 4, 5, 10}, {0, 1}, {0, 1, 2}});

// The single-point loop over the same kind of block, for the ratio: tensor_spline with the
// hint carried from point to point.
void BM_values_single_point_loop(benchmark::State& state) {
  const Model& m = model_of_order(static_cast<int>(state.range(0)));
  const bool sorted = state.range(1) != 0;
  const spline::tensor_spline s = spline::tensor_spline::from_parts(m.kx, m.ky, m.tx, m.ty, m.coef);
  constexpr std::size_t kPoints = 65536;
  std::mt19937 gen(6);
  std::uniform_real_distribution<double> ux(m.x.front(), m.x.back());
  std::uniform_real_distribution<double> uy(m.y.front(), m.y.back());
  std::vector<std::pair<double, double>> p(kPoints);
  for (auto& q : p) q = {uy(gen), ux(gen)};
  if (sorted) std::sort(p.begin(), p.end());
  std::vector<double> out(kPoints);
  for (auto _ : state) {
    spline::interval_hint hint;
    for (std::size_t i = 0; i < kPoints; ++i) out[i] = s(p[i].second, p[i].first, hint);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
  state.SetLabel(sorted ? "sorted" : "random");
}
BENCHMARK(BM_values_single_point_loop)->ArgsProduct({{3, 4, 5, 10}, {0, 1}});

// Baseline: the same points, the kx x ky coefficients at the nodes' cell summed (index by
// arithmetic on the uniform grid, no search, no recurrence).
void BM_Baseline_TouchCoefficients(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const Model& m = model_of_order(k);
  const auto p = points(m, state.range(1) != 0);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& q = p[n++ & 4095];
    int i = static_cast<int>((q.first - 6.0) / kStep);
    int j = static_cast<int>((q.second - 37.0) / kStep);
    i = std::min(std::max(i - k / 2, 0), m.nx - k);
    j = std::min(std::max(j - k / 2, 0), m.ny - k);
    double s = 0.0;
    for (int b = 0; b < k; ++b)
      for (int a = 0; a < k; ++a) s += m.coef[static_cast<std::size_t>(i + a + (j + b) * m.nx)];
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(state.range(1) != 0 ? "neighbouring" : "random");
}
BENCHMARK(BM_Baseline_TouchCoefficients)->Args({3, 0})->Args({3, 1})->Args({10, 0})->Args({10, 1});

}  // namespace

BENCHMARK_MAIN();
