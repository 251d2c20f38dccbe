// The command line of grideval: what each option sets, and the one-line reason for each refusal.
#include <gridspline/driver/options.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <array>
#include <optional>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/model.h>
#include <gridspline/grid/geotiff_grid.h>
#include <gridspline/grid/netcdf_grid.h>
#include "support/child.h"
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

// Passes the arguments alone; tests that depend on GRIDSPLINE_THREADS call
// driver::parse_command_line with a second argument instead. The views point into string literals,
// which outlive the vector built for the call.
parsed_command parse(std::vector<std::string_view> args) {
  return driver::parse_command_line(args);
}

// An empty argument list is a mode of its own: `legacy` is set, the three file names are fixed
// ones and nothing about the geometry is recorded. LegacyRunEqualsItsOptions spells the same run
// out in options and compares the bytes.
TEST(GridevalOptions, NoArgumentsIsTheLegacyRun) {
  const parsed_command p = parse({});
  ASSERT_EQ(p.what, action::run);
  EXPECT_TRUE(p.config.legacy);
  EXPECT_EQ(p.config.grid, "QUARVEL.dat");
  EXPECT_EQ(p.config.input, "Input.dat");
  EXPECT_EQ(p.config.output, "Output.dat");
  // The geometry stays empty here instead of holding default numbers, so later code can tell "not
  // given" from "given". In OptionCases a run with only --grid and --input still asks for 520 x
  // 440 nodes, so the defaults are applied after parsing.
  EXPECT_FALSE(p.config.nodes || p.config.origin || p.config.step);
  EXPECT_EQ(p.config.kx, 3);
  EXPECT_EQ(p.config.ky, 3);
  EXPECT_EQ(p.config.format, driver::record_format::fixed);
}

// Each value differs from its default and from its neighbour, so a swapped pair (12 and 7, 5 and
// 2) or an option that is parsed but not stored shows up. The node counts must also not lie below
// the orders: 12 >= 5 and 7 >= 2, or the parser would refuse the line.
TEST(GridevalOptions, EveryOptionSetsItsPart) {
  const parsed_command p =
      parse({"--grid", "m.nc", "--nodes", "+12", "7", "--origin", "-33.5", "1e2", "--step",
             "0.02500000037252902984619140625", "--order", "5", "2", "--input", "-", "--output",
             "out.txt", "--format", "full", "--var", "depth", "--flush", "record"});
  ASSERT_EQ(p.what, action::run) << p.error;
  const driver::run_config& c = p.config;
  EXPECT_FALSE(c.legacy);
  EXPECT_EQ(c.grid, "m.nc");
  EXPECT_EQ(c.nodes, (driver::node_counts{12, 7}));
  EXPECT_EQ(c.origin, (driver::grid_origin{-33.5, 100.0}));
  // The quotient is exact, a 24-bit integer over 2 to the 29th, so comparing with == is right: the
  // decimal on the command line has to be read to exactly this double.
  EXPECT_EQ(c.step, 13421773.0 / 536870912.0);  // that decimal is the single nearest 0.025
  EXPECT_EQ(c.kx, 5);
  EXPECT_EQ(c.ky, 2);
  EXPECT_EQ(c.input, "-");
  EXPECT_EQ(c.output, "out.txt");
  EXPECT_EQ(c.format, driver::record_format::full);
  EXPECT_EQ(c.var, "depth");
  EXPECT_EQ(c.flush, driver::flush_mode::record);
  // Without --flush the mode is block, even when other options are given.
  EXPECT_EQ(parse({"--input", "q"}).config.flush, driver::flush_mode::block);
}

// --name=value is the option followed by its (first) value; only options that take values
// are split, at the first '='.
TEST(GridevalOptions, NameEqualsValueIsTheOptionAndItsValue) {
  // The empty text after `--output=` counts as a value that was given, so the message is the one
  // for an empty name and not "needs a FILE", which is for a value that is absent.
  const parsed_command p = parse({"--grid=a=b.txt", "--nodes=+12", "7", "--step=0.5",
                                  "--output=", "--input", "--x=y", "--format=full"});
  ASSERT_EQ(p.what, action::usage_error);
  EXPECT_EQ(p.error, "--output needs a FILE, not an empty name");
  // Splitting happens at the first '=' only: `--grid=a=b.txt` gives the name `a=b.txt`. For an
  // option of two values the split supplies just the first, so `--nodes=+12` takes NX 12 and then
  // reads NY 7 from the next argument.
  const parsed_command q =
      parse({"--grid=a=b.txt", "--nodes=+12", "7", "--step=0.5", "--input=--x=y", "--var=v"});
  ASSERT_EQ(q.what, action::run) << q.error;
  EXPECT_EQ(q.config.grid, "a=b.txt");
  EXPECT_EQ(q.config.nodes, (driver::node_counts{12, 7}));
  EXPECT_EQ(q.config.step, 0.5);
  EXPECT_EQ(q.config.input, "--x=y");
  EXPECT_EQ(q.config.var, "v");
  // A value spelled after '=' is never taken for --help.
  EXPECT_EQ(parse({"--grid=--help"}).config.grid, "--help");
  // The spelling decides: `--grid=-h` is a file called -h, while `--grid` followed by a separate
  // `--help` asks for the help text, as the next tests show.
  EXPECT_EQ(parse({"--grid=-h"}).what, action::run);
}

TEST(GridevalOptions, AnyOptionLeavesTheLegacyRun) {
  // fixed is the default format already, so nothing but the presence of an option can have turned
  // `legacy` off.
  const parsed_command p = parse({"--format", "fixed"});
  ASSERT_EQ(p.what, action::run);
  EXPECT_FALSE(p.config.legacy);
}

// Help beats version, and both beat errors, whatever stands before them: `--order 1 1` is out of
// range by itself, yet with --version behind it the version is reported. A parser that stopped at
// its first error would break this.
TEST(GridevalOptions, HelpAndVersionWinWhereverTheyStand) {
  EXPECT_EQ(parse({"--help"}).what, action::help);
  EXPECT_EQ(parse({"--bogus", "--help"}).what, action::help);
  EXPECT_EQ(parse({"--grid", "--help"}).what, action::help);
  EXPECT_EQ(parse({"--version"}).what, action::version);
  EXPECT_EQ(parse({"--order", "1", "1", "--version"}).what, action::version);
  EXPECT_EQ(parse({"--version", "--help"}).what, action::help);
  EXPECT_EQ(parse({"-h"}).what, action::help);
  EXPECT_EQ(parse({"--order", "1", "1", "-h"}).what, action::help);
}

TEST(GridevalOptions, RefusalsSayWhy) {
  // The texts are bare reasons; the program adds "grideval: " in front and the usage line behind,
  // as OptionCases checks. Node counts are compared with the orders once both are known: `--nodes
  // 520 4` comes before `--order 3 5`, and 4 is still found to be below KY 5. With no --order the
  // limit is the default 3, so NX 2 is refused too.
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
      {{"--flush", "line"}, "--flush 'line' is neither block nor record"},
      {{"--flush"}, "--flush needs block or record"},
      {{"--nodes", "520"}, "--nodes needs NX NY"},
      {{"--nodes", "520", "x"}, "--nodes NY 'x' is not an integer"},
      {{"--nodes", "52.0", "440"}, "--nodes NX '52.0' is not an integer"},
      {{"--nodes", "0", "440"}, "--nodes NX 0 is not positive"},
      {{"--nodes", "520", "-4"}, "--nodes NY -4 is not positive"},
      {{"--nodes", "99999999999", "4"},
       "--nodes NX '99999999999' is above 1048576, the most nodes per axis"},
      {{"--nodes", "4", "-99999999999"}, "--nodes NY '-99999999999' is out of range"},
      {{"--nodes", "1048577", "2"}, "--nodes NX 1048577 is above 1048576, the most nodes per axis"},
      {{"--nodes", "4", "2147483647"},
       "--nodes NY 2147483647 is above 1048576, the most nodes per axis"},
      {{"--nodes", "2", "440"}, "--nodes NX 2 is below the order KX 3"},
      {{"--nodes", "520", "4", "--order", "3", "5"}, "--nodes NY 4 is below the order KY 5"},
      {{"--origin", "37"}, "--origin needs LAT0 LON0"},
      {{"--origin", "nan", "6"}, "--origin LAT0 'nan' is not a finite number"},
      {{"--origin", "37", "1e999"}, "--origin LON0 '1e999' is beyond the largest double"},
      {{"--origin", "-1e999", "6"}, "--origin LAT0 '-1e999' is beyond the largest double"},
      {{"--step", "1e-400"}, "--step '1e-400' underflows to zero (it is below the smallest double)"},
      {{"--step", "1e400"}, "--step '1e400' is beyond the largest double"},
      {{"--origin", "37", "6x"}, "--origin LON0 '6x' is not a finite number"},
      {{"--step", "0"}, "--step '0' is not positive"},
      {{"--step", "-0.025"}, "--step '-0.025' is not positive"},
      {{"--step", "inf"}, "--step 'inf' is not a finite number"},
      {{"--step", ""}, "--step '' is not a finite number"},
      {{"--order", "3", "11"}, "--order KY 11 is outside 2..10"},
      {{"--order", "1", "3"}, "--order KX 1 is outside 2..10"},
      {{"--order", "three", "3"}, "--order KX 'three' is not an integer"},
      {{"--order", "3", "99999999999"}, "--order KY '99999999999' is outside 2..10"},
      {{"--step=abc"}, "--step 'abc' is not a finite number"},
      {{"--nodes=6"}, "--nodes needs NX NY"},
      {{"--help=1"}, "unknown option '--help=1'"},
      {{"--bogus=1"}, "unknown option '--bogus=1'"},
      {{"--grid=a", "--grid", "b"}, "--grid is given more than once"},
      {{"--format", "FULL"}, "--format 'FULL' is neither fixed nor full"},
      {{"--format"}, "--format needs fixed or full"},
      {{"--var", ""}, "--var needs a NAME, not an empty one"},
      {{"--input", "a", "--output"}, "--output needs a FILE"},
      {{"--step", "0.5", "x"}, "--step DLON 'x' is not a finite number"},
      {{"--step", "0.5", "-1"}, "--step DLON '-1' is not positive"},
      {{"--step", "0", "0.5"}, "--step DLAT '0' is not positive"},
      {{"--step", "0.5", "0.5", "0.5"}, "unexpected argument '0.5'"},
      {{"--step=0.5", "x"}, "--step DLON 'x' is not a finite number"},
      {{"--lonlat", "--lonlat"}, "--lonlat is given more than once"},
      {{"--lonlat=1"}, "unknown option '--lonlat=1'"},
  };
  for (const auto& c : cases) {
    const parsed_command p = parse(c.args);
    // The expected text is printed on a mismatch to tell which row failed, since the loop sets no
    // trace.
    EXPECT_EQ(p.what, action::usage_error) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

// --step takes the latitude's and the longitude's spacing, or one value for both: its second
// value is the next argument unless that is an option.
TEST(GridevalOptions, StepTakesOneOrTwoSpacings) {
  // An empty `lon_step` means that the one spacing serves both axes. A leading '-' does not by
  // itself end the values of --step: `--step 0.5 -1` is refused in the table above because DLON -1
  // is not positive, whereas `--lonlat` is taken as the next option and leaves `lon_step` empty.
  const struct {
    std::vector<std::string_view> args;
    std::optional<double> step, lon_step;
    bool lon_lat;
  } cases[] = {
      {{"--step", "0.5"}, 0.5, std::nullopt, false},
      {{"--step", "0.1", "0.05"}, 0.1, 0.05, false},
      {{"--step", "0.1", "0.05", "--lonlat"}, 0.1, 0.05, true},
      {{"--step", "0.1", "--lonlat"}, 0.1, std::nullopt, true},
      {{"--step=0.1", "0.05"}, 0.1, 0.05, false},
      {{"--lonlat", "--step", "2", "+4"}, 2.0, 4.0, true},
      {{"--lonlat"}, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const parsed_command p = parse(c.args);
    ASSERT_EQ(p.what, action::run) << p.error;
    // Comparing optionals checks presence as well as value, so a spacing copied into `lon_step`
    // when only one was given fails here.
    EXPECT_EQ(p.config.step, c.step);
    EXPECT_EQ(p.config.lon_step, c.lon_step);
    EXPECT_EQ(p.config.lon_lat, c.lon_lat);
  }
}

// --threads N, else GRIDSPLINE_THREADS, else 0 (every core); the historic run takes neither.
TEST(GridevalOptions, ThreadsFromTheOptionOrTheEnvironment) {
  // `env` stands for the value of GRIDSPLINE_THREADS, null when it is unset. The last two rows
  // have no arguments: the legacy run does not look at the variable, so even "nonsense" is no
  // error and the count stays 0.
  const struct {
    std::vector<std::string_view> args;
    const char* env;
    unsigned threads;
  } taken[] = {
      {{"--format", "full"}, nullptr, 0},
      {{"--threads", "4"}, nullptr, 4},
      {{"--threads=0"}, nullptr, 0},
      {{"--threads", "+1024"}, nullptr, 1024},
      {{"--format", "full"}, "3", 3},
      {{"--threads", "2"}, "9", 2},
      {{"--threads", "2"}, "nonsense", 2},  // the option wins; the variable is not read
      {{}, "7", 0},
      {{}, "nonsense", 0},
  };
  for (const auto& c : taken) {
    const parsed_command p = driver::parse_command_line(c.args, c.env);
    ASSERT_EQ(p.what, action::run) << p.error;
    EXPECT_EQ(p.config.threads, c.threads) << (c.env ? c.env : "(unset)");
  }
  // A bad environment value gets the same reasons as a bad option, under the variable's name. A
  // variable that is set but empty is refused and not treated as unset, and a trailing blank as in
  // "4 " makes the text no integer.
  const struct {
    std::vector<std::string_view> args;
    const char* env;
    std::string error;
  } refused[] = {
      {{"--threads"}, nullptr, "--threads needs a count N"},
      {{"--threads", "-1"}, nullptr, "--threads '-1' is negative"},
      {{"--threads", "1025"}, nullptr, "--threads '1025' is above 1024"},
      {{"--threads", "two"}, nullptr, "--threads 'two' is not an integer"},
      {{"--threads", ""}, nullptr, "--threads '' is not an integer"},
      {{"--threads", "99999999999"}, nullptr, "--threads '99999999999' is out of range"},
      {{"--threads", "1", "--threads", "2"}, nullptr, "--threads is given more than once"},
      {{"--format", "full"}, "", "GRIDSPLINE_THREADS '' is not an integer"},
      {{"--format", "full"}, "4 ", "GRIDSPLINE_THREADS '4 ' is not an integer"},
      {{"--format", "full"}, "-2", "GRIDSPLINE_THREADS '-2' is negative"},
      {{"--format", "full"}, "5000", "GRIDSPLINE_THREADS '5000' is above 1024"},
  };
  // Refusals from the variable are usage errors like those from the option, so both kinds can
  // share the loop.
  for (const auto& c : refused) {
    const parsed_command p = driver::parse_command_line(c.args, c.env);
    EXPECT_EQ(p.what, action::usage_error) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(GridevalOptions, TextsBeginWithTheUsage) {
  const std::string usage(driver::usage_line());
  // rfind with position 0 can match only at index 0, which makes it a test for how the text
  // starts.
  EXPECT_EQ(usage.rfind("usage: grideval [--grid FILE]", 0), 0u);
  // The usage is appended to a refusal that has to stay one line, so it must hold no line feed of
  // its own; the help text supplies the line feed after it.
  EXPECT_EQ(usage.find('\n'), std::string::npos);
  EXPECT_EQ(driver::help_text().rfind(usage + "\n", 0), 0u);
  EXPECT_EQ(driver::version_text().rfind("grideval ", 0), 0u);
  EXPECT_EQ(driver::version_text().back(), '\n');
}

// A script tests the word after the format's name; a build with the netCDF reader must also
// find the library it loads, or the line says no.
TEST(GridevalOptions, VersionSaysWhichGridFormatsAreRead) {
  const std::string v = driver::version_text();
  // The "yes" form is matched only up to the library's version, which depends on the machine, and
  // the "no" form as a whole line. The line feed in front ties the match to the start of a line.
  const std::string netcdf = grid::netcdf_supported()
                                 ? "\nnetCDF grids: yes (library "
                                 : "\nnetCDF grids: no (built without the netCDF library)\n";
  EXPECT_NE(v.find(netcdf), std::string::npos) << v;
  const std::string geotiff = grid::geotiff_supported()
                                  ? "\nGeoTIFF grids: yes (GDAL "
                                  : "\nGeoTIFF grids: no (built without GDAL)\n";
  EXPECT_NE(v.find(geotiff), std::string::npos) << v;
}

// ---------------------------------------------------------------------------------------------
// The program

// A 6 x 5 grid from 40 N, 8 E by 0.5 degrees, values in the thousands (rows south to north).
double small_value(int i, int j) { return 1500.0 + 250.0 * i - 90.0 * j + 7.5 * i * j; }

// Writes 30 records of one value, longitude running fastest, which is the node order a text grid
// is read in. The values are multiples of 0.5, so the six decimals of to_string lose nothing: node
// i = 1, j = 1 is 1500 + 250 - 90 + 7.5 = 1667.5, written 1667.500000.
std::string small_grid_text() {
  std::string t;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 6; ++i) t += std::to_string(small_value(i, j)) + "\n";
  }
  return t;
}

// The geometry of small_grid_text() as options: 6 longitudes reach 8 + 5 * 0.5 = 10.5 and 5
// latitudes reach 40 + 4 * 0.5 = 42, the window that the closing lines below name.
const std::vector<std::string> kSmall = {"--grid", "small.txt", "--nodes", "6", "5",
                                         "--origin", "40", "8", "--step", "0.5"};

// Appends to a copy of kSmall. It cannot override what is there, because an option given twice is
// refused; a test that needs another geometry has to build its own list.
std::vector<std::string> small(std::vector<std::string> more) {
  std::vector<std::string> args = kSmall;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The first and third points are the grid's outermost corners, so they check that the ends of both
// ranges count as inside; the second lies between nodes.
constexpr const char* kQueries = "40 8\n41.3 9.7\n42 10.5\n39.9 9\n";
// The closing line of a run over them: the last point lies south of the grid, and the values in
// the thousands are too long for the fixed value field.
const std::string kQueriesOutside =
    "grideval: 1 of 4 points was outside the grid (latitude 40 to 42, longitude 8 to 10.5)";
// The count is 3 and not 4 because only the three answered values overflow; the asterisks that
// stand for the outside point are a sentinel and are not counted.
const std::string kQueriesSummary =
    kQueriesOutside +
    "; 3 fixed-format fields overflowed to asterisks (--format full writes every number whole)";

// Runs the real program once per row and checks the exit status, the first line on standard error
// and which output files exist afterwards. Status 2 goes with a bad command line, 65 with a grid
// or geometry that does not fit, and 29 with a missing file.
TEST(GridevalProgram, OptionCases) {
  const std::string usage(driver::usage_line());
  // Numbers behind some rows: doubles near 1e17 are 16 apart, so a spacing of 2 leaves nodes 0 and
  // 1 equal; four nodes spaced by 1e308 would end near 3e308, beyond the largest double; and
  // 1048576 x 1048576 is 2 to the 40th, so the node count in the message needs more than 32 bits.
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
      {small({"--input", "q.dat"}), 0, kQueriesSummary, {"Output.dat"}},
      {small({"--input", "q.dat", "--output", "r.txt", "--format", "full"}), 0, kQueriesOutside,
       {"r.txt"}},
      {small({"--input", "q.dat", "--output", "-"}), 0, kQueriesSummary, {}},
      {{"--grid", "small.txt", "--input", "q.dat"}, 65,
       "grideval: small.txt: holds 30 values, but 520 x 440 nodes need 228800", {}},
      {{"--grid", "small.txt", "--nodes", "5", "5", "--input", "q.dat"}, 65,
       "grideval: small.txt: holds 30 values, but 5 x 5 nodes need 25", {}},
      {{"--grid", "small.txt", "--nodes", "7", "5", "--input", "q.dat"}, 65,
       "grideval: small.txt: holds 30 values, but 7 x 5 nodes need 35", {}},
      {small({"--var", "z"}), 65,
       "grideval: small.txt: is a text grid, but --var z names a netCDF variable", {}},
      // Geometries no spline can have, refused before the grid is read or storage taken.
      {{"--grid", "small.txt", "--nodes", "4", "4", "--step", "1e308", "--input", "q.dat"}, 65,
       "grideval: the far nodes of 4 x 4 nodes from 37 N, 6 E spaced by 1e+308 lie beyond the "
       "largest double",
       {}},
      {{"--grid", "small.txt", "--nodes", "6", "5", "--step", "5e-324", "--input", "q.dat"}, 65,
       "grideval: spacing 5e-324 is too fine for coordinates near 6: longitude nodes 0 and 1 are "
       "both 6",
       {}},
      {{"--grid", "small.txt", "--nodes", "6", "5", "--origin", "1e17", "8", "--step", "2",
        "--input", "q.dat"},
       65,
       "grideval: spacing 2 is too fine for coordinates near 1e+17: latitude nodes 0 and 1 are "
       "both 1e+17",
       {}},
      {{"--grid", "small.txt", "--nodes", "6", "5", "--origin", "40", "1.79769313486e308",
        "--step", "1e294", "--input", "q.dat"},
       65,
       "grideval: the spline's longitude knots overflow: nodes up to 1.79769313486005e+308 come "
       "too close to the largest double",
       {}},
      {{"--grid", "small.txt", "--nodes", "1048577", "2"}, 2,
       "grideval: --nodes NX 1048577 is above 1048576, the most nodes per axis; " + usage, {}},
      // Sizes before memory: the count, not the memory stop.
      {{"--grid", "small.txt", "--nodes", "100000", "100000", "--input", "q.dat"}, 65,
       "grideval: small.txt: holds 30 values, but 100000 x 100000 nodes need 10000000000", {}},
      {{"--grid", "small.txt", "--nodes", "1048576", "1048576", "--input", "q.dat"}, 65,
       "grideval: small.txt: holds 30 values, but 1048576 x 1048576 nodes need 1099511627776",
       {}},
      // Arguments are escaped in the one line.
      {{"--gr\nid\x1b[2J"}, 2, "grideval: unknown option '--gr\\nid\\x1b[2J'; " + usage, {}},
      {small({"--var", "z\r\\"}), 65,
       "grideval: small.txt: is a text grid, but --var z\\r\\\\ names a netCDF variable", {}},
      {{"--grid", "none.txt", "--nodes", "6", "5"}, 29,
       "runerr: severe (29): file not found, unit 1, file {dir}/none.txt", {}},
      {small({"--input", "none.dat"}), 29,
       "runerr: severe (29): file not found, unit 1, file {dir}/none.dat", {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // A new folder for each row, so that an Output.dat left by one run cannot satisfy or spoil the
    // check of the next. It is made before the files because they are written under bare names and
    // the program must find them in dir.path().
    ScratchDir dir;
    write_file("small.txt", small_grid_text());
    write_file("q.dat", kQueries);
    const auto r = testing_support::run_program(GRIDEVAL_EXE, c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    std::string err = c.err;
    // The folder's name is known only now, so the table holds the five characters {dir} in its
    // place. Only the first occurrence is replaced, which is enough for a message that names one
    // file.
    if (const auto at = err.find("{dir}"); at != std::string::npos) err.replace(at, 5, dir.path());
    EXPECT_EQ(first_line(r.err), err);
    // Whatever ends the run, one line says why: no call-stack listing after a stop.
    if (c.status != 0) {
      EXPECT_EQ(r.err, first_line(r.err) + "\n");
    }
    for (const char* f : {"Output.dat", "r.txt"}) {
      // Absence is checked as strictly as presence: a refused run, or one with `--output -`, must
      // leave neither file behind.
      const bool expected = std::find(c.exist.begin(), c.exist.end(), f) != c.exist.end();
      EXPECT_EQ(file_exists(f), expected) << f;
    }
  }
}

TEST(GridevalProgram, HelpAndVersionTouchNoFileAndSayWhatTheyAre) {
  ScratchDir dir;
  // The file planted here has the default output name, so a program that opened its output before
  // acting on --help or --version would empty it and fail the last read.
  write_file("Output.dat", "an earlier run\r\n");
  const auto help = testing_support::run_program(GRIDEVAL_EXE, {"--help"}, dir.path());
  EXPECT_EQ(help.out, driver::help_text());
  const auto version = testing_support::run_program(GRIDEVAL_EXE, {"--version"}, dir.path());
  EXPECT_EQ(version.out, driver::version_text());
  EXPECT_EQ(read_file("Output.dat"), "an earlier run\r\n");
  // A text that cannot be written is not a success.
  const int status = std::system((std::string(GRIDEVAL_EXE) + " --help > /dev/full").c_str());
  // Each write to /dev/full fails for lack of space. Buffered text may meet that error only when
  // it is flushed, so the program can choose its exit status only after the flush.
  EXPECT_EQ(WEXITSTATUS(status), driver::kHelpWriteStatus);
}

// The legacy run and the same run spelled out in options write the same bytes.
TEST(GridevalProgram, LegacyRunEqualsItsOptions) {
  // The 520 x 440 values lie between 3 and 7, short enough for the fixed field. With larger ones
  // both runs would print asterisks and the comparison would prove little.
  ScratchDir dir;
  std::string grid;
  for (int j = 0; j < 440; ++j) {
    for (int i = 0; i < 520; ++i) {
      grid += std::to_string(5.0 + 2.0 * std::sin(0.05 * i) * std::cos(0.04 * j)) + "\n";
    }
  }
  write_file("QUARVEL.dat", grid);
  // Several queries sit right at the edges of the grid, near 47.975 N, 18.975 E and 37 N. There
  // the smallest difference between the geometries of the two runs would turn an answer into the
  // outside sentinel.
  write_file("Input.dat",
             "37 6\n45.5 10.25\n47.975 18\n42 18.975\n42 18.9750003\n36.99999999 10\n"
             "40.1234567 7.7654321\n47.97499847412109375 18.9750003814697265625\n");
  ASSERT_EQ(testing_support::run_program(GRIDEVAL_EXE, {}, dir.path()).status, 0);
  const std::string legacy = read_file("Output.dat");
  // The second run gives no --output and so writes Output.dat again. Moving the first result away
  // ensures that the file compared below comes from the second run and is not a leftover.
  ASSERT_EQ(std::rename("Output.dat", "legacy.dat"), 0);
  // The step is spelled to its last digit because the legacy spacing is the single nearest 0.025.
  // A plain 0.025 would be another double and would shift the far nodes slightly.
  const auto r = testing_support::run_program(
      GRIDEVAL_EXE,
      {"--grid", "QUARVEL.dat", "--nodes", "520", "440", "--origin", "37", "6", "--step",
       "0.02500000037252902984619140625", "--order", "3", "3"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The options' run says what the historic one leaves to the asterisks.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "grideval: 2 of 8 points were outside the grid (latitude 37 to 47.975, longitude 6 "
            "to 18.975)\n");
  EXPECT_EQ(read_file("Output.dat"), legacy);
  // Each query gives one record of 37 bytes, CR LF included, and so do those outside the grid.
  EXPECT_EQ(legacy.size(), 8 * 37u);
}

// Every number of a full record reads back to the double the core computes.
TEST(GridevalProgram, FullRecordsReadBackToTheCoresDoubles) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  std::string queries;
  std::vector<std::pair<double, double>> points;
  // The points run diagonally from 39.9 N, 7.95 E to about 42.09 N, 10.68 E. They enter the grid
  // at k = 10 (40.01 N) and leave it after k = 186, so both ends give points outside and the
  // middle gives real values.
  for (int k = 0; k < 200; ++k) {
    const double lat = 39.9 + 0.011 * k, lon = 7.95 + 0.0137 * k;
    points.emplace_back(lat, lon);
    char buf[64];
    // to_chars without a precision writes the shortest text that reads back to the same double.
    // The program therefore starts from the very values kept in `points`, and a difference in the
    // record is not the test's rounding.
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
    // Goes through text as the grid file did, so the model is built from the numbers the program
    // read.
    for (int i = 0; i < 6; ++i) values.push_back(std::stod(std::to_string(small_value(i, j))));
  }
  grid::model m;
  // The orders 4 and 3 and the geometry have to match the options of the run above, since the
  // comparison below allows no tolerance. The spline's messages are dropped; only the status is
  // checked.
  ASSERT_EQ(grid::model::build(g, values, 4, 3, [](const spline::message&) {}, m),
            spline::build_status::ok);

  const char* p = r.out.data();
  const char* end = r.out.data() + r.out.size();
  int outside = 0;
  for (const auto& [lat, lon] : points) {
    double got[3];
    for (int n = 0; n < 3; ++n) {
      // "nan" is taken by hand, and only its three letters are skipped: the line feed is left for
      // the separator check below, which each field passes through.
      if (n == 2 && std::string_view(p, 4) == "nan\n") {
        got[2] = std::nan("");
        p += 3;
      } else {
        const auto f = std::from_chars(p, end, got[n]);
        ASSERT_EQ(f.ec, std::errc{});
        p = f.ptr;
      }
      // Consumes exactly one separator, a blank after the first two numbers and a line feed after
      // the third, so extra blanks, a CR or a fourth field fail at once.
      ASSERT_EQ(*p++, n < 2 ? ' ' : '\n');
    }
    EXPECT_EQ(got[0], lat);
    EXPECT_EQ(got[1], lon);
    const double want = m.value(lat, lon);
    if (std::isnan(want)) {
      ++outside;
      EXPECT_TRUE(std::isnan(got[2]));
    } else {
      // Compares the bytes because == would accept 0.0 for -0.0, and the promise is the same
      // double to the last bit.
      EXPECT_EQ(std::memcmp(&got[2], &want, sizeof want), 0) << got[2] << " vs " << want;
    }
  }
  EXPECT_EQ(p, end);
  // Guards the test itself: if no point fell outside, the nan branch would go unchecked without
  // notice.
  EXPECT_GT(outside, 0);
}

// A classic netCDF file (the format's first version, written byte by byte so that the test
// needs no library): z(lat, lon) in doubles on the coordinate variables lat and lon (or the
// names given), spaced by `step`, the longitudes by `lon_step` when it is given.
std::string classic_netcdf(double lat0, double lon0, double step, int ny, int nx,
                           double lon_step = 0.0, const std::string& lat_name = "lat",
                           const std::string& lon_name = "lon") {
  // Zero stands for "same as step", which also lets a caller pass 0.0 just to reach the two name
  // parameters.
  if (lon_step == 0.0) lon_step = step;
  std::string h = "CDF\x01";
  // The format stores its numbers with the high byte first, whatever the machine, hence the shifts
  // from 24 down to 0 in place of a plain copy.
  const auto int32 = [](std::string& to, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) to += static_cast<char>((v >> shift) & 0xFF);
  };
  // A name is its length, its bytes and zeros up to a multiple of four: "lat" gets one zero and
  // "y" three. The outer % 4 keeps a name that already fits from getting four more.
  const auto name = [&](std::string& to, const std::string& n) {
    int32(to, static_cast<std::uint32_t>(n.size()));
    to += n;
    to.append((4 - n.size() % 4) % 4, '\0');
  };
  // Takes the bits of the double and writes the high word before the low one, which with int32's
  // byte order gives the eight bytes in big-endian order.
  const auto real = [&](std::string& to, double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    int32(to, static_cast<std::uint32_t>(bits >> 32));
    int32(to, static_cast<std::uint32_t>(bits));
  };
  int32(h, 0);  // no records
  // Opens the list of dimensions: its tag, the count 2, then a name and a length for each. The
  // order fixes the numbers the variables use below: latitude is dimension 0 and longitude
  // dimension 1.
  int32(h, 0x0A);
  int32(h, 2);
  name(h, lat_name);
  int32(h, static_cast<std::uint32_t>(ny));
  name(h, lon_name);
  int32(h, static_cast<std::uint32_t>(nx));
  int32(h, 0);  // no global attributes
  int32(h, 0);
  int32(h, 0x0B);
  int32(h, 3);
  struct var {
    std::string n;
    std::vector<std::uint32_t> dims;
    std::uint32_t size;
  };
  // The sizes are in bytes, eight per double. The order of this table is also the order in which
  // the data must be written at the end, because the offsets are handed out along it.
  const var vars[] = {
      {lat_name, {0}, 8u * ny}, {lon_name, {1}, 8u * nx}, {"z", {0, 1}, 8u * nx * ny}};
  std::size_t header = h.size();
  // The header's full length is needed before the variables are written, as each entry stores
  // where its data begins. An entry takes 4 for the name's length, the padded name, 4 for the
  // dimension count, 4 per dimension, 8 for the empty attributes and 12 for type, size and offset.
  // For lat, lon and z that is 56 + 36 + 36 + 40 = 168.
  for (const var& v : vars) header += 4 + (v.n.size() + 3) / 4 * 4 + 4 + 4 * v.dims.size() + 8 + 12;
  std::uint32_t begin = static_cast<std::uint32_t>(header);
  for (const var& v : vars) {
    name(h, v.n);
    int32(h, static_cast<std::uint32_t>(v.dims.size()));
    for (std::uint32_t d : v.dims) int32(h, d);
    int32(h, 0);  // no attributes
    int32(h, 0);
    int32(h, 6);  // NC_DOUBLE
    int32(h, v.size);
    int32(h, begin);
    // The next variable's data follows directly. For 5 x 6 nodes lat begins at 168, lon at 168 +
    // 40 = 208 and z at 208 + 48 = 256.
    begin += v.size;
  }
  // The data in the order of the offsets: latitudes, longitudes, then z. The last dimension varies
  // fastest, so longitude is the inner loop, the same order as in the text grid.
  for (int j = 0; j < ny; ++j) real(h, lat0 + j * step);
  for (int i = 0; i < nx; ++i) real(h, lon0 + i * lon_step);
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) real(h, small_value(i, j));
  }
  return h;
}

struct shell_result {
  int status = -1;
  std::string err;
};

// `command` run by the shell in the current folder, where its redirections are made.
shell_result shell(const std::string& command) {
  // The redirection comes first and applies to the shell itself, so messages from the command and
  // complaints of the shell both land in err.log.
  const int st = std::system(("exec 2> err.log; " + command).c_str());
  // The file is read once system() has returned, when the command is done. An end by a signal is
  // reported as 128 plus its number, as shells do, so it cannot pass for an ordinary status.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file("err.log")};
}

// No file a run reads is written by it: not the grid nor the queries, by whatever name or
// link, as --output or as the file standard output appends to; a closed standard output is no
// data file either. Each is refused before a byte is written, and every input stays as it was.
TEST(GridevalProgram, AnInputIsNeverTheOutput) {
  const std::string exe = GRIDEVAL_EXE;
  const std::string text = exe + " --grid g.txt --nodes 6 5 --origin 40 8 --step 0.5";
  const std::string nc = exe + " --grid vp.nc";
  const std::string stdout_line = "runerr: severe (30): open failure, unit 6, file /dev/stdout";
  // The stop names the path made absolute and tidied, but with links left as they are: `./g.txt`
  // and `sub/../g.txt` are reported as g.txt, and `sym-g.txt` under its own name. The rows that
  // redirect use >> and not >, since the shell would empty the file with > before the program
  // started.
  const struct {
    std::string command;
    std::string refused;  // the file named by the stop on unit 2; empty: standard output
    bool netcdf = false;
  } cases[] = {
      {text + " --input q.txt --output g.txt", "g.txt"},
      {text + " --input q.txt --output ./g.txt", "g.txt"},
      {text + " --input q.txt --output \"$PWD/g.txt\"", "g.txt"},
      {text + " --input q.txt --output sub/../g.txt", "g.txt"},
      {text + " --input q.txt --output sym-g.txt", "sym-g.txt"},
      {text + " --input q.txt --output hard-g.txt", "hard-g.txt"},
      {text + " --input q.txt --output q.txt", "q.txt"},
      {text + " --input q.txt --output sym-q.txt", "sym-q.txt"},
      {text + " --input q.txt --output - >> q.txt", ""},
      {text + " --input q.txt --output - >> g.txt", ""},
      {text + " --input - --output - < q.txt >> q.txt", ""},
      {text + " --input q.txt --output - >> hard-g.txt", ""},
      {text + " --input q.txt --output - >&-", ""},
      {nc + " --input q.txt --output vp.nc", "vp.nc", true},
      {nc + " --input q.txt --output ./vp.nc", "vp.nc", true},
      {nc + " --input q.txt --output sym-vp.nc", "sym-vp.nc", true},
      {nc + " --input q.txt --output hard-vp.nc", "hard-vp.nc", true},
      {exe + " --grid sym-vp.nc --input q.txt --output vp.nc", "vp.nc", true},
      {nc + " --input q.txt --output - >> vp.nc", "", true},
  };
  const std::string grid = small_grid_text();
  const std::string netcdf = classic_netcdf(40.0, 8.0, 0.5, 5, 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Only the rows that read vp.nc as a grid need the library; the others still run in a build
    // without it.
    if (c.netcdf && !grid::netcdf_supported()) continue;
    ScratchDir dir;
    write_file("g.txt", grid);
    write_file("q.txt", kQueries);
    write_file("vp.nc", netcdf);
    // The folder has to exist for `sub/../g.txt` to name a file at all, as the system looks up
    // each part of a path.
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    for (const char* f : {"g.txt", "q.txt", "vp.nc"}) {
      // A symbolic link and a hard link are two ways to reach one file by another name. Comparing
      // names would miss both; the check has to find out that the files themselves are the same.
      ASSERT_EQ(::symlink(f, ("sym-" + std::string(f)).c_str()), 0);
      ASSERT_EQ(::link(f, ("hard-" + std::string(f)).c_str()), 0);
    }
    const shell_result r = shell(c.command);
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.err, (c.refused.empty() ? stdout_line
                                         : "runerr: severe (30): open failure, unit 2, file " +
                                               dir.file(c.refused)) +
                         "\n");
    // The status alone would not show an input that was emptied before the stop, so all three
    // files are read back whole, including those the command did not use.
    EXPECT_EQ(read_file("g.txt"), grid);
    EXPECT_EQ(read_file("q.txt"), kQueries);
    EXPECT_EQ(read_file("vp.nc"), netcdf);
  }
}

// The same grid as a netCDF file answers as the text grid does (the file above is a grid).
TEST(GridevalProgram, HandWrittenNetcdfGridIsTheTextGrid) {
  if (!grid::netcdf_supported()) GTEST_SKIP() << "netCDF grids are not supported by this build";
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  // The coordinates in the file carry the geometry, which is why the netCDF run below gives no
  // --nodes, --origin or --step.
  write_file("vp.nc", classic_netcdf(40.0, 8.0, 0.5, 5, 6));
  write_file("q.dat", kQueries);
  const auto text = testing_support::run_program(
      GRIDEVAL_EXE, small({"--input", "q.dat", "--output", "-", "--format", "full"}), dir.path());
  const auto nc = testing_support::run_program(
      GRIDEVAL_EXE, {"--grid", "vp.nc", "--input", "q.dat", "--output", "-", "--format", "full"},
      dir.path());
  ASSERT_EQ(nc.status, 0) << nc.err;
  // Equality of the text is a fair demand because small_value survives the six decimals of the
  // text grid unchanged, so both runs hold the same doubles.
  EXPECT_EQ(nc.out, text.out);
}

// What the text files of an option run may hold: comments, and where a record is wrong, its
// number; a grid record holding more than its one value is refused, whatever the count.
TEST(GridevalProgram, TextFilesCommentsAndRecordNumbers) {
  const std::string grid = small_grid_text();
  // Returns the grid with one record replaced; `number` counts from 1, as the messages do. It
  // relies on each record ending in a line feed, which small_grid_text() ensures, since the search
  // for the next one is not checked.
  const auto with_record = [&](int number, const std::string& text) {
    std::string g;
    int k = 0;
    for (std::size_t at = 0; at < grid.size(); ++k) {
      const std::size_t lf = grid.find('\n', at);
      g += k + 1 == number ? text + "\n" : grid.substr(at, lf + 1 - at);
      at = lf + 1;
    }
    return g;
  };
  // Has 30 records, as many as there are nodes, so counting records would not expose it; it is the
  // three numbers in record 1 that have to be noticed.
  std::string xyz;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 6; ++i) {
      xyz += std::to_string(8 + 0.5 * i) + " " + std::to_string(40 + 0.5 * j) + " " +
             std::to_string(small_value(i, j)) + "\n";
    }
  }
  std::string crlf;
  // Each line feed becomes blanks, a comma and CR LF. What follows the value holds no second
  // value, so these records must still count as one each.
  for (const char ch : grid) crlf += ch == '\n' ? std::string("  ,\r\n") : std::string(1, ch);
  const struct {
    std::string name;
    std::string grid_name = "g.txt";
    std::string grid;
    std::string queries = kQueries;
    int status = 0;
    std::string err;  // the whole of standard error; {dir} is the folder
  } cases[] = {
      {"comments in both files", "g.txt", "# 6 x 5 from 40 N, 8 E\n#\n" + grid,
       "# lat lon\n40 8\n#41 x\n41.3 9.7\n42 10.5 and a remark\n39.9 9\n", 0,
       kQueriesSummary + "\n"},
      {"blanks, a comma and CR LF after each value", "g.txt", crlf, kQueries, 0,
       kQueriesSummary + "\n"},
      {"a query's syntax error", "g.txt", grid, "# lat lon\n40 8\n\n# more\n41 9\n42 x\n", 59,
       "runerr: severe (59): free-form I/O syntax error, unit 1, file {dir}/q.txt, record 6\n"},
      {"a query out of range", "g.txt", grid, "40 8\n1e999 8\n", 64,
       "runerr: severe (64): input conversion error, unit 1, file {dir}/q.txt, record 2\n"},
      {"a grid's syntax error", "g.txt", with_record(9, "1.5.5"), kQueries, 59,
       "runerr: severe (59): free-form I/O syntax error, unit 1, file {dir}/g.txt, record 9\n"},
      {"an x y z file", "g.txt", xyz, kQueries, 65,
       "grideval: g.txt: record 1 holds more than one value, but a text grid holds one value per "
       "record\n"},
      {"two values on one record", "g.txt", with_record(7, "1500 1750"), kQueries, 65,
       "grideval: g.txt: record 7 holds more than one value, but a text grid holds one value per "
       "record\n"},
      {"a repeat count", "g.txt", with_record(7, "2*1500"), kQueries, 65,
       "grideval: g.txt: record 7 holds more than one value, but a text grid holds one value per "
       "record\n"},
      {"a name with control characters", "g\n\x1b[2J.txt", grid + "1\n", kQueries, 65,
       "grideval: g\\n\\x1b[2J.txt: holds 31 values, but 6 x 5 nodes need 30\n"},
  };
  ScratchDir plain_dir;
  write_file("g.txt", grid);
  write_file("q.txt", kQueries);
  const std::vector<std::string> geometry = {"--nodes", "6", "5", "--origin", "40", "8",
                                             "--step", "0.5", "--output", "-"};
  std::vector<std::string> args = {"--grid", "g.txt", "--input", "q.txt"};
  args.insert(args.end(), geometry.begin(), geometry.end());
  // One run on the plain files is the reference: a row with status 0 must print the same records,
  // so comments, remarks and odd line ends may not change an answer.
  const auto plain = testing_support::run_program(GRIDEVAL_EXE, args, plain_dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(c.grid_name, c.grid);
    write_file("q.txt", c.queries);
    // Replaces the value after --grid by its position, so "--grid" and its file have to stay first
    // in `args`.
    args[1] = c.grid_name;
    const auto r = testing_support::run_program(GRIDEVAL_EXE, args, dir.path());
    EXPECT_EQ(r.status, c.status);
    std::string err = c.err;
    if (const auto at = err.find("{dir}"); at != std::string::npos) err.replace(at, 5, dir.path());
    EXPECT_EQ(r.err, err);
    if (c.status == 0) {
      EXPECT_EQ(r.out, plain.out);
    }
  }
}

// Records into a pipe whose reader has gone: the run ends as a filter does then, quietly,
// with the status of SIGPIPE; the historic run's console is unchanged (stop 38, tested with
// the streams).
TEST(GridevalProgram, RecordsIntoAPipeWithoutReaderEndQuietly) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  write_file("q.dat", kQueries);
  for (const char* format : {"fixed", "full"}) {
    SCOPED_TRACE(format);
    testing_support::ChildLaunch launch;
    launch.exe = GRIDEVAL_EXE;
    launch.args = small({"--input", "q.dat", "--output", "-", "--format", format});
    launch.cwd = dir.path();
    // Standard output is a pipe that nobody reads, so writing records to it fails.
    launch.out = testing_support::ChildLaunch::Stream::BrokenPipe;
    const testing_support::ChildResult r = testing_support::run_child(launch);
    // 141 is 128 + 13, the number of SIGPIPE, which is what a shell reports for a filter ended
    // that way.
    EXPECT_EQ(r.status, 141);
    // Even the closing line is left out, although one of these queries lies outside the grid and
    // would normally be reported.
    EXPECT_EQ(r.err, "");
  }
}

// A child with both standard streams on pipes.
struct piped_child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// Starts the program with `to` as its standard input and `from` as its standard output, and
// returns the test's ends of both. If a pipe or the fork fails, pid is -1, which the caller must
// check before using the descriptors.
piped_child start(const std::vector<std::string>& args, const std::string& cwd) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(to[0], 0);
    dup2(from[1], 1);
    // After dup2 the child needs none of the four originals. The writing end of its own input
    // matters most: while the child held it open, closing the parent's end would never bring end
    // of file.
    close(to[0]), close(to[1]), close(from[0]), close(from[1]);
    std::vector<char*> argv{const_cast<char*>(GRIDEVAL_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(GRIDEVAL_EXE, argv.data());
    // Reached only if execv failed. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the test process.
    _exit(127);
  }
  // The parent drops the child's ends. If it kept from[1], reading `from` would never see end of
  // file after the child had finished.
  close(to[0]);
  close(from[1]);
  return {pid, to[1], from[0]};
}

// Reads what the child writes until `count` line feeds arrived; "" after 20 s of silence.
std::string read_lines(int fd, int count) {
  std::string got;
  // May return more than `count` lines when they arrive in one read. At end of file it returns
  // what has come, so a count larger than the output can hold means "read to the end".
  while (std::count(got.begin(), got.end(), '\n') < count) {
    pollfd p{fd, POLLIN, 0};
    // The 20 seconds apply to each wait and not to the whole call, so a slow child that keeps
    // writing is not cut off.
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
    // The records of an ordinary run from file to file are the reference for what comes through
    // the pipes.
    const std::string from_files = read_file("file.txt");
    piped_child c = start(small({"--input", "-", "--output", "-", "--format", format}),
                          dir.path());
    ASSERT_GT(c.pid, 0);
    std::string piped;
    for (std::string_view q : {"40 8\n", "41.3 9.7\n", "42 10.5\n", "39.9 9\n"}) {
      // One query at a time, and the next only when the record of the last has arrived. If the
      // program held records back until end of input, read_lines would run into its time limit and
      // the test would fail instead of hanging.
      ASSERT_EQ(write(c.in, q.data(), q.size()), static_cast<ssize_t>(q.size()));
      const std::string record = read_lines(c.out, 1);
      ASSERT_FALSE(record.empty()) << "no record while the input stays open";
      piped += record;
    }
    // Closing the input comes before the last read: it is the end of file that lets the child
    // finish. In the other order both sides would wait until the time limit. The large count then
    // reads all that is left.
    close(c.in);
    piped += read_lines(c.out, 1000);
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(piped, from_files);
    // With `--output -` the default file must not be made as well.
    EXPECT_FALSE(file_exists("Output.dat"));
  }
}

// ---------------------------------------------------------------------------------------------
// Geographic grids: two spacings, longitudes in either convention, lon/lat queries, and the
// closing line of a run

// The records of a full run: latitude (or longitude), longitude (or latitude), value; a value
// of `nan` reads as NaN.
std::vector<std::array<double, 3>> full_records(const std::string& out) {
  std::vector<std::array<double, 3>> records;
  const char* p = out.data();
  const char* end = p + out.size();
  while (p < end) {
    std::array<double, 3> r{};
    for (int n = 0; n < 3; ++n) {
      // The view ends where the text ends, so the test for "nan" does not look beyond a short last
      // record.
      if (n == 2 && std::string_view(p, static_cast<std::size_t>(end - p)).starts_with("nan")) {
        r[2] = std::nan("");
        p += 3;
      } else {
        const auto f = std::from_chars(p, end, r[static_cast<std::size_t>(n)]);
        EXPECT_EQ(f.ec, std::errc{});
        // The ASSERT macros cannot be used in a function that returns a value, so the loop is left
        // by hand; otherwise the pointer would stand still on text that is no number. The caller
        // then sees too few records.
        if (f.ec != std::errc{}) return records;
        p = f.ptr;
      }
      EXPECT_EQ(*p++, n < 2 ? ' ' : '\n');
    }
    records.push_back(r);
  }
  return records;
}

// Lets EXPECT_EQ compare doubles bit by bit: 0.0 and -0.0 differ, and two NaNs with the same bits
// are equal, which they never are as doubles.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The spline the program should have built for the small grid, for any geometry of the same node
// counts. The values pass through to_string and stod as in the file. A failed build is recorded,
// but the model is returned all the same.
grid::model small_model(const grid::geometry& g, int kx, int ky) {
  std::vector<double> values;
  for (int j = 0; j < g.ny; ++j) {
    for (int i = 0; i < g.nx; ++i) values.push_back(std::stod(std::to_string(small_value(i, j))));
  }
  grid::model m;
  EXPECT_EQ(grid::model::build(g, values, kx, ky, [](const spline::message&) {}, m),
            spline::build_status::ok);
  return m;
}

// Latitude and longitude spaced apart, from a text grid by --step DLAT DLON and from a netCDF
// grid by its coordinates: the records are the core's spline of that geometry.
TEST(GridevalProgram, TwoSpacingsTextAndNetcdf) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  write_file("q.dat", "40 8\n40.3 9.7\n41 10.5\n40.77 8.01\n41.2 9\n40.5 10.6\n");
  const std::vector<std::string> common = {"--input", "q.dat", "--output", "-", "--format",
                                           "full"};
  // Written out in full because kSmall already has a --step with one value, and a second --step
  // would be refused.
  std::vector<std::string> text = {"--grid",   "small.txt", "--nodes", "6",    "5",
                                   "--origin", "40",        "8",       "--step", "0.25", "0.5"};
  text.insert(text.end(), common.begin(), common.end());
  const auto t = testing_support::run_program(GRIDEVAL_EXE, text, dir.path());
  ASSERT_EQ(t.status, 0) << t.err;
  // The last two lie north and east of the grid (41, 10.5), which they would not with one step.
  EXPECT_EQ(t.err,
            "grideval: 2 of 6 points were outside the grid (latitude 40 to 41, longitude 8 to "
            "10.5)\n");
  // The sixth member is the longitude spacing: latitudes end at 40 + 4 * 0.25 = 41 and longitudes
  // at 8 + 5 * 0.5 = 10.5. With 0.5 for both, 41.2 N would lie inside.
  const grid::model m = small_model(grid::geometry{6, 5, 40.0, 8.0, 0.25, 0.5}, 3, 3);
  const auto records = full_records(t.out);
  ASSERT_EQ(records.size(), 6u);
  for (const auto& r : records) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1]);
    const double want = m.value(r[0], r[1]);
    // Holds for the two points outside as well: full_records and the model must then give the same
    // NaN bits.
    EXPECT_EQ(bits(r[2]), bits(want));
  }
  EXPECT_FALSE(std::isnan(records[3][2]));

  if (!grid::netcdf_supported()) GTEST_SKIP() << "netCDF grids are not supported by this build";
  write_file("two.nc", classic_netcdf(40.0, 8.0, 0.25, 5, 6, 0.5));
  // The geometry is taken from the file alone, then with options that repeat it. Options that
  // agree with the coordinates are accepted and change nothing in the output.
  for (const std::vector<std::string>& given :
       {std::vector<std::string>{}, {"--step", "0.25", "0.5"}, {"--nodes", "6", "5"}}) {
    std::vector<std::string> nc = {"--grid", "two.nc"};
    nc.insert(nc.end(), given.begin(), given.end());
    nc.insert(nc.end(), common.begin(), common.end());
    const auto n = testing_support::run_program(GRIDEVAL_EXE, nc, dir.path());
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(n.out, t.out);
  }
}

// A geographic longitude is wrapped into the grid's turn: -1.25 and 358.75 are one point on a
// grid from -1.5 E and on the same grid from 358.5 E, and each run answers both with the bits of
// the point inside its turn. The record keeps the longitude as given. A projected x axis (a
// netCDF grid on x and y) is not wrapped.
TEST(GridevalProgram, LongitudesWrapIntoTheGridsTurn) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  // Grouped by the point they mean: the first two are one point, the next three another, 1.0 and
  // 721.0 the grid's last node, and 3.0 and 363.0 one point outside. The quarters come through the
  // six decimals of to_string exactly.
  const double lons[] = {-1.25, 358.75, 0.5, 360.5, -359.5, 1.0, 721.0, 3.0, 363.0};
  std::string queries;
  for (const double lon : lons) queries += "40.5 " + std::to_string(lon) + "\n";
  write_file("q.dat", queries);
  for (const char* lon0 : {"-1.5", "358.5"}) {
    SCOPED_TRACE(lon0);
    const auto r = testing_support::run_program(
        GRIDEVAL_EXE,
        {"--grid", "small.txt", "--nodes", "6", "5", "--origin", "40", lon0, "--step", "0.5",
         "--input", "q.dat", "--output", "-", "--format", "full"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const grid::model m = small_model(grid::geometry{6, 5, 40.0, std::stod(lon0), 0.5}, 3, 3);
    const auto records = full_records(r.out);
    ASSERT_EQ(records.size(), std::size(lons));
    for (std::size_t k = 0; k < records.size(); ++k) {
      SCOPED_TRACE(lons[k]);
      // Wrapping serves the evaluation only; the record must show the longitude the user wrote.
      EXPECT_EQ(records[k][1], lons[k]);
      // The point in the turn, by hand.
      double at = lons[k];
      while (at < m.geom().lon0) at += 360.0;
      while (at >= m.geom().lon0 + 360.0) at -= 360.0;
      // On the grid from 358.5 E the query -1.25 becomes 358.75, and on the one from -1.5 E 358.75
      // becomes -1.25. The expected value is thus always taken inside the turn that begins at
      // lon0.
      EXPECT_EQ(bits(records[k][2]), bits(m.value(40.5, at)));
    }
    // Index pairs into `lons`: -1.25 with 358.75, 0.5 with 360.5 and with -359.5, and 1.0 with
    // 721.0. Each pair must agree to the bit, not just closely.
    for (const auto& [a, b] : {std::pair{0, 1}, {2, 3}, {2, 4}, {5, 6}}) {
      EXPECT_EQ(bits(records[static_cast<std::size_t>(a)][2]),
                bits(records[static_cast<std::size_t>(b)][2]));
    }
    EXPECT_FALSE(std::isnan(records[0][2]));
    EXPECT_TRUE(std::isnan(records[7][2]));  // 3 E lies east of the grid
    // The window is given in the grid's own convention: six nodes spaced by 0.5 span 2.5 degrees,
    // so it ends at 1 from -1.5 and at 361 from 358.5. The two points counted are 3 and 363.
    EXPECT_EQ(r.err,
              std::string("grideval: 2 of 9 points were outside the grid (latitude 40 to 42, ") +
                  "longitude " + lon0 + " to " + (lon0[0] == '-' ? "1" : "361") + ")\n");
  }

  if (!grid::netcdf_supported()) GTEST_SKIP() << "netCDF grids are not supported by this build";
  write_file("geo.nc", classic_netcdf(40.0, 8.0, 0.5, 5, 6));
  write_file("xy.nc", classic_netcdf(40.0, 8.0, 0.5, 5, 6, 0.0, "y", "x"));
  // Both later longitudes are 8.75 a full turn away: 368.75 - 360 and -351.25 + 360.
  write_file("q.dat", "40.5 8.75\n40.5 368.75\n40.5 -351.25\n");
  const std::vector<std::string> common = {"--input", "q.dat", "--output", "-", "--format",
                                           "full"};
  // The two files hold the same numbers and differ only in the names of their axes, so the names
  // alone decide whether longitudes wrap.
  const struct {
    const char* grid;
    bool wraps;
  } grids[] = {{"geo.nc", true}, {"xy.nc", false}};
  for (const auto& g : grids) {
    SCOPED_TRACE(g.grid);
    std::vector<std::string> args = {"--grid", g.grid};
    args.insert(args.end(), common.begin(), common.end());
    const auto r = testing_support::run_program(GRIDEVAL_EXE, args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto records = full_records(r.out);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_FALSE(std::isnan(records[0][2]));
    for (std::size_t k : {1u, 2u}) {
      if (g.wraps) {
        EXPECT_EQ(bits(records[k][2]), bits(records[0][2]));
      } else {
        EXPECT_TRUE(std::isnan(records[k][2]));
      }
    }
    // With wrapping all three points are inside and nothing is reported; without it two lie
    // outside and the closing line appears.
    EXPECT_EQ(r.err.empty(), g.wraps) << r.err;
  }
}

// --lonlat reads each query as longitude then latitude; a full record is written in that order
// too, and a fixed record keeps its columns (latitude first).
TEST(GridevalProgram, LonLatQueriesAndRecords) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  // The two files hold the same points with the numbers swapped, including a remark after a pair,
  // a comment and a comma as separator, so that --lonlat is tested along with each form a query
  // may take.
  write_file("latlon.dat", "40.2 8.3\n41.15 9.9 remark\n# note\n39 9\n40,10\n");
  write_file("lonlat.dat", "8.3 40.2\n9.9 41.15 remark\n# note\n9 39\n10,40\n");
  for (const char* format : {"fixed", "full"}) {
    SCOPED_TRACE(format);
    const auto run = [&](const char* input, bool lon_lat) {
      std::vector<std::string> args =
          small({"--input", input, "--output", "-", "--format", format});
      if (lon_lat) args.push_back("--lonlat");
      const auto r = testing_support::run_program(GRIDEVAL_EXE, args, dir.path());
      EXPECT_EQ(r.status, 0) << r.err;
      return r;
    };
    const auto plain = run("latlon.dat", false);
    const auto swapped = run("lonlat.dat", true);
    // The closing line does not depend on the query order: it counts the same points and names
    // latitude first either way.
    EXPECT_EQ(swapped.err, plain.err);
    if (std::string_view(format) == "fixed") {
      EXPECT_EQ(swapped.out, plain.out);
      continue;
    }
    const auto a = full_records(plain.out);
    const auto b = full_records(swapped.out);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      // Column 0 of the swapped run is the longitude, so it has to match column 1 of the plain
      // run, and the other way round; the value stays third.
      EXPECT_EQ(b[k][0], a[k][1]);
      EXPECT_EQ(b[k][1], a[k][0]);
      EXPECT_EQ(bits(b[k][2]), bits(a[k][2]));
    }
    EXPECT_EQ(b[0][0], 8.3);
    // The comment line gives no record, so index 2 is the query at 39 N.
    EXPECT_TRUE(std::isnan(b[2][2]));  // 39 N lies south of the grid
  }
}

// A run with options ends with one line on standard error when something was not answered
// whole, and with nothing when all was; the status stays 0 either way.
TEST(GridevalProgram, TheClosingLineCountsWhatWasNotAnsweredWhole) {
  const std::string window = "(latitude 40 to 42, longitude 8 to 10.5)";
  const std::string hint = " overflowed to asterisks (--format full writes every number whole)";
  // `more` is added to a common command line and `err` is all of standard error. A point can count
  // twice: latitude -10 is outside the grid and also too long for its field, so it appears in both
  // parts. An outside point whose coordinates fit counts only as outside, since the asterisks in
  // its value field are the sentinel.
  const struct {
    const char* name;
    const char* grid;  // small.txt: values in the thousands; tiny.txt: the same / 1000
    std::vector<std::string> more;
    const char* queries;
    std::string err;
  } cases[] = {
      {"all inside, small values", "tiny.txt", {}, "40 8\n41.3 9.7\n42 10.5\n", ""},
      {"all inside, full records", "small.txt", {"--format", "full"}, "40 8\n41.3 9.7\n", ""},
      {"no queries", "small.txt", {}, "", ""},
      {"only comments", "small.txt", {}, "# none\n", ""},
      {"a longitude a turn away is inside", "tiny.txt", {}, "40 368\n41 369.5\n", ""},
      // The record shows the longitude as given: -350 is too long for its field.
      {"a turn to the west", "tiny.txt", {}, "41 -350\n",
       "grideval: 1 fixed-format field" + hint + "\n"},
      {"one outside", "tiny.txt", {}, "40 8\n39.9 9\n",
       "grideval: 1 of 2 points was outside the grid " + window + "\n"},
      {"one query, outside", "tiny.txt", {"--format", "full"}, "42.5 9\n",
       "grideval: 1 of 1 point was outside the grid " + window + "\n"},
      {"outside in latitude, in longitude or both", "tiny.txt", {}, "30 7\n50 9\n41 11\n40 9\n",
       "grideval: 3 of 4 points were outside the grid " + window + "\n"},
      {"values too long for the field", "small.txt", {}, "40 8\n41 9\n",
       "grideval: 2 fixed-format fields" + hint + "\n"},
      {"a latitude of -10 or less", "tiny.txt", {}, "-10 9\n40 9\n",
       "grideval: 1 of 2 points was outside the grid " + window + "; 1 fixed-format field" +
           hint + "\n"},
      {"longitudes of -100 or less", "tiny.txt", {"--origin", "40", "-120"},
       "40 -119\n41 -118.5\n",
       "grideval: 2 fixed-format fields" + hint + "\n"},
      {"the same, full records", "tiny.txt", {"--origin", "40", "-120", "--format", "full"},
       "40 -119\n41 -118.5\n", ""},
      {"both, with the outside sentinel not counted", "small.txt", {}, "40 8\n39 8\n",
       "grideval: 1 of 2 points was outside the grid " + window + "; 1 fixed-format field" +
           hint + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file("small.txt", small_grid_text());
    std::string tiny;
    for (int j = 0; j < 5; ++j) {
      // Divided by 1000 the values lie between 1.14 and 2.75 and fit the fixed field, so in rows
      // that use this grid any overflow comes from a coordinate.
      for (int i = 0; i < 6; ++i) tiny += std::to_string(small_value(i, j) / 1000.0) + "\n";
    }
    write_file("tiny.txt", tiny);
    write_file("q.dat", c.queries);
    std::vector<std::string> args = {"--grid", c.grid, "--nodes", "6", "5", "--step", "0.5",
                                     "--input", "q.dat", "--output", "r.txt"};
    // The usual origin is added only when the row brings none, because an option given twice is
    // refused.
    if (std::find(c.more.begin(), c.more.end(), "--origin") == c.more.end()) {
      args.insert(args.end(), {"--origin", "40", "8"});
    }
    args.insert(args.end(), c.more.begin(), c.more.end());
    const auto r = testing_support::run_program(GRIDEVAL_EXE, args, dir.path());
    EXPECT_EQ(r.status, 0);
    // The records go to r.txt, so anything on standard output would be a message sent to the wrong
    // stream.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
