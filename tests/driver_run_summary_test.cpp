// The closing line of a run with options: what each count says, in one line, and nothing when
// every query was answered whole.
#include <gridspline/driver/run_summary.h>

#include <gtest/gtest.h>

#include <string>

using namespace gridspline;

namespace {

// Each tally is turned into its line and compared whole. Nonzero counts add their parts in a fixed
// order, outside, holes, overflowed, joined by semicolons; a query count alone adds nothing.
// Overflows count fields rather than points, so 27 can stand beside 9 queries.
TEST(RunSummary, EachCountHasItsPartAndAllWellIsEmpty) {
  // The bounds are single precision and must print in their shortest single form: 47.975f widened
  // to double first would show more digits than 47.975.
  const grid::geometry::bounds w{-10.5f, 47.975f, -180.0f, 179.75f};
  const std::string window = "(latitude -10.5 to 47.975, longitude -180 to 179.75)";
  const std::string hint = " overflowed to asterisks (--format full writes every number whole)";
  const struct {
    driver::query_tally tally;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{.queries = 3000}, ""},
      {{.queries = 1, .outside = 1}, "1 of 1 point was outside the grid " + window},
      {{.queries = 3000, .outside = 1503}, "1503 of 3000 points were outside the grid " + window},
      {{.queries = 9, .holes = 2}, "2 of 9 points answered NaN for holes"},
      {{.queries = 9, .overflowed = 1}, "1 fixed-format field" + hint},
      {{.queries = 9, .overflowed = 27}, "27 fixed-format fields" + hint},
      {{.queries = 9, .outside = 1, .holes = 1, .overflowed = 4},
       "1 of 9 points was outside the grid " + window +
           "; 1 of 9 points answered NaN for holes; 4 fixed-format fields" + hint},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver::run_summary(c.tally, w), c.line);
  }
}

}  // namespace
