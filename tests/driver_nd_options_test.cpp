// The command line of grids of any shape: --order with one order or one per axis,
// --derivatives with the full format only, and the closing line naming every axis's range.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <gridspline/driver/options.h>
#include <gridspline/driver/run_summary.h>

using namespace gridspline;

namespace {

// Wraps the parser so that a braced list of literals can stand for a command line; the program
// name is not part of it. The views point at string literals, which outlive the returned command.
driver::parsed_command parse(std::vector<std::string_view> args) {
  return driver::parse_command_line(args);
}

// Runs one table of accepted lines and one of refused lines through parse. The orders list keeps
// what was typed, while kx and ky take its first two entries, a single order counting for both: 2
// 3 4 gives kx 2 and ky 3. Without --order the list stays empty and both are 3.
TEST(NdOptions, OrdersOneOrOnePerAxis) {
  const struct {
    std::vector<std::string_view> args;
    std::vector<int> orders;
    int kx, ky;
  } taken[] = {
      {{"--order", "4"}, {4}, 4, 4},
      {{"--order=5"}, {5}, 5, 5},
      {{"--order", "4", "2"}, {4, 2}, 4, 2},
      {{"--order", "2", "3", "4", "--format", "full"}, {2, 3, 4}, 2, 3},
      {{"--order", "2", "3", "4", "5"}, {2, 3, 4, 5}, 2, 3},
      {{"--grid", "g.nc"}, {}, 3, 3},
  };
  for (const auto& c : taken) {
    const driver::parsed_command p = parse(c.args);
    // A refused line ends the test here and prints its error, since its config would say nothing
    // about the orders.
    ASSERT_EQ(p.what, driver::parsed_command::action::run) << p.error;
    EXPECT_EQ(p.config.orders, c.orders);
    EXPECT_EQ(p.config.kx, c.kx);
    EXPECT_EQ(p.config.ky, c.ky);
  }
  // The error text is compared whole. A lone order is called K, one of several by its position, as
  // K3. At most four are taken, so a fifth 3 is an unexpected argument.
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } refused[] = {
      {{"--order"}, "--order needs K or one order per axis"},
      {{"--order", "--input", "q"}, "--order needs K or one order per axis"},
      {{"--order", "11"}, "--order K 11 is outside 2..10"},
      {{"--order", "3", "3", "1"}, "--order K3 1 is outside 2..10"},
      {{"--order", "3", "3", "3", "x"}, "--order K4 'x' is not an integer"},
      {{"--order", "3", "3", "3", "3", "3"}, "unexpected argument '3'"},
      {{"--derivatives"}, "--derivatives needs --format full (the fixed record has no room for "
                          "them)"},
      {{"--derivatives", "--format", "fixed"}, "--derivatives needs --format full (the fixed "
                                               "record has no room for them)"},
      {{"--derivatives", "--format", "full", "--derivatives"},
       "--derivatives is given more than once"},
  };
  for (const auto& c : refused) {
    const driver::parsed_command p = parse(c.args);
    EXPECT_EQ(p.what, driver::parsed_command::action::usage_error);
    EXPECT_EQ(p.error, c.error);
  }
  // The format comes after --derivatives here, so the two can be checked against each other only
  // once the whole line is read.
  EXPECT_TRUE(parse({"--derivatives", "--format", "full"}).config.derivatives);
}

TEST(NdOptions, TheClosingLineNamesEveryAxis) {
  const driver::axis_range ranges[] = {
      {"latitude", 44.0, 45.5}, {"longitude", 10.0, 12.0}, {"depth", 0.0, 40.25}};
  // The verb follows the outside count and the noun the query count, hence "1 of 4 points was".
  EXPECT_EQ(driver::run_summary({.queries = 4, .outside = 1}, ranges),
            "1 of 4 points was outside the grid (latitude 44 to 45.5, longitude 10 to 12, depth "
            "0 to 40.25)");
  EXPECT_EQ(driver::run_summary({.queries = 4}, ranges), "");
}

}  // namespace
