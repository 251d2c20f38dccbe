// The record layer against bare loops doing the same job without it.
//
// Reading: the grid loader's pattern, 228,800 one-value records read one statement per value,
// against a loop that splits the same bytes (already in memory) at LF and converts each line
// with std::from_chars. Target: under 1.5 times the bare loop.
// Writing: one 35-character record per statement to /dev/null, against a bare write() of the
// same 37 bytes. Target: one system call per record and nothing else measurable.
// A unit table of one's own reads as fast as the process-wide default table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gridspline/records/records.h>

using namespace gridspline;

namespace {

constexpr int kRecords = 228800;

const std::string& grid_file() {
  static const std::string path = [] {
    char dir[] = "/tmp/records-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    std::string p = std::string(dir) + "/QUARVEL.dat";
    std::ofstream out(p, std::ios::binary);
    char line[64];
    for (int i = 0; i < kRecords; ++i) {
      const double v = 1500.0 + 700.0 * ((i * 7919) % 10007) / 10007.0 - (i % 13) * 0.123456789;
      const int n = std::snprintf(line, sizeof line, "%16.9f\r\n", v);
      out.write(line, n);
    }
    return p;
  }();
  return path;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One pass of the grid loader's reads through the record layer.
double read_list_pass(const std::string& path) {
  double sum = 0;
  rec::open(1, path, "OLD");
  double x = 0;
  for (int i = 0; i < kRecords; ++i) {
    rec::read_list(1, {x}, rec::OnEof::Stop);
    sum += x;
  }
  rec::close(1);
  return sum;
}

// The same pass through a unit table of its own instead of the default one.
double table_pass(rec::UnitTable& units, const std::string& path) {
  double sum = 0;
  units.open(1, path, "OLD");
  double x = 0;
  for (int i = 0; i < kRecords; ++i) {
    units.read_list(1, {x}, rec::OnEof::Stop);
    sum += x;
  }
  units.close(1);
  return sum;
}

// The bare loop over the same bytes, already in memory.
double bare_pass(const std::string& bytes) {
  double sum = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) lf = end;
    const char* q = p;
    while (q < lf && *q == ' ') ++q;
    double x = 0;
    std::from_chars(q, lf, x);
    sum += x;
    p = lf + 1;
  }
  return sum;
}

void BM_ReadList(benchmark::State& state) {
  const std::string& path = grid_file();
  double sum = 0;
  for (auto _ : state) sum += read_list_pass(path);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadList)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_BareSplitFromChars(benchmark::State& state) {
  const std::string bytes = file_bytes(grid_file());
  double sum = 0;
  for (auto _ : state) sum += bare_pass(bytes);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BareSplitFromChars)->Unit(benchmark::kMillisecond)->Repetitions(3);

// The same job with the file read too: chunks of 8192 bytes, records split off in the buffer.
double bare_read_pass(const std::string& path) {
  double sum = 0;
  static char buffer[8192];
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t kept = 0;
    for (;;) {
      const ssize_t got = ::read(fd, buffer + kept, sizeof buffer - kept);
      if (got <= 0) break;
      const char* p = buffer;
      const char* end = buffer + kept + static_cast<std::size_t>(got);
      for (;;) {
        const char* lf =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (lf == nullptr) break;
        const char* q = p;
        while (q < lf && *q == ' ') ++q;
        double x = 0;
        std::from_chars(q, lf, x);
        sum += x;
        p = lf + 1;
      }
      kept = static_cast<std::size_t>(end - p);
      std::memmove(buffer, p, kept);
    }
    ::close(fd);
  }
  return sum;
}

void BM_BareReadSplitFromChars(benchmark::State& state) {
  const std::string& path = grid_file();
  double sum = 0;
  for (auto _ : state) sum += bare_read_pass(path);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BareReadSplitFromChars)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Both passes alternately, so that a change of the machine's load hits both alike: the counter
// "ratio_memory" is the layer's time over the bare loop's on the bytes in memory, "ratio_read"
// over the bare loop that reads the file itself.
void BM_ReadListOverBareInterleaved(benchmark::State& state) {
  const std::string& path = grid_file();
  const std::string bytes = file_bytes(path);
  double ours = 0, bare = 0, bare_read = 0, sum = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    sum += read_list_pass(path);
    const auto t1 = Clock::now();
    sum += bare_pass(bytes);
    const auto t2 = Clock::now();
    sum += bare_read_pass(path);
    const auto t3 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    bare_read += std::chrono::duration<double>(t3 - t2).count();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["ratio_memory"] = bare > 0 ? ours / bare : 0;
  state.counters["ratio_read"] = bare_read > 0 ? ours / bare_read : 0;
}
BENCHMARK(BM_ReadListOverBareInterleaved)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A table of one's own against the default table, taken in turn: "ratio" is the private
// table's time over the default's (the object costs nothing over the process-wide table).
void BM_PrivateTableOverDefaultInterleaved(benchmark::State& state) {
  const std::string& path = grid_file();
  rec::UnitTable units;
  double mine = 0, shared = 0, sum = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    sum += table_pass(units, path);
    const auto t1 = Clock::now();
    sum += read_list_pass(path);
    const auto t2 = Clock::now();
    mine += std::chrono::duration<double>(t1 - t0).count();
    shared += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["ratio"] = shared > 0 ? mine / shared : 0;
}
BENCHMARK(BM_PrivateTableOverDefaultInterleaved)->Unit(benchmark::kMillisecond)->MinTime(2.0);

const std::string kRecord = "   45.5000000     10.2500000   1.2345";  // 37 with CR LF below

void BM_WriteRecord(benchmark::State& state) {
  rec::open(2, "/dev/null", 4);
  const std::string record = kRecord.substr(0, 35);
  for (auto _ : state) rec::write_record(2, record);
  rec::close(2);
}
BENCHMARK(BM_WriteRecord)->Repetitions(3);

void BM_BareWrite(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  const std::string bytes = kRecord.substr(0, 35) + "\r\n";
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) < 0) std::abort();
  }
  ::close(fd);
}
BENCHMARK(BM_BareWrite)->Repetitions(3);

// Batches of records through the layer and through a bare write(), taken in turn: the counter
// "ratio" is the layer's time over the bare loop's.
void BM_WriteRecordOverBareInterleaved(benchmark::State& state) {
  rec::open(2, "/dev/null", 4);
  const int fd = ::open("/dev/null", O_WRONLY);
  const std::string record = kRecord.substr(0, 35);
  const std::string bytes = record + "\r\n";
  double ours = 0, bare = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) rec::write_record(2, record);
    const auto t1 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      if (::write(fd, bytes.data(), bytes.size()) < 0) std::abort();
    }
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  ::close(fd);
  rec::close(2);
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_WriteRecordOverBareInterleaved)->MinTime(1.0);

// After the normal report, the ratios of the interleaved comparisons with their targets (the
// separate runs above give the absolute times; on a loaded machine only ratios taken in turn
// compare like with like).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || !r.aggregate_name.empty()) continue;
      for (const auto& [name, counter] : r.counters) {
        ratios_[r.run_name.function_name + " " + name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    print("read_list / bare split + from_chars of the bytes in memory",
          "BM_ReadListOverBareInterleaved ratio_memory", 1.5);
    print("read_list / bare read() + split + from_chars of the file",
          "BM_ReadListOverBareInterleaved ratio_read", 1.5);
    print("read_list on a table of its own / on the default table",
          "BM_PrivateTableOverDefaultInterleaved ratio", 1.1);
    print("write_record / bare write()", "BM_WriteRecordOverBareInterleaved ratio", 1.1);
  }

 private:
  void print(const char* what, const std::string& key, double target) {
    if (!ratios_.count(key)) return;
    std::printf("ratio %s: %.2f (target under %.1f)\n", what, ratios_[key], target);
  }
  std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
