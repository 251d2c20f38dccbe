// The gridscreen and matrix2grid programs run as child processes: argument errors, --help, a
// normal run compared byte for byte, and the exit status of a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::file_exists;
using testing_support::first_line;
using testing_support::ProcResult;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::fixed;
using testing_support::records;

// Starts the two command-line tools as child processes and checks what a user would see: exit
// status, both output streams and the files left in the directory. Argument errors go through one
// shared checker, which compares sorted directory listings to show that a refused run created
// nothing. Normal runs use a grid whose splines are known in advance, so reports and data files
// can be compared as exact text. The thread-count test changes the environment for the length of a
// run and compares each result with the single-threaded one.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The evaluation program's grid, all zero: every spline of every order is 0 everywhere.
void write_zero_quarvel(const ScratchDir& dir) {
  std::string text;
  constexpr grid::geometry g = grid::geometry::legacy();
  // Two bytes for each value: the digit and its line end.
  text.reserve(static_cast<std::size_t>(g.nx * g.ny) * 2);
  for (int k = 0; k < g.nx * g.ny; ++k) text += "0\n";
  write_file(dir.file("QUARVEL.dat"), text);
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // the line on standard error, without its line end
};

// Runs the program once per case in a new directory holding the given files. They exist so that a
// refusal comes from the arguments and not from a file that could not be found.
void expect_usage_errors(const std::string& exe, const std::vector<UsageCase>& cases,
                         const std::vector<std::string>& files) {
  for (const UsageCase& k : cases) {
    std::string shown;
    // Brackets make an empty or blank argument visible in the failure trace.
    for (const auto& a : k.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    ScratchDir dir;
    for (const auto& f : files) write_file(dir.file(f), "1 2 3\n");
    const ProcResult r = run_program(exe, k.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k.message + "\n");
    // Nothing was opened or created.
    std::vector<std::string> want = files;
    // The listing comes back sorted, so the expected names need the same order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(dir.path()), want);
  }
}

TEST(GridscreenTool, ArgumentErrors) {
  const std::string u = "; usage: gridscreen OBSFILE TOL KXMAX KYMAX";
  // One character over the limit of 100. A file of this name is created as well, so the length is
  // the sole reason to refuse it.
  const std::string name101(101, 'o');
  // Text that does not parse in full, such as 0.5x or 3e0, is reported as not a number or not an
  // integer. inf and nan do parse and fail at the next check instead, and the orders 1 and 11 lie
  // just outside the accepted range.
  expect_usage_errors(
      GRIDSCREEN_EXE,
      {
          {{}, "gridscreen: expected 4 arguments, got 0" + u},
          {{"obs.dat", "1", "2"}, "gridscreen: expected 4 arguments, got 3" + u},
          {{"obs.dat", "1", "2", "2", "2"}, "gridscreen: expected 4 arguments, got 5" + u},
          {{"obs.dat", "one", "2", "2"}, "gridscreen: TOL 'one' is not a number" + u},
          {{"obs.dat", "0.5x", "2", "2"}, "gridscreen: TOL '0.5x' is not a number" + u},
          {{"obs.dat", "", "2", "2"}, "gridscreen: TOL '' is not a number" + u},
          {{"obs.dat", "0", "2", "2"}, "gridscreen: TOL '0' is not positive and finite" + u},
          {{"obs.dat", "-0.5", "2", "2"}, "gridscreen: TOL '-0.5' is not positive and finite" + u},
          {{"obs.dat", "inf", "2", "2"}, "gridscreen: TOL 'inf' is not positive and finite" + u},
          {{"obs.dat", "nan", "2", "2"}, "gridscreen: TOL 'nan' is not positive and finite" + u},
          {{"obs.dat", "1", "two", "2"}, "gridscreen: KXMAX 'two' is not an integer" + u},
          {{"obs.dat", "1", "2.5", "2"}, "gridscreen: KXMAX '2.5' is not an integer" + u},
          {{"obs.dat", "1", "2", "3e0"}, "gridscreen: KYMAX '3e0' is not an integer" + u},
          {{"obs.dat", "1", "1", "2"}, "gridscreen: KXMAX = 1 is outside 2..10" + u},
          {{"obs.dat", "1", "2", "11"}, "gridscreen: KYMAX = 11 is outside 2..10" + u},
          {{"obs.dat", "1", "-3", "2"}, "gridscreen: KXMAX = -3 is outside 2..10" + u},
          {{"   ", "1", "2", "2"}, "gridscreen: OBSFILE is empty" + u},
          {{name101, "1", "2", "2"}, "gridscreen: OBSFILE is longer than 100 characters" + u},
      },
      {"QUARVEL.dat", "obs.dat", name101});
}

TEST(Matrix2gridTool, ArgumentErrors) {
  const std::string u = "; usage: matrix2grid NCOL NROW";
  // 99999999999 does not fit a 32-bit integer and is reported as no integer rather than as out of
  // range. The row limit is checked on NCOL + 1, so 100000 is already one too many.
  expect_usage_errors(
      MATRIX2GRID_EXE,
      {
          {{}, "matrix2grid: expected 2 arguments, got 0" + u},
          {{"3"}, "matrix2grid: expected 2 arguments, got 1" + u},
          {{"3", "2", "1"}, "matrix2grid: expected 2 arguments, got 3" + u},
          {{"x", "2"}, "matrix2grid: NCOL 'x' is not an integer" + u},
          {{"3", "2.5"}, "matrix2grid: NROW '2.5' is not an integer" + u},
          {{"99999999999", "2"}, "matrix2grid: NCOL '99999999999' is not an integer" + u},
          {{"-1", "2"}, "matrix2grid: NCOL = -1 is negative" + u},
          {{"3", "-1"}, "matrix2grid: NROW = -1 is negative" + u},
          {{"100000", "1"},
           "matrix2grid: NCOL + 1 = 100001 exceeds the row capacity of 100000" + u},
      },
      {"matrix.dat"});
}

TEST(Tools, Help) {
  for (const std::string exe : {GRIDSCREEN_EXE, MATRIX2GRID_EXE}) {
    SCOPED_TRACE(exe);
    ScratchDir dir;
    const ProcResult r = run_program(exe, {"--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A result of 0 from rfind with start 0 means that the line begins with the given text.
    EXPECT_EQ(first_line(r.out).rfind("usage: ", 0), 0u) << r.out;
    // The directory starts out empty and must stay so: help needs no input file and leaves nothing
    // behind.
    EXPECT_TRUE(listing(dir.path()).empty());
  }
}

// The full program geometry on a zero grid: every pair ties, so the last one scanned, (3, 2),
// is chosen; the out-of-window observation is passed on to valores.dat ahead of the accepted one.
TEST(GridscreenTool, NormalRun) {
  ScratchDir dir;
  write_zero_quarvel(dir);
  // Each line is longitude, latitude, value. Longitude 5.5 lies west of the window, which leaves
  // two points. Against a zero spline their differences are -0.25 and -3, with mean -1.625 and
  // standard deviation 1.375. With a tolerance of 1, the point with value 3 is the one deleted.
  write_file(dir.file("obs.dat"), "10.25 45.5 0.25\n12 40 3\n5.5 40 1\n");
  const ProcResult r = run_program(GRIDSCREEN_EXE, {"obs.dat", "1", "3", "2"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, records({"  ", " Data points in file =           3", "  ",
                            " Data window (lat. N):   37.00000       47.97500    ",
                            " Data window (long. E):   6.000000       18.97500    ", "  ",
                            " ... data points in this window =           2", " ",
                            " Order in the X-direction=           3",
                            " Order in the Y-direction=           2", " ",
                            " Mean =" + fixed("-1.625000"), " St. D. =" + fixed("1.375000"), "  ",
                            " ", " ", " Data points deleted  =           1", " "}));
  EXPECT_EQ(read_file(dir.file("valores.dat")),
            records({fixed("5.500000") + fixed("40.00000") + fixed("1.000000"),
                     fixed("10.25000") + fixed("45.50000") + fixed("0.2500000")}));
  // The deleted point is written with a fourth column, which is 0 on this grid.
  EXPECT_EQ(read_file(dir.file("valores_malos.dat")),
            records({fixed("12.00000") + fixed("40.00000") + fixed("3.000000") +
                     "  0.0000000E+00"}));
}

// Sets an environment variable for the programs the test starts, and restores it.
class ScopedEnv {
 public:
  // The old value is copied before the variable changes, because setenv may invalidate the pointer
  // that getenv returned. The name is kept as a pointer and must outlive the object; the tests
  // pass string literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  // A variable that was unset before is removed again, not left as an empty string.
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  // A null pointer removes the variable, which differs from setting it to "": the program refuses
  // an empty value but accepts an unset one.
  void set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set at construction.
  std::optional<std::string> saved_;
};

// GRIDSCREEN_THREADS must be a positive integer, checked with the arguments before any file is
// touched; whatever it is, the console, the files and the status are the single thread's. The
// grid's first row alternates near the largest double, so the builds of most pairs warn and the
// order of their messages shows; thread counts beyond the 9 pairs included.
TEST(GridscreenTool, ThreadCountFromTheEnvironment) {
  const std::string u = "; usage: gridscreen OBSFILE TOL KXMAX KYMAX";
  // An empty value counts as set and is refused, and so is a leading blank, while the plus sign in
  // "+100" further down is accepted.
  for (const char* bad : {"", "0", "-2", "two", "1.5", " 3", "99999999999"}) {
    SCOPED_TRACE(std::string("[") + bad + "]");
    ScopedEnv env("GRIDSCREEN_THREADS", bad);
    ScratchDir dir;
    // One value cannot fill the grid, so a program that read this file first would not get as far
    // as the expected message.
    write_file(dir.file("QUARVEL.dat"), "1\n");
    write_file(dir.file("obs.dat"), "1 2 3\n");
    const ProcResult r = run_program(GRIDSCREEN_EXE, {"obs.dat", "1", "2", "2"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "gridscreen: GRIDSCREEN_THREADS '" + std::string(bad) +
                  "' is not a positive integer" + u + "\n");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"QUARVEL.dat", "obs.dat"}));
  }

  ScratchDir dir;
  std::string text;
  constexpr grid::geometry g = grid::geometry::legacy();
  for (int j = 0; j < g.ny; ++j) {
    // Even columns of the first row get -1.7e308 and odd ones 1.7e308. Neighbours differ by
    // 3.4e308, more than a double can hold, so arithmetic on them overflows.
    for (int i = 0; i < g.nx; ++i) text += j > 0 ? "0\n" : i % 2 ? "1.7e308\n" : "-1.7e308\n";
  }
  write_file(dir.file("QUARVEL.dat"), text);
  write_file(dir.file("obs.dat"), "10.25 45.5 0.25\n12 40 3\n5.5 40 1\n");
  // Joins the status, both streams and both data files into one string, so a single comparison
  // covers them all. The variable is restored when the lambda returns, before the next run sets
  // its own value.
  auto run = [&](const char* threads) {
    ScopedEnv env("GRIDSCREEN_THREADS", threads);
    // Orders 2 to 4 in both directions give the 9 pairs.
    const ProcResult r = run_program(GRIDSCREEN_EXE, {"obs.dat", "1", "4", "4"}, dir.path());
    return std::to_string(r.status) + "|" + r.out + "|" + r.err + "|" +
           read_file(dir.file("valores.dat")) + "|" + read_file(dir.file("valores_malos.dat"));
  };
  const std::string one = run("1");
  // The baseline has to contain a warning, or comparing the runs would say nothing about the order
  // of messages. The next check reads the status from the front of the string.
  EXPECT_NE(one.find("ERROR 2 from DBS2IN"), std::string::npos) << one;
  EXPECT_EQ(one.rfind("0|", 0), 0u) << one;
  // The cast gives all the list's elements one type; a bare nullptr would keep the loop from
  // deducing it. The null entry runs with the variable unset.
  for (const char* threads : {"2", "3", "+100", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(threads ? threads : "unset");
    EXPECT_EQ(run(threads), one);
  }
}

// Removes one cause at a time: first the grid is missing while the observations exist, then the
// grid is there and the observation file is not. In the second run the report must not have begun
// when the program stops.
TEST(GridscreenTool, StopExitStatus) {
  ScratchDir dir;
  write_file(dir.file("obs.dat"), "10.25 45.5 0.25\n");
  ProcResult r = run_program(GRIDSCREEN_EXE, {"obs.dat", "1", "2", "2"}, dir.path());
  EXPECT_EQ(r.status, 29);
  EXPECT_EQ(first_line(r.err),
            "runerr: severe (29): file not found, unit 1, file " + dir.file("QUARVEL.dat"));

  write_zero_quarvel(dir);
  r = run_program(GRIDSCREEN_EXE, {"missing.dat", "1", "2", "2"}, dir.path());
  EXPECT_EQ(r.status, 29);
  EXPECT_EQ(first_line(r.err),
            "runerr: severe (29): file not found, unit 1, file " + dir.file("missing.dat"));
  EXPECT_EQ(r.out, "");
}

TEST(Matrix2gridTool, NormalRunAndStop) {
  ScratchDir dir;
  // With NCOL 2 the third number of each row, 9, does not reach grid.dat. The rest is written row
  // by row, one value to a record.
  write_file(dir.file("matrix.dat"), "1 2 9\n3.5 -4 9\n");
  ProcResult r = run_program(MATRIX2GRID_EXE, {"2", "2"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("grid.dat")), "   1.00000000000000     \r\n"
                                              "   2.00000000000000     \r\n"
                                              "   3.50000000000000     \r\n"
                                              "  -4.00000000000000     \r\n");

  // Asks for three rows from a file of two, so the read meets the end of the file and the program
  // stops with status 24.
  r = run_program(MATRIX2GRID_EXE, {"2", "3"}, dir.path());
  EXPECT_EQ(r.status, 24);
  EXPECT_EQ(first_line(r.err),
            "runerr: severe (24): end-of-file during read, unit 1, file " + dir.file("matrix.dat"));
}

}  // namespace
