// The Output.dat record, and the evaluation program end to end in scratch directories.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/grid/geometry.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::file_exists;
using testing_support::first_line;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Checks how numbers are laid out in fixed-width text, then runs the evaluation program on small
// inputs and compares the bytes it leaves behind. The first tests call the driver's formatter
// directly through two small helpers, and the program tests build their expected lines from the
// same helpers. A program test puts a grid and an input file in a scratch directory, starts the
// program there, and then looks at its exit status, its streams and its output file. The usual
// grid is linear in latitude and longitude, so an expected value follows from the coordinates
// alone.
std::string field(double v, int width, int decimals) {
  // Prefilled with question marks, so a position the formatter leaves unwritten shows in the
  // comparison instead of passing for a blank.
  std::string s(static_cast<std::size_t>(width), '?');
  driver::fixed_field(v, width, decimals, s.data());
  return s;
}

// A record is 35 characters: 11 for the latitude, 3 blanks, 12 for the longitude, 3 blanks and 6
// for the value. The line end is not part of it; expected_record adds that.
std::string record(double lat, double lon, float v) {
  std::string s(driver::kRecordLength, '?');
  driver::format_record(lat, lon, v, s.data());
  return s;
}

TEST(OutputRecord, Examples) {
  EXPECT_EQ(record(37.0, 6.0, 0.5f), "37.00000000     6.00000000    0.500");
  // The value is a float before it is rounded: 1.2345 becomes about 1.23450005, just above the
  // halfway point, and so prints as 1.235.
  EXPECT_EQ(record(40.5, 10.25, static_cast<float>(1.2345)), "40.50000000    10.25000000    1.235");
  EXPECT_EQ(record(38.2, 12.7, static_cast<float>(-3.14159)), "38.20000000    12.70000000   -3.142");
  EXPECT_EQ(record(45.123456789, 7.5, static_cast<float>(-0.0004)),
            "45.12345679     7.50000000    0.000");
  // 99.9999 rounds to 100.000, seven characters for a field of six, so asterisks replace the
  // number while both coordinates still print.
  EXPECT_EQ(record(47.975, 18.0, 99.9999f), "47.97500000    18.00000000   ******");
}

// Six characters with three decimals hold -9.999 to 99.999. The limit applies to the rounded text,
// not to the value, so the cases sit on both sides of the point where rounding adds a digit.
TEST(OutputRecord, ValueFieldLimitsAndRounding) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {static_cast<float>(99.9995), "99.999"},   // narrows to 99.99949645996094
      {static_cast<float>(-9.9995), "******"},   // narrows to -9.99950027: "-10.000"
      {100.0, "******"},
      {-10.0, "******"},
      {static_cast<float>(-0.0004999), " 0.000"},  // rounds to zero: no minus sign
      {-0.0, " 0.000"},
      {0.0625, " 0.062"},  // exact halfway cases go to the even digit
      {0.1875, " 0.188"},
      {-9.999, "-9.999"},
      {std::numeric_limits<double>::quiet_NaN(), "   NaN"},
      {std::numeric_limits<double>::infinity(), "******"},  // beyond 100: asterisks
      {-std::numeric_limits<double>::infinity(), "******"},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.value, 6, 3), c.text) << c.value;
}

// With eight decimals, 11 characters leave room for two digits before the point, or for a sign and
// one digit. 100.00000000 and -10.00000000 both need 12 and turn into asterisks, while the
// 12-character field still holds 999.99999999.
TEST(OutputRecord, CoordinateFields) {
  EXPECT_EQ(field(100.0, 11, 8), "***********");
  EXPECT_EQ(field(99.999999994, 11, 8), "99.99999999");
  EXPECT_EQ(field(-9.99999999, 11, 8), "-9.99999999");
  EXPECT_EQ(field(-10.0, 11, 8), "***********");
  EXPECT_EQ(field(999.99999999, 12, 8), "999.99999999");
  EXPECT_EQ(field(1e300, 12, 8), "************");
  EXPECT_EQ(field(36.99999999, 11, 8), "36.99999999");
}

// Every width and precision up to the limits fills exactly its field: guard bytes on both sides
// stay untouched, and the text is the exact decimal expansion right-justified. The largest
// double at the most decimals is 410 characters long.
TEST(OutputRecord, FieldNeverLeavesItsWidth) {
  struct Case {
    double value;
    int width, decimals;
  };
  // The minus sign makes -1e308 one character longer than 1e308, 411 in all, so width 411 just
  // holds it and width 410 must give asterisks. Width 0 must write nothing at all.
  const Case cases[] = {
      {1e308, 450, driver::kMaxDecimals}, {-1e308, 411, driver::kMaxDecimals},
      {-1e308, 410, driver::kMaxDecimals}, {0x1p-1074, 120, driver::kMaxDecimals},
      {2.5, 0, 3}, {2.5, 1, 0}, {-0.0, 3, 0}, {std::nan(""), 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.width) + " " +
                 std::to_string(c.decimals));
    const std::size_t w = static_cast<std::size_t>(c.width);
    // 32 guard bytes, then the field, then 32 more; the formatter gets a pointer to the middle
    // part.
    std::string buf(w + 64, '#');
    driver::fixed_field(c.value, c.width, c.decimals, buf.data() + 32);
    EXPECT_EQ(buf.substr(0, 32), std::string(32, '#'));
    EXPECT_EQ(buf.substr(32 + w), std::string(32, '#'));
    const std::string text = buf.substr(32, w);
    // The NaN case is checked for its guard bytes alone, since the reference text below is built
    // for finite numbers.
    if (std::isfinite(c.value)) {
      char ref[512];
      auto r = std::to_chars(ref, ref + sizeof ref, c.value, std::chars_format::fixed, c.decimals);
      std::string want(ref, r.ptr);
      // The formatter prints no minus sign on a zero, whereas to_chars keeps it: -0.0 with no
      // decimals gives "-0" there.
      if (want == "-0") want = "0";
      want = want.size() > w ? std::string(w, '*') : std::string(w - want.size(), ' ') + want;
      EXPECT_EQ(text, want);
    }
  }
  // Bad arguments must be refused before the first byte is written, so the buffer still holds its
  // old text after three throws.
  char out[8] = "unset";
  EXPECT_THROW(driver::fixed_field(1.0, 4, driver::kMaxDecimals + 1, out), std::invalid_argument);
  EXPECT_THROW(driver::fixed_field(1.0, 4, -1, out), std::invalid_argument);
  EXPECT_THROW(driver::fixed_field(1.0, -1, 2, out), std::invalid_argument);
  EXPECT_STREQ(out, "unset");
}

// A grid file for the program's legacy geometry holding a linear field, which every
// spline order reproduces, so values can be checked by hand.
constexpr grid::geometry kGrid = grid::geometry::legacy();
constexpr int kNodes = kGrid.nx * kGrid.ny;
// The value is 1 at the grid's first node and grows by 0.37 per degree of longitude and 0.2 per
// degree of latitude. At latitude 40, longitude 10 that is 1 + 0.37 * 4 + 0.2 * 3 = 3.08.
double linear_field(double lat, double lon) {
  return 1.0 + 0.37 * (lon - kGrid.lon0) + 0.2 * (lat - kGrid.lat0);
}

// Writes one value per record with the longitude index running fastest: value number nx is the
// first node of the second latitude row. The callback takes the latitude first.
std::string grid_text(int values, double (*f)(double, double)) {
  std::string s;
  s.reserve(static_cast<std::size_t>(values) * 20);
  char buf[64];
  for (int k = 0; k < values; ++k) {
    int i = k % kGrid.nx, j = k / kGrid.nx;
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so the file loses nothing of the field.
    auto r = std::to_chars(buf, buf + sizeof buf, f(kGrid.node_lat(j), kGrid.node_lon(i)));
    s.append(buf, r.ptr);
    s += "\r\n";
  }
  return s;
}

std::string expected_record(double lat, double lon, double value) {
  return record(lat, lon, static_cast<float>(value)) + "\r\n";
}

// The scratch directory is a member and so exists before SetUp writes the grid into it. A test
// that needs other values overwrites QUARVEL.dat before it calls run.
class GridEval : public ::testing::Test {
 protected:
  void SetUp() override { write_file("QUARVEL.dat", grid_text(kNodes, linear_field)); }
  testing_support::ProcResult run() { return testing_support::run_program(GRIDEVAL_EXE, {}, dir.path()); }
  ScratchDir dir;
};

// Each query is a latitude and then a longitude. The lower edges 37 and 6 belong to the window,
// latitude 47.975 does not, and longitude 18.975 does. The last query holds the floats nearest to
// 47.975 and 18.975: the first falls just below its edge and the second just above, yet both are
// accepted. That record also has no line end and still counts.
TEST_F(GridEval, WindowEdgesAndRecordLayouts) {
  // Queries split over records, three numbers on a record, comma separators.
  write_file("Input.dat",
             "37.0 6.0\r\n"
             "45.5\r\n10.25\r\n"
             "47.975 18.0\r\n"
             "40.0, 18.975, 99\r\n"
             "40.0 18.9750003\r\n"
             "36.99999999 10.0\n"
             "40.0 5.99999999\n"
             "100.0 19.5\n"
             "47.97499847412109375 18.9750003814697265625");
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the strip query is clamped, so the kernel prints no warning
  EXPECT_EQ(r.err, "");
  // Longitudes slightly past the last node are evaluated at this point, the last node's longitude
  // raised by 100 units of double precision, while the record still shows the longitude as it was
  // asked.
  const double last_knot = kGrid.node_lon(kGrid.nx - 1) * (1.0 + 100 * 0x1p-52);
  std::string want = expected_record(37.0, 6.0, 1.0) +
                     expected_record(45.5, 10.25, linear_field(45.5, 10.25)) +
                     "47.97500000    18.00000000   ******\r\n" +
                     expected_record(40.0, 18.975, linear_field(40.0, 18.975)) +
                     expected_record(40.0, 18.9750003, linear_field(40.0, last_knot)) +
                     "36.99999999    10.00000000   ******\r\n" +
                     "40.00000000     5.99999999   ******\r\n" +
                     "***********    19.50000000   ******\r\n" +
                     expected_record(47.97499847412109375, 18.9750003814697265625,
                                     linear_field(47.97499847412109375, last_knot));
  EXPECT_EQ(read_file("Output.dat"), want);
  // Ties the computed expectation to literal text, since the helper uses the same formatter as the
  // records under test. The value is 1 + 0.37 * 12.975 + 0.2 * 3 = 6.40075, printed as 6.401.
  EXPECT_EQ(expected_record(40.0, 18.9750003, linear_field(40.0, last_knot)),
            "40.00000000    18.97500030    6.401\r\n");
}

// The old file is far longer than the single new record of 37 bytes, so any tail left from it
// would show.
TEST_F(GridEval, OutputHoldsExactlyThisRunsRecords) {
  write_file("Output.dat", std::string(5000, 'x') + "\r\n");
  write_file("Input.dat", "37.0 6.0\n");
  auto r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("Output.dat"), "37.00000000     6.00000000    1.000\r\n");
}

// Blank records are skipped while a query is being read, and the old contents must go even when no
// record replaces them.
TEST_F(GridEval, NoCompleteQueryLeavesOutputEmpty) {
  write_file("Output.dat", "old record\r\n");
  write_file("Input.dat", "\n  \n45.0\n");  // a query cut short by the end of file is dropped
  auto r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("Output.dat"), "");
}

TEST_F(GridEval, ValuesBeyondTheFieldShowAsterisks) {
  write_file("QUARVEL.dat", grid_text(kNodes, [](double, double) { return 150.0; }));
  write_file("Input.dat", "40.0 10.0\n");
  auto r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("Output.dat"), "40.00000000    10.00000000   ******\r\n");
}

// -1e300 is far outside the range of a float, so this covers the narrowing step and not just a
// number too wide for its field; the run still ends with status 0.
TEST_F(GridEval, ValuesBeyondSinglePrecisionShowAsterisks) {
  write_file("QUARVEL.dat", grid_text(kNodes, [](double, double) { return -1e300; }));
  write_file("Input.dat", "40.0 10.0\n");
  auto r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("Output.dat"), "40.00000000    10.00000000   ******\r\n");
}

// Stops: exact first line on standard error, exit status, and which files are touched.
struct StopCase {
  const char* name;
  const char* grid;     // nullptr: the full linear grid; "-": no grid file
  const char* input;    // nullptr: no Input.dat
  int status;
  const char* line;     // first stderr line, with %s for the scratch directory
  const char* output;   // Output.dat afterwards, nullptr: must not exist
};

TEST(GridEvalStops, Table) {
  // The exit status equals the number in the message. Output.dat must not exist when the grid
  // cannot be read or Input.dat is missing, but a bad token in the input leaves it holding the
  // records of the queries before that token.
  const std::vector<StopCase> cases = {
      {"grid missing", "-", "40 10\n", 29, "runerr: severe (29): file not found, unit 1, file %s/QUARVEL.dat", nullptr},
      {"grid short", "1.0\n2.0\n", "40 10\n", 24, "runerr: severe (24): end-of-file during read, unit 1, file %s/QUARVEL.dat", nullptr},
      {"grid malformed", "1.0\n2.0x\n", "40 10\n", 59, "runerr: severe (59): free-form I/O syntax error, unit 1, file %s/QUARVEL.dat", nullptr},
      {"grid overflow", "1.0E400\n", "40 10\n", 64, "runerr: severe (64): input conversion error, unit 1, file %s/QUARVEL.dat", nullptr},
      {"input missing", nullptr, nullptr, 29, "runerr: severe (29): file not found, unit 1, file %s/Input.dat", nullptr},
      {"input bad token", nullptr, "37 6\n40 10\nabc 1\n40 11\n", 59,
       "runerr: severe (59): free-form I/O syntax error, unit 1, file %s/Input.dat",
       "37.00000000     6.00000000    1.000\r\n40.00000000    10.00000000    3.080\r\n"},
      {"input infinity", nullptr, "Infinity 1\n", 59,
       "runerr: severe (59): free-form I/O syntax error, unit 1, file %s/Input.dat", ""},
  };
  const std::string full_grid = grid_text(kNodes, linear_field);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that no Output.dat from an earlier row can hide a missing
    // one or pass for a new one.
    ScratchDir dir;
    if (c.grid == nullptr) write_file("QUARVEL.dat", full_grid);
    else if (std::string(c.grid) != "-") write_file("QUARVEL.dat", c.grid);
    if (c.input) write_file("Input.dat", c.input);
    auto r = testing_support::run_program(GRIDEVAL_EXE, {}, dir.path());
    EXPECT_EQ(r.status, c.status);
    std::string line = c.line;
    // Each row's line must contain the %s mark: without it, find returns npos and replace throws.
    line.replace(line.find("%s"), 2, dir.path());
    EXPECT_EQ(first_line(r.err), line);
    if (c.output) {
      EXPECT_EQ(read_file("Output.dat"), c.output);
    } else {
      EXPECT_FALSE(file_exists("Output.dat"));
    }
    // A stop must leave the input file as it was.
    if (c.input) {
      EXPECT_EQ(read_file("Input.dat"), c.input);
    }
  }
}

}  // namespace
