// The command line of grideval: what each option sets, and the one-line reason for each refusal.
#include "driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using driver::parsed_command;
using action = parsed_command::action;

// The by-value vector lets a test write the arguments as a braced list. The views point at string
// literals, so they stay valid for as long as any result is in use.
parsed_command parse(std::vector<std::string_view> args) {
  return driver::parse_command_line(args);
}

TEST(GridevalOptions, NoArgumentsIsTheLegacyRun) {
  const parsed_command p = parse({});
  // ASSERT stops here if the command is refused, because the configuration below is only of
  // interest for a run.
  ASSERT_EQ(p.what, action::run);
  EXPECT_TRUE(p.config.legacy);
  EXPECT_EQ(p.config.grid, "QUARVEL.dat");
  EXPECT_EQ(p.config.input, "Input.dat");
  EXPECT_EQ(p.config.output, "Output.dat");
  // One set value would make the disjunction true, so this single check requires the three to be
  // unset together.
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
  // A leading plus sign is accepted, so "+12" reads as 12.
  EXPECT_EQ(c.nodes, (driver::node_counts{12, 7}));
  // "-33.5" starts with a dash but is taken as the value of --origin, not as an option, and the
  // exponent form 1e2 gives 100.0.
  EXPECT_EQ(c.origin, (driver::grid_origin{-33.5, 100.0}));
  // The denominator is 2^29 and the numerator is below 2^24, so the quotient is exact in a double
  // and plain equality is the right test. The double nearest 0.025 would fail it.
  EXPECT_EQ(c.step, 13421773.0 / 536870912.0);  // that decimal is the single nearest 0.025
  EXPECT_EQ(c.kx, 5);
  EXPECT_EQ(c.ky, 2);
  // A lone dash is a legal FILE here, although as a free-standing argument it is refused below.
  EXPECT_EQ(c.input, "-");
  EXPECT_EQ(c.output, "out.txt");
  EXPECT_EQ(c.format, driver::record_format::full);
  EXPECT_EQ(c.var, "depth");
}

TEST(GridevalOptions, AnyOptionLeavesTheLegacyRun) {
  // "fixed" is also the format of the run without arguments, so it is the presence of an option
  // that clears `legacy`, not a changed value.
  const parsed_command p = parse({"--format", "fixed"});
  ASSERT_EQ(p.what, action::run);
  EXPECT_FALSE(p.config.legacy);
}

TEST(GridevalOptions, HelpAndVersionWinWhereverTheyStand) {
  EXPECT_EQ(parse({"--help"}).what, action::help);
  EXPECT_EQ(parse({"--bogus", "--help"}).what, action::help);
  // "--help" wins even in the place where --grid expects its FILE; it is not swallowed as a file
  // name.
  EXPECT_EQ(parse({"--grid", "--help"}).what, action::help);
  EXPECT_EQ(parse({"--version"}).what, action::version);
  // Orders of 1 are outside 2..10 and would be refused on their own, so the request for the
  // version has to win over a bad value too.
  EXPECT_EQ(parse({"--order", "1", "1", "--version"}).what, action::version);
  // With both present help wins, although --version comes first.
  EXPECT_EQ(parse({"--version", "--help"}).what, action::help);
}

TEST(GridevalOptions, RefusalsSayWhy) {
  // The node counts are checked against the orders after the whole line is read: "--nodes 520 4
  // --order 3 5" is refused for KY 5, which comes later, while "--nodes 2 440" is measured against
  // the default KX 3. Numbers out of range get the wording of malformed ones: 99999999999 does not
  // fit a 32-bit int and is "not an integer", and 1e999 overflows a double and is "not a finite
  // number".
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
    // EXPECT keeps the loop going after a mismatch, and the streamed text tells which row failed.
    EXPECT_EQ(p.what, action::usage_error) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(GridevalOptions, TextsBeginWithTheUsage) {
  const std::string usage(driver::usage_line());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(usage.rfind("usage: grideval [--grid FILE]", 0), 0u);
  EXPECT_EQ(usage.find('\n'), std::string::npos);
  // The usage line carries no line end of its own, so the help text has to add one directly after
  // it.
  EXPECT_EQ(driver::help_text().rfind(usage + "\n", 0), 0u);
  EXPECT_EQ(driver::version_text().rfind("grideval ", 0), 0u);
  EXPECT_EQ(driver::version_text().back(), '\n');
}

}  // namespace
