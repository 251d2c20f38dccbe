// Long load tests, run by `make stress` only: ten million queries stream through with flat memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

#include <gridspline/grid/geometry.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::ScratchDir;

constexpr grid::geometry kGrid = grid::geometry::legacy();

TEST(Stress, TenMillionQueriesInFlatMemory) {
  ScratchDir dir;
  {
    std::FILE* g = std::fopen("QUARVEL.dat", "wb");
    char buf[64];
    for (int k = 0; k < kGrid.nx * kGrid.ny; ++k) {
      // Column is k % nx and row is k / nx, so values run along each row before the next one
      // starts.
      double v = 1.0 + 0.37 * (k % kGrid.nx) * kGrid.step + 0.2 * (k / kGrid.nx) * kGrid.step;
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      *r.ptr++ = '\n';
      std::fwrite(buf, 1, static_cast<std::size_t>(r.ptr - buf), g);
    }
    std::fclose(g);
    std::FILE* q = std::fopen("Input.dat", "wb");
    for (long k = 0; k < 10000000; ++k) {
      // Both moduli are prime, so a pair recurs only after 1117 * 1319 = 1,473,323 queries; the
      // first coordinate spans 36.95 to 47.9984, the second 5.95 to 18.9982.
      std::fprintf(q, "%.6f %.6f\n", 36.95 + static_cast<double>(k % 1117) * 0.0099,
                   5.95 + static_cast<double>(k % 1319) * 0.0099);
    }
    // Closing flushes the buffered tail, which must reach the file before the child reads it.
    std::fclose(q);
  }
  pid_t pid = fork();
  if (pid == 0) {
    execl(GRIDEVAL_EXE, GRIDEVAL_EXE, static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit keeps the forked copy from running the rest of the test
    // suite.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 also returns the child's own resource usage, needed for the peak below.
  wait4(pid, &status, 0, &usage);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat("Output.dat", &st), 0);
  EXPECT_EQ(st.st_size, 37L * 10000000L);
  std::printf("peak resident memory: %ld KB\n", usage.ru_maxrss);
  // Linux counts ru_maxrss in kilobytes, so the bound is 32 MiB, against 370 MB of output.
  EXPECT_LT(usage.ru_maxrss, 32L * 1024);
}

}  // namespace
