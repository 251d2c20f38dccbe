// The screening routines at full size: ERROR2D with orders up to 10 x 10 on the 520 x 440 grid
// and 250,000 observations (82 builds, about 20.5 million evaluations), and DATA on a
// 250,000-observation file. Each stands beside a bare baseline doing the same work without the
// routine: the builds and evaluations alone for ERROR2D, a plain from_chars loop for DATA. The
// counters show the ratio and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/legacy/grid.h>
#include <gridspline/records/records.h>
#include <gridspline/screening/screen.h>
#include <gridspline/legacy/screening.h>
#include <gridspline/legacy/spline.h>

using namespace gridspline;

namespace {

constexpr grid::geometry kGrid = grid::geometry::legacy();
constexpr int kNX = kGrid.nx;
constexpr int kNY = kGrid.ny;
constexpr int kObs = legacy::MAX_OBS;

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A scratch directory for the files the routines write, made current for the process and
// removed at exit.
// (Never destroyed, so the exit handler still finds it.)
const std::string& work_dir() {
  static const std::string* const dir = [] {
    auto* templ = new std::string(
        (std::filesystem::temp_directory_path() / "screenbench-XXXXXX").string());
    if (mkdtemp(templ->data()) == nullptr) std::abort();
    std::filesystem::current_path(*templ);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
      std::filesystem::remove_all(work_dir(), ec);
    });
    return templ;
  }();
  return *dir;
}

// A smooth field on the program's grid and observations scattered over the window, with a few
// percent of outliers, from a fixed linear congruential sequence.
void set_up_model() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int i = 0; i < kNX; ++i) legacy::DATA_2D.XDATA[i] = kGrid.node_lon(i);
  for (int j = 0; j < kNY; ++j) legacy::DATA_2D.YDATA[j] = kGrid.node_lat(j);
  auto field = [](double x, double y) { return std::sin(0.7 * x) * std::cos(0.9 * y) + 0.05 * x; };
  for (int j = 0; j < kNY; ++j) {
    for (int i = 0; i < kNX; ++i) {
      legacy::DATA_2D.FDATA[i + j * legacy::MAX_NODES] =
          field(legacy::DATA_2D.XDATA[i], legacy::DATA_2D.YDATA[j]);
    }
  }
  std::uint64_t s = 12345;
  auto uniform = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (int k = 0; k < kObs; ++k) {
    const double x = 6.001 + uniform() * 12.97;
    const double y = 37.001 + uniform() * 10.97;
    const double noise = uniform() < 0.03 ? 0.5 : 0.001 * (uniform() - 0.5);
    legacy::DATAXYZ.XOBS[k] = static_cast<float>(x);
    legacy::DATAXYZ.YOBS[k] = static_cast<float>(y);
    legacy::DATAXYZ.ZOBS[k] = static_cast<float>(field(x, y) + noise);
  }
}

// Keeps the routines' console records out of the benchmark's own output.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(1)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// Argument: the thread count (0: the hardware's).
void BM_Error2d_10x10(benchmark::State& state) {
  work_dir();
  set_up_model();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    QuietStdout quiet;
    legacy::ERROR2D(kNX, kNY, kObs, 0.01f, 0, 10, 10, threads);
  }
  state.counters["KXBEST"] = legacy::KXBEST;
  state.counters["KYBEST"] = legacy::KYBEST;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// The same 82 builds and 81 x 250,000 + 250,000 evaluations, with nothing else.
void BM_Error2d_10x10_BareBuildsAndEvaluations(benchmark::State& state) {
  work_dir();
  set_up_model();
  for (auto _ : state) {
    double total = 0.0;
    auto evaluate_all = [&total](int kx, int ky) {
      for (int i = 0; i < kObs; ++i) {
        total += legacy::DBS2VL(legacy::DATAXYZ.XOBS[i], legacy::DATAXYZ.YOBS[i], kx, ky,
                                legacy::VALOR_2D.XKNOT, legacy::VALOR_2D.YKNOT, kNX, kNY,
                                legacy::VALOR_2D.BSCOEF);
      }
    };
    for (int kx = 2; kx <= 10; ++kx) {
      for (int ky = 2; ky <= 10; ++ky) {
        legacy::INTERPOL_2D(kNX, kNY, kx, ky);
        evaluate_all(kx, ky);
      }
    }
    legacy::INTERPOL_2D(kNX, kNY, 3, 3);
    evaluate_all(3, 3);
    benchmark::DoNotOptimize(total);
  }
}

// The value-type search on the same grid and observations, with no files and no console.
// Argument: the thread count (0: the hardware's).
void BM_Screen_10x10(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  set_up_model();
  std::vector<double> values;
  for (int j = 0; j < kNY; ++j) {
    for (int i = 0; i < kNX; ++i) values.push_back(legacy::DATA_2D.FDATA[i + j * legacy::MAX_NODES]);
  }
  screening::observation_set obs;
  obs.lon.assign(legacy::DATAXYZ.XOBS, legacy::DATAXYZ.XOBS + kObs);
  obs.lat.assign(legacy::DATAXYZ.YOBS, legacy::DATAXYZ.YOBS + kObs);
  obs.value.assign(legacy::DATAXYZ.ZOBS, legacy::DATAXYZ.ZOBS + kObs);
  for (auto _ : state) {
    const screening::screen_result r =
        screening::screen(kGrid, values, obs, 0.01f, 10, 10, {}, threads);
    benchmark::DoNotOptimize(r.kx);
  }
}

const std::string& obs_file() {
  static const std::string name = [] {
    work_dir();
    set_up_model();
    std::string text;
    char buf[96];
    for (int k = 0; k < kObs; ++k) {
      std::snprintf(buf, sizeof buf, "%.7g %.7g %.7g\n", legacy::DATAXYZ.XOBS[k],
                    legacy::DATAXYZ.YOBS[k], legacy::DATAXYZ.ZOBS[k]);
      text += buf;
    }
    std::ofstream("bench_obs.dat", std::ios::binary) << text;
    return std::string("bench_obs.dat");
  }();
  return name;
}

void BM_Data_250k(benchmark::State& state) {
  const std::string& name = obs_file();
  int nobs = 0;
  int outside = 0;
  for (auto _ : state) {
    QuietStdout quiet;
    legacy::DATA(kNX, kNY, kGrid.lat0, kGrid.lon0, kGrid.step, name, nobs, outside);
  }
  state.counters["NOBS"] = nobs;
}

// Reading the same file with from_chars into three arrays, with the same window test.
void BM_Data_250k_BareFromChars(benchmark::State& state) {
  const std::string& name = obs_file();
  static std::vector<float> x(kObs), y(kObs), z(kObs);
  for (auto _ : state) {
    std::ifstream in(name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* p = text.data();
    const char* end = p + text.size();
    int kept = 0;
    auto next = [&](float& v) {
      while (p < end && (*p == ' ' || *p == '\n' || *p == '\r')) ++p;
      auto r = std::from_chars(p, end, v);
      p = r.ptr;
      return r.ec == std::errc{};
    };
    const grid::geometry::bounds window = kGrid.window();
    float a, b, c;
    while (next(a) && next(b) && next(c)) {
      if (window.screening_contains(b, a)) {
        x[kept] = a;
        y[kept] = b;
        z[kept] = c;
        ++kept;
      }
    }
    benchmark::DoNotOptimize(kept);
  }
}

}  // namespace

BENCHMARK(BM_Error2d_10x10)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Error2d_10x10_BareBuildsAndEvaluations)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Screen_10x10)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Data_250k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Data_250k_BareFromChars)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
