// The run-time stop (message line, call-stack listing, exit status), the ends of a run through
// the runner's run_program, the floating-point environment, and the console interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/records/records.h>
#include <gridspline/records/detail/run_stop.h>
#include <gridspline/runner/runner.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::capture;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StopMessage, EveryStopLine) {
  const std::string p = "/data/QUARVEL.dat";
  // The stop code is severity "severe" (0xC0000000) plus the number; the exit status is the
  // code's low 8 bits.
  struct Case {
    int number;
    std::uint32_t code;
    int status;
    std::string line;
  } cases[] = {
      {9, 0xC0000009u, 9,
       "runerr: severe (9): permission to access file denied, unit 1, file " + p},
      {22, 0xC0000016u, 22, "runerr: severe (22): input record too long, unit 1, file " + p},
      {24, 0xC0000018u, 24, "runerr: severe (24): end-of-file during read, unit 1, file " + p},
      {29, 0xC000001Du, 29, "runerr: severe (29): file not found, unit 1, file " + p},
      {30, 0xC000001Eu, 30, "runerr: severe (30): open failure, unit 1, file " + p},
      {38, 0xC0000026u, 38, "runerr: severe (38): error during write, unit 1, file " + p},
      {39, 0xC0000027u, 39, "runerr: severe (39): error during read, unit 1, file " + p},
      {41, 0xC0000029u, 41, "runerr: severe (41): insufficient virtual memory"},
      {42, 0xC000002Au, 42, "runerr: severe (42): no such device, unit 1, file " + p},
      {43, 0xC000002Bu, 43,
       "runerr: severe (43): file name specification error, unit 1, file " + p},
      {47, 0xC000002Fu, 47, "runerr: severe (47): write to READONLY file, unit 1, file " + p},
      {59, 0xC000003Bu, 59, "runerr: severe (59): free-form I/O syntax error, unit 1, file " + p},
      {64, 0xC0000040u, 64, "runerr: severe (64): input conversion error, unit 1, file " + p},
  };
  for (const Case& c : cases) {
    const rec::Stop stop(c.number, 1, p);
    EXPECT_EQ(stop.message_line(), c.line);
    EXPECT_STREQ(stop.what(), c.line.c_str());
    EXPECT_EQ(stop.code(), c.code) << c.number;
    EXPECT_EQ(stop.exit_status(), c.status) << c.number;
  }
  EXPECT_EQ(rec::Stop(38, 6, "/dev/stdout").message_line(),
            "runerr: severe (38): error during write, unit 6, file /dev/stdout");
}

}  // namespace

// A stop raised two calls deep, so the listing has frames of ours to show (external linkage:
// the listing can name only routines the executable exports).
namespace stop_test {
[[gnu::noinline]] void inner_reader(int unit) { rec::raise_stop(rec::kEndOfFileStop, unit); }
[[gnu::noinline]] void outer_reader(int unit) {
  inner_reader(unit);
  asm volatile("");  // keeps the call from becoming a tail call
}
}  // namespace stop_test

namespace {

TEST(StopListing, HeaderAndFrameLines) {
  ScratchDir dir;
  write_file("a.dat", "");
  std::string listing;
  std::string line;
  try {
    rec::open(1, "a.dat", "OLD");
    stop_test::outer_reader(1);
  } catch (const rec::Stop& stop) {
    listing = stop.listing();
    line = stop.message_line();
  }
  rec::close_all();
  EXPECT_EQ(line,
            "runerr: severe (24): end-of-file during read, unit 1, file " + dir.file("a.dat"));
  const auto lines = lines_of(listing);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "Image              PC        Routine            Line        Source             ");
  EXPECT_EQ(listing.back(), '\n');
  // image(17)  PC(8 upper-case hex)  routine(17)  line(10, right-justified)  source
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    SCOPED_TRACE("'" + l + "'");
    ASSERT_GT(l.size(), 60u);
    EXPECT_NE(l[0], ' ');
    EXPECT_EQ(l.substr(17, 2), "  ");
    EXPECT_EQ(l.substr(19, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(l.substr(27, 2), "  ");
    EXPECT_NE(l[29], ' ');
    EXPECT_EQ(l.substr(46, 2), "  ");
    EXPECT_EQ(l.substr(48, 10), "   Unknown");
    EXPECT_EQ(l.substr(58), "  Unknown");
  }
  // Innermost first, and the stop machinery itself left out.
  EXPECT_EQ(lines[1].substr(0, 17), "runner_stops_test");
  EXPECT_EQ(lines[1].substr(29, 17), "inner_reader     ");
  EXPECT_EQ(lines[2].substr(29, 17), "outer_reader     ");
  EXPECT_EQ(listing.find("raise_stop"), std::string::npos);
  EXPECT_EQ(listing.find(" Stop "), std::string::npos);
  EXPECT_NE(listing.find("main             "), std::string::npos);
}

TEST(StopListing, RoutineNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"rec::read_list(int, std::span<rec::ReadItem const, 18446744073709551615ul>, rec::OnEof)",
       "read_list"},
      {"main", "main"},
      {"legacy::INICIO(int const&, int const&, double const&, double const&, double const&)",
       "INICIO"},
      {"testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>"
       "(testing::Test*, void (testing::Test::*)(), char const*)",
       "HandleExceptionsInMethodIfSupported"},
      {"(anonymous namespace)::Statement::next_value(unsigned long)", "next_value"},
      {"rec::detail::Unit::size() const", "size"},
      {"std::vector<int, std::allocator<int> >::push_back(int&&)", "push_back"},
  };
  for (const auto& [demangled, bare] : cases) {
    EXPECT_EQ(rec::detail::bare_routine_name(demangled), bare) << demangled;
  }
}

TEST(RunProgram, EachWayOfEnding) {
  ScratchDir dir;
  // Normal end: nothing printed, status 0, units closed.
  int status = -1;
  auto normal = capture([&] { status = runner::run_program([] { rec::open(2, "out.dat", 4); }); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(normal.err, "");
  EXPECT_EQ(rec::unit_path(2), "");

  // A stop: message line, listing, its message number as the status.
  auto stopped = capture([&] {
    status = runner::run_program([] {
      rec::open(2, "out.dat", 4);
      rec::write_record(2, "kept");
      rec::open(1, "missing.dat", "OLD");
    });
  });
  EXPECT_EQ(status, 29);
  const auto lines = lines_of(stopped.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "runerr: severe (29): file not found, unit 1, file " + dir.file("missing.dat"));
  EXPECT_EQ(lines[1].substr(0, 5), "Image");
  EXPECT_EQ(stopped.err.back(), '\n');
  EXPECT_EQ(stopped.err.find('\r'), std::string::npos);
  EXPECT_EQ(rec::unit_path(2), "");
  EXPECT_EQ(read_file("out.dat"), "kept\r\n");

  // RunAbort: its message as one line, or nothing; its status.
  auto aborted = capture([&] {
    status = runner::run_program(
        [] { throw rec::RunAbort(rec::kCapacityStatus, "too many values"); });
  });
  EXPECT_EQ(status, 71);
  EXPECT_EQ(aborted.err, "too many values\n");
  auto silent = capture([&] {
    status = runner::run_program([] { throw rec::RunAbort(rec::kKernelErrorStatus, ""); });
  });
  EXPECT_EQ(status, 70);
  EXPECT_EQ(silent.err, "");

  // Memory exhausted anywhere in the program is the memory stop.
  auto memory = capture([&] { status = runner::run_program([] { throw std::bad_alloc(); }); });
  EXPECT_EQ(status, 41);
  EXPECT_EQ(lines_of(memory.err).at(0), "runerr: severe (41): insufficient virtual memory");
}

// The body as a named callable: a lambda held in a variable (const or not), a function object
// with state. Each is called once, by reference (no copy).
TEST(RunProgram, TakesNamedCallables) {
  int calls = 0;
  auto body = [&calls] { ++calls; };
  EXPECT_EQ(runner::run_program(body), 0);
  const auto stopping = [&calls] {
    ++calls;
    throw rec::RunAbort(rec::kCapacityStatus, "");
  };
  EXPECT_EQ(runner::run_program(stopping), rec::kCapacityStatus);
  struct Counter {
    int* calls;
    void operator()() { ++*calls; }
  } counter{&calls};
  EXPECT_EQ(runner::run_program(counter), 0);
  EXPECT_EQ(runner::run_program(std::move(counter)), 0);
  EXPECT_EQ(calls, 4);
}

TEST(RunProgram, FloatingPointEnvironment) {
  std::fesetround(FE_UPWARD);
  volatile double zero = 0.0;
  double quotient = 0, invalid = 0, third = 0;
  const int status = runner::run_program([&] {
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    quotient = 1.0 / zero;
    invalid = zero / zero;
    third = 1.0 / (3.0 + zero);
  });
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(quotient, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(invalid));
  EXPECT_EQ(third, 1.0 / 3.0);
}

// A child process running `body` through run_program, with fd 2 going to a file. It writes one
// byte to `ready` (when given) from inside the body.
struct Child {
  pid_t pid = -1;
  std::string err_path;
};

Child start_child(const std::string& err_path, const std::function<void()>& body) {
  Child child;
  child.err_path = err_path;
  child.pid = fork();
  if (child.pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    ::close(err);
    _exit(runner::run_program([&] { body(); }));
  }
  return child;
}

int wait_status(const Child& child) {
  int status = 0;
  waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RunProgram, StopStatusInAProcess) {
  ScratchDir dir;
  write_file("in.dat", "1.5\n");
  const Child child = start_child(dir.file("err.txt"), [] {
    rec::open(1, "in.dat", "OLD");
    rec::open(2, "out.dat", 4);
    double x = 0;
    for (;;) {
      rec::read_list(1, {x}, rec::OnEof::Stop);
      rec::write_record(2, "1.5");
    }
  });
  EXPECT_EQ(wait_status(child), 24);  // the low 8 bits of 0xC0000018
  EXPECT_EQ(read_file("out.dat"), "1.5\r\n");
  EXPECT_EQ(testing_support::first_line(read_file("err.txt")),
            "runerr: severe (24): end-of-file during read, unit 1, file " + dir.file("in.dat"));
}

TEST(Interrupts, EachEventEndsTheRunKeepingTheRecords) {
  struct Case {
    int signal;
    const char* event;
    int status;
  } cases[] = {
      {SIGINT, "control-C", 130},
      {SIGQUIT, "control-BREAK", 1},
      {SIGHUP, "window-CLOSE", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ScratchDir dir;
    write_file("out.dat", std::string(100000, 'o'));
    const std::string record = "   45.5000000     10.2500000   1.2345";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const Child child = start_child(dir.file("err.txt"), [&] {
      rec::open(2, "out.dat", 4);
      // Past the first record (the cut of the old contents), then on in the loop.
      for (int i = 0; i < 3; ++i) rec::write_record(2, record);
      const char byte = 1;
      (void)!write(ready[1], &byte, 1);
      for (;;) rec::write_record(2, record);
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    kill(child.pid, c.signal);
    EXPECT_EQ(wait_status(child), c.status);
    EXPECT_EQ(read_file("err.txt"),
              std::string("runerr: error (200): program aborting due to ") + c.event + " event\n");
    const std::string out = read_file("out.dat");
    const std::string full = record + "\r\n";
    ASSERT_GT(out.size(), 0u);
    ASSERT_EQ(out.size() % full.size(), 0u) << "a record was cut or old bytes were left";
    for (std::size_t at = 0; at < out.size(); at += full.size()) {
      ASSERT_EQ(out.compare(at, full.size(), full), 0) << "at " << at;
    }
  }
}

TEST(Interrupts, UnwrittenOutputEndsEmptyInputsUntouched) {
  ScratchDir dir;
  const std::string old_text = "old 1\r\nold 2\r\nold 3\r\n";
  write_file("out.dat", old_text);
  write_file("in.dat", old_text);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const Child child = start_child(dir.file("err.txt"), [&] {
    rec::open(1, "in.dat", "OLD");
    rec::open(2, "out.dat", 4);
    const char byte = 1;
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  });
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child.pid, SIGINT);
  EXPECT_EQ(wait_status(child), 130);
  EXPECT_EQ(read_file("out.dat"), "");
  EXPECT_EQ(read_file("in.dat"), old_text);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Only the default table's files are cut back at an interrupt. A table of one's own using the
// same unit number must not take the default table's place in what the handler sees.
TEST(Interrupts, OnlyTheDefaultTableIsCut) {
  ScratchDir dir;
  const std::string old_text = "old 1\r\nold 2\r\n";
  write_file("out.dat", old_text);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const Child child = start_child(dir.file("err.txt"), [&] {
    rec::open(2, "out.dat", 4);
    rec::UnitTable mine;
    mine.open(2, "mine.dat", 4);
    mine.write_record(2, "mine 1");
    mine.close(2);
    mine.open(2, "mine.dat", 1);
    const char byte = 1;
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  });
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child.pid, SIGINT);
  EXPECT_EQ(wait_status(child), 130);
  EXPECT_EQ(read_file("out.dat"), "");
  EXPECT_EQ(read_file("mine.dat"), "mine 1\r\n");
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
