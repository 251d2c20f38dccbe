// The N-dimensional spline on one thread: the build of a 200 x 200 x 100 order-4 model (with
// its peak memory against the values' size), and batch evaluation at 1,000,000 random points of
// a 100 x 100 x 50 order-4 model (values, gradients) and of the 520 x 440 grid at order 4 x 4
// and 3 x 3. Each evaluation runs beside a baseline: in 3-D a bare loop that only reads the 64
// coefficients a point touches and adds them (the memory traffic any order-4 evaluation pays),
// in 2-D tensor_spline's own batch call on the same spline (and its build beside the 2-D
// build); and the 3-D values with a graded last axis. Items are points.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gridspline/spline/block.h>
#include <gridspline/spline/nd_spline.h>
#include <gridspline/spline/tensor_spline.h>

using namespace gridspline;

namespace {

constexpr std::size_t kPoints = 1000000;
constexpr double kLegacyStep = 13421773.0 / 536870912.0;

struct model {
  std::vector<std::vector<double>> axes;
  std::vector<int> orders;
  std::vector<double> values;

  std::vector<std::span<const double>> spans() const { return {axes.begin(), axes.end()}; }
  spline::nd_spline build() const {
    spline::nd_spline s;
    spline::nd_spline::build(spans(), values, orders, nullptr, s);
    return s;
  }
};

// Depth-like last axis: spacing growing with depth, as models are dense near the surface.
model make_model(std::vector<int> counts, std::vector<int> orders, bool graded_last) {
  model m;
  m.orders = std::move(orders);
  std::size_t total = 1;
  for (std::size_t a = 0; a < counts.size(); ++a) {
    std::vector<double> x;
    for (int i = 0; i < counts[a]; ++i) {
      const double u = static_cast<double>(i);
      x.push_back(graded_last && a + 1 == counts.size() ? u * (1.0 + 0.05 * u) : u);
    }
    total *= x.size();
    m.axes.push_back(std::move(x));
  }
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  m.values.resize(total);
  for (double& v : m.values) v = value(gen);
  return m;
}

std::vector<std::vector<double>> random_points(const model& m) {
  std::mt19937 gen(2);
  std::vector<std::vector<double>> p;
  for (const auto& x : m.axes) {
    std::uniform_real_distribution<double> u(x.front(), x.back());
    std::vector<double> c(kPoints);
    for (double& v : c) v = u(gen);
    p.push_back(std::move(c));
  }
  return p;
}

const model& model3() {
  static const model m = make_model({100, 100, 50}, {4, 4, 4}, false);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Build.

void BM_NdBuild(benchmark::State& state) {
  const model m = make_model({200, 200, 100}, {4, 4, 4}, true);
  for (auto _ : state) {
    state.PauseTiming();
    spline::block values{std::span<const double>(m.values)};
    state.ResumeTiming();
    spline::nd_spline s;
    spline::nd_spline::build(m.spans(), std::move(values), m.orders, nullptr, s);
    benchmark::DoNotOptimize(s.coefficients().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m.values.size()));
  state.SetLabel("200 x 200 x 100, order 4, graded depth");
}
BENCHMARK(BM_NdBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident memory of a build in a fresh process, over the values' own size: the
// child fills the values (its high-water mark then holds them), builds, and reports how far the
// mark rose from before the values to after the build.
void BM_NdBuildPeakMemory(benchmark::State& state) {
  double ratio = 0.0;
  for (auto _ : state) {
    int fd[2];
    if (pipe(fd) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(fd[0]);
      model m = make_model({200, 200, 100}, {4, 4, 4}, true);
      const std::size_t bytes = m.values.size() * sizeof(double);
      std::vector<std::span<const double>> axes = m.spans();
      m.values.clear();
      m.values.shrink_to_fit();
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      spline::block values(bytes / sizeof(double));
      std::mt19937 gen(1);
      std::uniform_real_distribution<double> value(-1.0, 1.0);
      for (double& v : values.values()) v = value(gen);
      spline::nd_spline s;
      spline::nd_spline::build(axes, std::move(values), m.orders, nullptr, s);
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      const double r = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0 /
                       static_cast<double>(bytes);
      const ssize_t wrote = write(fd[1], &r, sizeof r);
      _exit(wrote == sizeof r ? 0 : 1);
    }
    close(fd[1]);
    if (read(fd[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1.0;
    close(fd[0]);
    int status = 0;
    waitpid(child, &status, 0);
  }
  state.counters["peak_over_values"] = ratio;
  state.SetLabel("target below 1.3");
}
BENCHMARK(BM_NdBuildPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Evaluation, 3-D.

void BM_NdValues3D(benchmark::State& state) {
  const auto which = static_cast<spline::isa>(state.range(0));
  if (!spline::supported(which)) {
    state.SkipWithError("instruction set not supported here");
    return;
  }
  const spline::nd_spline s = model3().build();
  const auto p = random_points(model3());
  const std::vector<std::span<const double>> coords(p.begin(), p.end());
  std::vector<double> out(kPoints);
  for (auto _ : state) {
    spline::values(s, coords, out, which);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints));
}
BENCHMARK(BM_NdValues3D)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_NdGradients3D(benchmark::State& state) {
  const spline::nd_spline s = model3().build();
  const auto p = random_points(model3());
  const std::vector<std::span<const double>> coords(p.begin(), p.end());
  std::vector<double> value(kPoints), grad(3 * kPoints);
  for (auto _ : state) {
    spline::gradients(s, coords, value, grad);
    benchmark::DoNotOptimize(grad.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints));
  state.SetLabel("value and the three first partials");
}
BENCHMARK(BM_NdGradients3D)->Unit(benchmark::kMillisecond);

// The values of `s` at the model's random points, every iteration.
void time_values(benchmark::State& state, const model& m, const spline::nd_spline& s) {
  const auto p = random_points(m);
  const std::vector<std::span<const double>> coords(p.begin(), p.end());
  std::vector<double> out(kPoints);
  for (auto _ : state) {
    spline::values(s, coords, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints));
}

// The same grid with its last axis graded as depth levels are (the spacing growing sixfold
// from the top to the bottom), where the mean spacing misses the intervals by several.
void BM_NdValues3DGraded(benchmark::State& state) {
  static const model m = make_model({100, 100, 50}, {4, 4, 4}, true);
  time_values(state, m, m.build());
  state.SetLabel("graded last axis");
}
BENCHMARK(BM_NdValues3DGraded)->Unit(benchmark::kMillisecond);

// One partial derivative, along axis 0 (0) or the last axis (2).
void BM_NdDerivative3D(benchmark::State& state) {
  const spline::nd_spline s = model3().build();
  const auto p = random_points(model3());
  const std::vector<std::span<const double>> coords(p.begin(), p.end());
  std::vector<int> nu(3, 0);
  nu[static_cast<std::size_t>(state.range(0))] = 1;
  std::vector<double> out(kPoints);
  for (auto _ : state) {
    spline::derivatives(s, coords, nu, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints));
}
BENCHMARK(BM_NdDerivative3D)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// The single-point call in a loop, a hint carried from point to point.
void BM_NdSinglePoint3D(benchmark::State& state) {
  const spline::nd_spline s = model3().build();
  const auto p = random_points(model3());
  spline::nd_hint hint;
  for (auto _ : state) {
    double sum = 0.0;
    for (std::size_t i = 0; i < kPoints; ++i) {
      const double q[3] = {p[0][i], p[1][i], p[2][i]};
      sum += s(q, hint);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints));
}
BENCHMARK(BM_NdSinglePoint3D)->Unit(benchmark::kMillisecond);

// The baseline: the 4 x 4 x 4 coefficients of each point read and added, nothing else (the
// intervals from the regular spacing, which the kernel's estimate gets right almost always).
void BM_NdBareRead3D(benchmark::State& state) {
  const spline::nd_spline s = model3().build();
  const auto p = random_points(model3());
  const double* c = s.coefficients().data();
  const auto n0 = static_cast<std::size_t>(s.count(0));
  const auto n01 = n0 * static_cast<std::size_t>(s.count(1));
  std::vector<double> out(kPoints);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPoints; ++i) {
      const auto l0 = static_cast<std::size_t>(std::fmin(p[0][i], 96.0));
      const auto l1 = static_cast<std::size_t>(std::fmin(p[1][i], 96.0));
      const auto l2 = static_cast<std::size_t>(std::fmin(p[2][i], 46.0));
      const double* b = c + l0 + l1 * n0 + l2 * n01;
      double sum = 0.0;
      for (std::size_t k2 = 0; k2 < 4; ++k2)
        for (std::size_t k1 = 0; k1 < 4; ++k1)
          for (std::size_t k0 = 0; k0 < 4; ++k0) sum += b[k0 + k1 * n0 + k2 * n01];
      out[i] = sum;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints));
}
BENCHMARK(BM_NdBareRead3D)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Evaluation, 2-D, on the 520 x 440 grid: the nd batch kernel and tensor_spline's batch call on
// the same spline.

model make_legacy(int k) {
  model m;
  m.orders = {k, k};
  m.axes.resize(2);
  for (int i = 0; i < 520; ++i) m.axes[0].push_back(6.0 + i * kLegacyStep);
  for (int j = 0; j < 440; ++j) m.axes[1].push_back(37.0 + j * kLegacyStep);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> value(0.0, 300.0);
  m.values.resize(520 * 440);
  for (double& v : m.values) v = value(gen);
  return m;
}

void BM_NdValues2D(benchmark::State& state) {
  const model m = make_legacy(static_cast<int>(state.range(0)));
  time_values(state, m, m.build());
}
BENCHMARK(BM_NdValues2D)->Arg(4)->Arg(3)->Unit(benchmark::kMillisecond);

// The 2-D build, in place, beside tensor_spline's in-place build of the same spline.
void BM_NdBuild2D(benchmark::State& state) {
  const model m = make_legacy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    spline::block values{std::span<const double>(m.values)};
    state.ResumeTiming();
    spline::nd_spline s;
    spline::nd_spline::build(m.spans(), std::move(values), m.orders, nullptr, s);
    benchmark::DoNotOptimize(s.coefficients().data());
  }
}
BENCHMARK(BM_NdBuild2D)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_TensorBuild2D(benchmark::State& state) {
  const model m = make_legacy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    spline::block values{std::span<const double>(m.values)};
    state.ResumeTiming();
    spline::tensor_spline t;
    spline::tensor_spline::build(m.axes[0], m.axes[1], std::move(values), m.orders[0],
                                 m.orders[1], nullptr, t);
    benchmark::DoNotOptimize(t.coefficients().data());
  }
}
BENCHMARK(BM_TensorBuild2D)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_TensorValues2D(benchmark::State& state) {
  const model m = make_legacy(static_cast<int>(state.range(0)));
  spline::tensor_spline t;
  spline::tensor_spline::build(m.axes[0], m.axes[1], m.values.data(), 520, m.orders[0],
                               m.orders[1], nullptr, t);
  const auto p = random_points(m);
  std::vector<double> out(kPoints);
  for (auto _ : state) {
    spline::values(t, p[0], p[1], out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints));
}
BENCHMARK(BM_TensorValues2D)->Arg(4)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
