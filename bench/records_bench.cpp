// Record layer cost against bare loops doing only the unavoidable work.
//
// Reading: the grid loader's pattern, 228,800 records of one value each, one read statement
// per value, against a loop that reads the same file in chunks of the size the record layer
// uses (8192 bytes), splits it at LF and calls std::from_chars on each line. Writing: one 35-character record per statement to /dev/null
// against a bare write() loop of the same 37 bytes. The ratios printed at the end hold on a
// noisy machine where absolute times do not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "records/records.h"

namespace {

constexpr int kRecords = 228800;

// A grid-like file: one value per record, the digits a model file carries.
const std::string& grid_file() {
  static const std::string path = [] {
    char name[] = "/tmp/records_bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    std::string text;
    text.reserve(static_cast<std::size_t>(kRecords) * 20);
    char buf[64];
    for (int i = 0; i < kRecords; ++i) {
      double v = 1.0 + 0.000137 * i - 0.5 * (i % 7);
      auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 10).ptr;
      text.append("   ");
      text.append(buf, end);
      text += '\n';
    }
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(grid_file().c_str()); });
    return std::string(name);
  }();
  return path;
}

double read_with_layer(const std::string& path) {
  double sum = 0;
  rec::open(1, path, "OLD");
  double v = 0;
  for (int i = 0; i < kRecords; ++i) {
    rec::read_list(1, {v}, rec::OnEof::Stop);
    sum += v;
  }
  rec::close(1);
  return sum;
}

double read_bare(const std::string& path) {
  static std::vector<char> buf(8192);
  double sum = 0;
  int fd = ::open(path.c_str(), O_RDONLY);
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    char* p = buf.data();
    char* end = p + have;
    while (char* lf = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
      char* q = p;
      while (q < lf && *q == ' ') ++q;
      double v = 0;
      std::from_chars(q, lf, v);
      sum += v;
      p = lf + 1;
    }
    have = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, have);
  }
  ::close(fd);
  return sum;
}

void BM_ReadList(benchmark::State& state) {
  const std::string& path = grid_file();
  for (auto _ : state) benchmark::DoNotOptimize(read_with_layer(path));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadList)->Unit(benchmark::kMillisecond)->Repetitions(7);

void BM_BareSplitFromChars(benchmark::State& state) {
  const std::string& path = grid_file();
  for (auto _ : state) benchmark::DoNotOptimize(read_bare(path));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BareSplitFromChars)->Unit(benchmark::kMillisecond)->Repetitions(7);

const char kRecord[] = "   45.500000   10.250000   1.234567";  // 35 characters

void BM_WriteRecord(benchmark::State& state) {
  rec::open(2, "/dev/null", 4);
  for (auto _ : state) rec::write_record(2, kRecord);
  rec::close(2);
}
BENCHMARK(BM_WriteRecord)->Repetitions(7);

void BM_BareWrite(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  char line[sizeof kRecord + 1];
  std::memcpy(line, kRecord, sizeof kRecord - 1);
  line[sizeof kRecord - 1] = '\r';
  line[sizeof kRecord] = '\n';
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line, sizeof line));
  ::close(fd);
}
BENCHMARK(BM_BareWrite)->Repetitions(7);

// Keeps the times per iteration of each benchmark's repetitions so the ratios of the medians
// (robust to a repetition disturbed by other work on the machine) can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* ours, const char* bare, double limit) const {
    const double a = median(ours);
    const double b = median(bare);
    if (a <= 0 || b <= 0) return;
    std::printf("  %s / %s = %.2f (limit %.2f)\n", ours, bare, a / b, limit);
  }

 private:
  double median(const char* name) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end() || it->second.empty()) return 0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

  std::map<std::string, std::vector<double>> seconds_;
};

// The read ratio from runs of the two loops taken in turn, so both see the same load on the
// machine; the median of the pairs' ratios is printed.
double paired_read_ratio(int pairs) {
  const std::string& path = grid_file();
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_with_layer(path));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_bare(path));
    auto t2 = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                     std::chrono::duration<double>(t2 - t1).count());
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio of the record layer to a bare loop:\n");
  reporter.print_ratio("BM_ReadList", "BM_BareSplitFromChars", 1.5);
  std::printf("  read_list / bare loop, median of 31 runs taken in turn = %.2f (limit 1.50)\n",
              paired_read_ratio(31));
  reporter.print_ratio("BM_WriteRecord", "BM_BareWrite", 1.1);
  benchmark::Shutdown();
  return 0;
}
