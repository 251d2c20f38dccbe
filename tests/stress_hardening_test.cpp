// Unbounded records, run by `make stress` only: endless or huge inputs must end in their stop
// within bounded memory, never buffer gigabytes first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "tests/support/child.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ChildResult;
using testing_support::ChildLaunch;
using testing_support::first_line;
using testing_support::ScratchDir;
using testing_support::write_file;

[[maybe_unused]] const bool g_sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr double kStep = 13421773.0 / 536870912.0;

std::string grid_text() {
  std::string s;
  char buf[64];
  for (int k = 0; k < 520 * 440; ++k) {
    const double v = 1.0 + 0.37 * (k % 520) * kStep + 0.2 * (k / 520) * kStep;
    s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    s += '\n';
  }
  return s;
}

std::string line_for(int number, const char* text, int unit, const std::string& path) {
  return "runerr: severe (" + std::to_string(number) + "): " + text + ", unit " +
         std::to_string(unit) + ", file " + path;
}

// Far less memory than the input: a program that buffers it first cannot get to its verdict.
constexpr long long kTightMemory = 512LL << 20;

TEST(StressRecords, EndlessNulsAsObservationsAreASyntaxErrorAtOnce) {
  ScratchDir dir;
  write_file("QUARVEL.dat", grid_text());
  ChildLaunch launch;
  launch.exe = GRIDSCREEN_EXE;
  launch.args = {"/dev/zero", "1.0", "2", "2"};
  launch.cwd = dir.path();
  launch.address_space_limit = kTightMemory;
  launch.timeout_seconds = 60;
  const ChildResult r = testing_support::run_child(launch);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 59) << r.err;
  EXPECT_EQ(first_line(r.err), line_for(59, "free-form I/O syntax error", 1, "/dev/zero"));
}

TEST(StressRecords, SixGigabytesOfNulsAreASyntaxErrorAtTheFirstByte) {
  ScratchDir dir;
  write_file("QUARVEL.dat", grid_text());
  {
    const int fd = ::open("Input.dat", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 6LL << 30), 0);  // sparse: no disk space taken
    ::close(fd);
  }
  ChildLaunch launch;
  launch.exe = GRIDEVAL_EXE;
  launch.cwd = dir.path();
  launch.address_space_limit = kTightMemory;
  launch.timeout_seconds = 60;
  const ChildResult r = testing_support::run_child(launch);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 59) << r.err;
  EXPECT_EQ(first_line(r.err),
            line_for(59, "free-form I/O syntax error", 1, dir.file("Input.dat")));
  EXPECT_EQ(testing_support::read_file("Output.dat"), "");
}

// A record of valid text (blanks) longer than the 1 GiB record limit: the record-too-long stop.
TEST(StressRecords, RecordBeyondTheLimitIsTheRecordTooLongStop) {
  ScratchDir dir;
  write_file("QUARVEL.dat", grid_text());
  ASSERT_EQ(::mkfifo("Input.dat", 0644), 0);
  // 1 GiB and a little of blanks after the first value, fed through the FIFO (no disk used).
  testing_support::FifoWriter writer("Input.dat", "40.0" + std::string((1LL << 30) + 4096, ' ') +
                                                      " 10.0\n");
  ChildLaunch launch;
  launch.exe = GRIDEVAL_EXE;
  launch.cwd = dir.path();
  launch.address_space_limit = 4LL << 30;
  launch.timeout_seconds = 300;
  const ChildResult r = testing_support::run_child(launch);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 22) << r.err;
  EXPECT_EQ(first_line(r.err), line_for(22, "input record too long", 1, dir.file("Input.dat")));
}

// Just within the limit, the same record is read.
TEST(StressRecords, RecordWithinTheLimitIsRead) {
  ScratchDir dir;
  write_file("QUARVEL.dat", grid_text());
  ASSERT_EQ(::mkfifo("Input.dat", 0644), 0);
  testing_support::FifoWriter writer("Input.dat",
                                     "40.0" + std::string((1LL << 30) - 16, ' ') + "10.0\n");
  ChildLaunch launch;
  launch.exe = GRIDEVAL_EXE;
  launch.cwd = dir.path();
  launch.address_space_limit = 4LL << 30;
  launch.timeout_seconds = 300;
  const ChildResult r = testing_support::run_child(launch);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::read_file("Output.dat").size(), 37u);
}

}  // namespace
