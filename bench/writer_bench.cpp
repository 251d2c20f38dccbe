// Free-form output cost against a bare std::to_chars loop doing the same rounding work.
//
// Each pair runs over the same values: our field (which rounds once or twice and builds the
// padded text) against one to_chars call with the field's precision into a stack buffer. The
// ratios printed at the end hold on a noisy machine where absolute times do not.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gridspline/records/records.h>

using namespace gridspline;

namespace {

constexpr std::size_t kValues = 1024;

// Values of the sizes the reports and files hold: coordinates, grid values, residuals.
std::vector<double> make_doubles() {
  std::mt19937_64 gen(12345);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-5, 4);
  std::vector<double> v(kValues);
  for (double& x : v) x = mantissa(gen) * std::pow(10.0, exponent(gen)) * ((gen() & 1) ? 1 : -1);
  return v;
}

const std::vector<double>& doubles() {
  static const std::vector<double> v = make_doubles();
  return v;
}

const std::vector<float>& singles() {
  static const std::vector<float> v = [] {
    std::vector<float> s;
    for (double x : doubles()) s.push_back(static_cast<float>(x));
    return s;
  }();
  return v;
}

void BM_FormatSingle(benchmark::State& state) {
  const auto& v = singles();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rec::format_single(v[i]));
    i = (i + 1) % kValues;
  }
}
BENCHMARK(BM_FormatSingle);

void BM_BareSingle(benchmark::State& state) {
  const auto& v = singles();
  std::array<char, 64> buf;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v[i], std::chars_format::scientific, 7);
    benchmark::DoNotOptimize(r.ptr);
    benchmark::ClobberMemory();
    i = (i + 1) % kValues;
  }
}
BENCHMARK(BM_BareSingle);

void BM_FormatDouble(benchmark::State& state) {
  const auto& v = doubles();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rec::format_double(v[i]));
    i = (i + 1) % kValues;
  }
}
BENCHMARK(BM_FormatDouble);

void BM_BareDouble(benchmark::State& state) {
  const auto& v = doubles();
  std::array<char, 64> buf;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v[i], std::chars_format::scientific, 15);
    benchmark::DoNotOptimize(r.ptr);
    benchmark::ClobberMemory();
    i = (i + 1) % kValues;
  }
}
BENCHMARK(BM_BareDouble);

// One record of three singles, as the window reports write.
void BM_LayoutThreeSingles(benchmark::State& state) {
  const auto& v = singles();
  std::size_t i = 0;
  for (auto _ : state) {
    const rec::WriteItem items[] = {v[i], v[(i + 1) % kValues], v[(i + 2) % kValues]};
    benchmark::DoNotOptimize(rec::layout_list(items));
    i = (i + 3) % kValues;
  }
}
BENCHMARK(BM_LayoutThreeSingles);

void BM_BareThreeSingles(benchmark::State& state) {
  const auto& v = singles();
  std::array<char, 128> buf;
  std::size_t i = 0;
  for (auto _ : state) {
    char* p = buf.data();
    for (std::size_t k = 0; k < 3; ++k) {
      p = std::to_chars(p, buf.data() + buf.size(), v[(i + k) % kValues],
                        std::chars_format::scientific, 7).ptr;
    }
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
    i = (i + 3) % kValues;
  }
}
BENCHMARK(BM_BareThreeSingles);

// Keeps the time per iteration of each benchmark so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const char* ours, const char* bare) const {
    auto a = times_.find(ours);
    auto b = times_.find(bare);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%-24s / %-22s = %6.2f\n", ours, bare, a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio of our field to a bare to_chars loop:\n");
  reporter.print_ratio("BM_FormatSingle", "BM_BareSingle");
  reporter.print_ratio("BM_FormatDouble", "BM_BareDouble");
  reporter.print_ratio("BM_LayoutThreeSingles", "BM_BareThreeSingles");
  benchmark::Shutdown();
  return 0;
}
