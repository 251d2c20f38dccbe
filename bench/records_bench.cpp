// Record layer cost against bare loops doing only the unavoidable work.
//
// Reading: the grid loader's pattern, 228,800 records of one value each, one read statement
// per value, against a loop that reads the same file in 64 KiB chunks, splits it at LF and calls
// std::from_chars on each line. Writing: one 35-character record per statement to /dev/null
// against a bare write() loop of the same 37 bytes. The ratios printed at the end hold on a
// noisy machine where absolute times do not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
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

void BM_ReadList(benchmark::State& state) {
  const std::string& path = grid_file();
  double sum = 0;
  for (auto _ : state) {
    rec::open(1, path, "OLD");
    double v = 0;
    for (int i = 0; i < kRecords; ++i) {
      rec::read_list(1, {v}, rec::OnEof::Stop);
      sum += v;
    }
    rec::close(1);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadList)->Unit(benchmark::kMillisecond);

void BM_BareSplitFromChars(benchmark::State& state) {
  const std::string& path = grid_file();
  std::vector<char> buf(1 << 16);
  double sum = 0;
  for (auto _ : state) {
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
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BareSplitFromChars)->Unit(benchmark::kMillisecond);

const char kRecord[] = "   45.500000   10.250000   1.234567";  // 35 characters

void BM_WriteRecord(benchmark::State& state) {
  rec::open(2, "/dev/null", 4);
  for (auto _ : state) rec::write_record(2, kRecord);
  rec::close(2);
}
BENCHMARK(BM_WriteRecord);

void BM_BareWrite(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  char line[sizeof kRecord + 1];
  std::memcpy(line, kRecord, sizeof kRecord - 1);
  line[sizeof kRecord - 1] = '\r';
  line[sizeof kRecord] = '\n';
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line, sizeof line));
  ::close(fd);
}
BENCHMARK(BM_BareWrite);

// Keeps the time per iteration of each benchmark so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* ours, const char* bare, double limit) const {
    auto a = seconds_.find(ours);
    auto b = seconds_.find(bare);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    std::printf("  %s / %s = %.2f (limit %.2f)\n", ours, bare, a->second / b->second, limit);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio of the record layer to a bare loop:\n");
  reporter.print_ratio("BM_ReadList", "BM_BareSplitFromChars", 1.5);
  reporter.print_ratio("BM_WriteRecord", "BM_BareWrite", 1.1);
  benchmark::Shutdown();
  return 0;
}
