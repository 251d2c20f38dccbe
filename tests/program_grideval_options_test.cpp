// The command line of grideval: what each option sets, and the one-line reason for each refusal.
#include <gridspline/driver/options.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/grid/model.h>
#include "support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::file_exists;
using testing_support::first_line;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

using driver::parsed_command;
using action = parsed_command::action;

parsed_command parse(std::vector<std::string_view> args) {
  return driver::parse_command_line(args);
}

TEST(GridevalOptions, NoArgumentsIsTheLegacyRun) {
  const parsed_command p = parse({});
  ASSERT_EQ(p.what, action::run);
  EXPECT_TRUE(p.config.legacy);
  EXPECT_EQ(p.config.grid, "QUARVEL.dat");
  EXPECT_EQ(p.config.input, "Input.dat");
  EXPECT_EQ(p.config.output, "Output.dat");
  EXPECT_FALSE(p.config.nodes || p.config.origin || p.config.step);
  EXPECT_EQ(p.config.kx, 3);
  EXPECT_EQ(p.config.ky, 3);
  EXPECT_EQ(p.config.format, driver::record_format::fixed);
}

TEST(GridevalOptions, EveryOptionSetsItsPart) {
  const parsed_command p =
      parse({"--grid", "m.nc", "--nodes", "+12", "7", "--origin", "-33.5", "1e2", "--step",
             "0.02500000037252902984619140625", "--order", "5", "2", "--input", "-", "--output",
             "out.txt", "--format", "full", "--var", "depth"});
  ASSERT_EQ(p.what, action::run) << p.error;
  const driver::run_config& c = p.config;
  EXPECT_FALSE(c.legacy);
  EXPECT_EQ(c.grid, "m.nc");
  EXPECT_EQ(c.nodes, (driver::node_counts{12, 7}));
  EXPECT_EQ(c.origin, (driver::grid_origin{-33.5, 100.0}));
  EXPECT_EQ(c.step, 13421773.0 / 536870912.0);  // that decimal is the single nearest 0.025
  EXPECT_EQ(c.kx, 5);
  EXPECT_EQ(c.ky, 2);
  EXPECT_EQ(c.input, "-");
  EXPECT_EQ(c.output, "out.txt");
  EXPECT_EQ(c.format, driver::record_format::full);
  EXPECT_EQ(c.var, "depth");
}

TEST(GridevalOptions, AnyOptionLeavesTheLegacyRun) {
  const parsed_command p = parse({"--format", "fixed"});
  ASSERT_EQ(p.what, action::run);
  EXPECT_FALSE(p.config.legacy);
}

TEST(GridevalOptions, HelpAndVersionWinWhereverTheyStand) {
  EXPECT_EQ(parse({"--help"}).what, action::help);
  EXPECT_EQ(parse({"--bogus", "--help"}).what, action::help);
  EXPECT_EQ(parse({"--grid", "--help"}).what, action::help);
  EXPECT_EQ(parse({"--version"}).what, action::version);
  EXPECT_EQ(parse({"--order", "1", "1", "--version"}).what, action::version);
  EXPECT_EQ(parse({"--version", "--help"}).what, action::help);
}

TEST(GridevalOptions, RefusalsSayWhy) {
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-g"}, "unknown option '-g'"},
      {{"QUARVEL.dat"}, "unexpected argument 'QUARVEL.dat'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--grid"}, "--grid needs a FILE"},
      {{"--grid", ""}, "--grid needs a FILE, not an empty name"},
      {{"--grid", "a", "--grid", "b"}, "--grid is given more than once"},
      {{"--nodes", "520"}, "--nodes needs NX NY"},
      {{"--nodes", "520", "x"}, "--nodes NY 'x' is not an integer"},
      {{"--nodes", "52.0", "440"}, "--nodes NX '52.0' is not an integer"},
      {{"--nodes", "0", "440"}, "--nodes NX 0 is not positive"},
      {{"--nodes", "520", "-4"}, "--nodes NY -4 is not positive"},
      {{"--nodes", "99999999999", "4"}, "--nodes NX '99999999999' is not an integer"},
      {{"--nodes", "2", "440"}, "--nodes NX 2 is below the order KX 3"},
      {{"--nodes", "520", "4", "--order", "3", "5"}, "--nodes NY 4 is below the order KY 5"},
      {{"--origin", "37"}, "--origin needs LAT0 LON0"},
      {{"--origin", "nan", "6"}, "--origin LAT0 'nan' is not a finite number"},
      {{"--origin", "37", "1e999"}, "--origin LON0 '1e999' is not a finite number"},
      {{"--origin", "37", "6x"}, "--origin LON0 '6x' is not a finite number"},
      {{"--step", "0"}, "--step '0' is not positive"},
      {{"--step", "-0.025"}, "--step '-0.025' is not positive"},
      {{"--step", "inf"}, "--step 'inf' is not a finite number"},
      {{"--step", ""}, "--step '' is not a finite number"},
      {{"--order", "3", "11"}, "--order KY 11 is outside 2..10"},
      {{"--order", "1", "3"}, "--order KX 1 is outside 2..10"},
      {{"--order", "three", "3"}, "--order KX 'three' is not an integer"},
      {{"--format", "FULL"}, "--format 'FULL' is neither fixed nor full"},
      {{"--format"}, "--format needs fixed or full"},
      {{"--var", ""}, "--var needs a NAME, not an empty one"},
      {{"--input", "a", "--output"}, "--output needs a FILE"},
  };
  for (const auto& c : cases) {
    const parsed_command p = parse(c.args);
    EXPECT_EQ(p.what, action::usage_error) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(GridevalOptions, TextsBeginWithTheUsage) {
  const std::string usage(driver::usage_line());
  EXPECT_EQ(usage.rfind("usage: grideval [--grid FILE]", 0), 0u);
  EXPECT_EQ(usage.find('\n'), std::string::npos);
  EXPECT_EQ(driver::help_text().rfind(usage + "\n", 0), 0u);
  EXPECT_EQ(driver::version_text().rfind("grideval ", 0), 0u);
  EXPECT_EQ(driver::version_text().back(), '\n');
}

// ---------------------------------------------------------------------------------------------
// The program

// A 6 x 5 grid from 40 N, 8 E by 0.5 degrees, values in the thousands (rows south to north).
double small_value(int i, int j) { return 1500.0 + 250.0 * i - 90.0 * j + 7.5 * i * j; }

std::string small_grid_text() {
  std::string t;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 6; ++i) t += std::to_string(small_value(i, j)) + "\n";
  }
  return t;
}

const std::vector<std::string> kSmall = {"--grid", "small.txt", "--nodes", "6", "5",
                                         "--origin", "40", "8", "--step", "0.5"};

std::vector<std::string> small(std::vector<std::string> more) {
  std::vector<std::string> args = kSmall;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

constexpr const char* kQueries = "40 8\n41.3 9.7\n42 10.5\n39.9 9\n";

TEST(GridevalProgram, OptionCases) {
  const std::string usage(driver::usage_line());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;                  // first line; {dir} is the scratch directory
    std::vector<std::string> exist;  // of Output.dat and r.txt, the ones there afterwards
  } cases[] = {
      {{"--help"}, 0, "", {}},
      {{"--version"}, 0, "", {}},
      {{"--bogus"}, 2, "grideval: unknown option '--bogus'; " + usage, {}},
      {{"--order", "1", "3"}, 2, "grideval: --order KX 1 is outside 2..10; " + usage, {}},
      {small({"--nodes", "6", "5"}), 2, "grideval: --nodes is given more than once; " + usage, {}},
      {small({"--input", "q.dat"}), 0, "", {"Output.dat"}},
      {small({"--input", "q.dat", "--output", "r.txt", "--format", "full"}), 0, "", {"r.txt"}},
      {small({"--input", "q.dat", "--output", "-"}), 0, "", {}},
      {{"--grid", "small.txt", "--input", "q.dat"}, 65,
       "grideval: small.txt: holds 30 values, but 520 x 440 nodes need 228800", {}},
      {{"--grid", "small.txt", "--nodes", "5", "5", "--input", "q.dat"}, 65,
       "grideval: small.txt: holds 30 values, but 5 x 5 nodes need 25", {}},
      {{"--grid", "small.txt", "--nodes", "7", "5", "--input", "q.dat"}, 65,
       "grideval: small.txt: holds 30 values, but 7 x 5 nodes need 35", {}},
      {small({"--var", "z"}), 65,
       "grideval: small.txt: is a text grid, but --var z names a netCDF variable", {}},
      {{"--grid", "none.txt", "--nodes", "6", "5"}, 29,
       "runerr: severe (29): file not found, unit 1, file {dir}/none.txt", {}},
      {small({"--input", "none.dat"}), 29,
       "runerr: severe (29): file not found, unit 1, file {dir}/none.dat", {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ScratchDir dir;
    write_file("small.txt", small_grid_text());
    write_file("q.dat", kQueries);
    const auto r = testing_support::run_program(GRIDEVAL_EXE, c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    std::string err = c.err;
    if (const auto at = err.find("{dir}"); at != std::string::npos) err.replace(at, 5, dir.path());
    EXPECT_EQ(first_line(r.err), err);
    for (const char* f : {"Output.dat", "r.txt"}) {
      const bool expected = std::find(c.exist.begin(), c.exist.end(), f) != c.exist.end();
      EXPECT_EQ(file_exists(f), expected) << f;
    }
  }
}

TEST(GridevalProgram, HelpAndVersionTouchNoFileAndSayWhatTheyAre) {
  ScratchDir dir;
  write_file("Output.dat", "an earlier run\r\n");
  const auto help = testing_support::run_program(GRIDEVAL_EXE, {"--help"}, dir.path());
  EXPECT_EQ(help.out, driver::help_text());
  const auto version = testing_support::run_program(GRIDEVAL_EXE, {"--version"}, dir.path());
  EXPECT_EQ(version.out, driver::version_text());
  EXPECT_EQ(read_file("Output.dat"), "an earlier run\r\n");
  // A text that cannot be written is not a success.
  const int status = std::system((std::string(GRIDEVAL_EXE) + " --help > /dev/full").c_str());
  EXPECT_EQ(WEXITSTATUS(status), driver::kHelpWriteStatus);
}

// The legacy run and the same run spelled out in options write the same bytes.
TEST(GridevalProgram, LegacyRunEqualsItsOptions) {
  ScratchDir dir;
  std::string grid;
  for (int j = 0; j < 440; ++j) {
    for (int i = 0; i < 520; ++i) {
      grid += std::to_string(5.0 + 2.0 * std::sin(0.05 * i) * std::cos(0.04 * j)) + "\n";
    }
  }
  write_file("QUARVEL.dat", grid);
  write_file("Input.dat",
             "37 6\n45.5 10.25\n47.975 18\n42 18.975\n42 18.9750003\n36.99999999 10\n"
             "40.1234567 7.7654321\n47.97499847412109375 18.9750003814697265625\n");
  ASSERT_EQ(testing_support::run_program(GRIDEVAL_EXE, {}, dir.path()).status, 0);
  const std::string legacy = read_file("Output.dat");
  ASSERT_EQ(std::rename("Output.dat", "legacy.dat"), 0);
  const auto r = testing_support::run_program(
      GRIDEVAL_EXE,
      {"--grid", "QUARVEL.dat", "--nodes", "520", "440", "--origin", "37", "6", "--step",
       "0.02500000037252902984619140625", "--order", "3", "3"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file("Output.dat"), legacy);
  EXPECT_EQ(legacy.size(), 8 * 37u);
}

// Every number of a full record reads back to the double the core computes.
TEST(GridevalProgram, FullRecordsReadBackToTheCoresDoubles) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  std::string queries;
  std::vector<std::pair<double, double>> points;
  for (int k = 0; k < 200; ++k) {
    const double lat = 39.9 + 0.011 * k, lon = 7.95 + 0.0137 * k;
    points.emplace_back(lat, lon);
    char buf[64];
    queries += std::string(buf, std::to_chars(buf, buf + 64, lat).ptr) + " ";
    queries += std::string(buf, std::to_chars(buf, buf + 64, lon).ptr) + "\n";
  }
  write_file("q.dat", queries);
  const auto r = testing_support::run_program(
      GRIDEVAL_EXE, small({"--input", "q.dat", "--output", "-", "--format", "full", "--order", "4",
                           "3"}),
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  grid::geometry g{6, 5, 40.0, 8.0, 0.5};
  std::vector<double> values;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 6; ++i) values.push_back(std::stod(std::to_string(small_value(i, j))));
  }
  grid::model m;
  ASSERT_EQ(grid::model::build(g, values, 4, 3, [](const spline::message&) {}, m),
            spline::build_status::ok);

  const char* p = r.out.data();
  const char* end = r.out.data() + r.out.size();
  int outside = 0;
  for (const auto& [lat, lon] : points) {
    double got[3];
    for (int n = 0; n < 3; ++n) {
      if (n == 2 && std::string_view(p, 4) == "nan\n") {
        got[2] = std::nan("");
        p += 3;
      } else {
        const auto f = std::from_chars(p, end, got[n]);
        ASSERT_EQ(f.ec, std::errc{});
        p = f.ptr;
      }
      ASSERT_EQ(*p++, n < 2 ? ' ' : '\n');
    }
    EXPECT_EQ(got[0], lat);
    EXPECT_EQ(got[1], lon);
    const double want = m.value(lat, lon);
    if (std::isnan(want)) {
      ++outside;
      EXPECT_TRUE(std::isnan(got[2]));
    } else {
      EXPECT_EQ(std::memcmp(&got[2], &want, sizeof want), 0) << got[2] << " vs " << want;
    }
  }
  EXPECT_EQ(p, end);
  EXPECT_GT(outside, 0);
}

// A child with both standard streams on pipes.
struct piped_child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

piped_child start(const std::vector<std::string>& args, const std::string& cwd) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[0]), close(to[1]), close(from[0]), close(from[1]);
    std::vector<char*> argv{const_cast<char*>(GRIDEVAL_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(GRIDEVAL_EXE, argv.data());
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  return {pid, to[1], from[0]};
}

// Reads what the child writes until `count` line feeds arrived; "" after 20 s of silence.
std::string read_lines(int fd, int count) {
  std::string got;
  while (std::count(got.begin(), got.end(), '\n') < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return "";
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// "-" reads queries as they come and writes each record before the next query is read: a
// record is there while the input is still open.
TEST(GridevalProgram, StandardInputAndOutputStreamRecordByRecord) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  write_file("q.dat", kQueries);
  for (const char* format : {"fixed", "full"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(testing_support::run_program(GRIDEVAL_EXE,
                                           small({"--input", "q.dat", "--output", "file.txt",
                                                  "--format", format}),
                                           dir.path())
                  .status,
              0);
    const std::string from_files = read_file("file.txt");
    piped_child c = start(small({"--input", "-", "--output", "-", "--format", format}),
                          dir.path());
    ASSERT_GT(c.pid, 0);
    std::string piped;
    for (std::string_view q : {"40 8\n", "41.3 9.7\n", "42 10.5\n", "39.9 9\n"}) {
      ASSERT_EQ(write(c.in, q.data(), q.size()), static_cast<ssize_t>(q.size()));
      const std::string record = read_lines(c.out, 1);
      ASSERT_FALSE(record.empty()) << "no record while the input stays open";
      piped += record;
    }
    close(c.in);
    piped += read_lines(c.out, 1000);
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(piped, from_files);
    EXPECT_FALSE(file_exists("Output.dat"));
  }
}

}  // namespace
