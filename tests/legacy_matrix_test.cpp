// Matrix-to-grid transcription: rows of NCOL + 1 numbers read one statement each, the first NCOL
// written one double per record; the edge cases of NCOL and NROW, stops and refusals.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <gridspline/records/records.h>
#include <gridspline/legacy/screening.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::capture;
using testing_support::Captured;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// A double in fixed form: right-justified in 19 characters, then 5 blanks, then CR LF.
std::string rec_of(const std::string& digits) {
  return std::string(19 - digits.size(), ' ') + digits + "     \r\n";
}

std::string grid_of(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += rec_of(v);
  return out;
}

const std::string k1 = "1.00000000000000";
const std::string k2 = "2.00000000000000";
const std::string k3 = "3.00000000000000";
const std::string k6 = "6.00000000000000";
const std::string k7 = "7.00000000000000";
const std::string k8 = "8.00000000000000";

TEST(MatrixTest, Transcription) {
  struct Case {
    const char* what;
    const char* matrix;
    int ncol, nrow;
    std::vector<std::string> grid;
  };
  const std::vector<Case> cases = {
      {"two rows", "1 2 3 9\n6 7 8 9\n", 3, 2, {k1, k2, k3, k6, k7, k8}},
      {"values as they read", "0.1 -45.25 1e10 0\n", 3, 1,
       {"0.100000000000000", "-45.2500000000000", "10000000000.0000"}},
      // The row's last value comes from the next line, so the next row starts a line later.
      {"a line of exactly NCOL numbers", "1 2 3\n4 5 6\n6 7 8 0\n", 3, 2, {k1, k2, k3, k6, k7, k8}},
      {"more than NCOL + 1 numbers", "1 2 3 4 5\n6 7 8 9 10\n", 2, 2, {k1, k2, k6, k7}},
      {"a row over several lines", "1\n\n2\n3 9\n6 7\n8 9\n", 3, 2, {k1, k2, k3, k6, k7, k8}},
      {"more rows than NROW", "1 2 9\n6 7 9\n3 3 3\n", 2, 2, {k1, k2, k6, k7}},
      // A null value keeps what the row before left in that position.
      {"null value", "1 2 9\n6,,9\n", 2, 2, {k1, k2, k6, k2}},
      {"NCOL 0", "1\n2\n", 0, 2, {}},
      {"NROW 0", "1 2 9\n", 2, 0, {}},
      {"negative NROW", "1 2 9\n", 2, -3, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir dir;
    write_file(dir.file("matrix.dat"), k.matrix);
    write_file(dir.file("grid.dat"), "old record\nold record\nold record\nold record\n"
                                     "old record\nold record\nold record\nold record\n");
    const Captured c = capture([&] { legacy::MATRIX(k.ncol, k.nrow); });
    ASSERT_EQ(c.stop, 0) << c.stop_line;
    EXPECT_EQ(c.abort_status, -1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(read_file(dir.file("grid.dat")), grid_of(k.grid));
    EXPECT_EQ(read_file(dir.file("matrix.dat")), k.matrix);
  }
}

TEST(MatrixTest, Stops) {
  struct Case {
    const char* what;
    const char* matrix;  // nullptr: no matrix.dat
    int ncol, nrow;
    int stop;
    std::vector<std::string> kept;  // records of grid.dat written before the stop
  };
  const std::vector<Case> cases = {
      {"no matrix.dat", nullptr, 2, 0, rec::kFileNotFoundStop, {}},
      {"ends before the last row", "1 2 9\n6 7\n", 2, 2, rec::kEndOfFileStop, {k1, k2}},
      // Each row still consumes one number when NCOL is 0.
      {"NCOL 0 needs a number per row", "1\n2\n", 0, 3, rec::kEndOfFileStop, {}},
      {"bad token", "1 2 9\n6 x 9\n", 2, 2, rec::kSyntaxStop, {k1, k2}},
      {"quoted string", "1 2 9\n'6' 7 9\n", 2, 2, rec::kConversionStop, {k1, k2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir dir;
    if (k.matrix != nullptr) write_file(dir.file("matrix.dat"), k.matrix);
    const Captured c = capture([&] { legacy::MATRIX(k.ncol, k.nrow); });
    EXPECT_EQ(c.stop, k.stop);
    EXPECT_NE(c.stop_line.find(", unit 1, file " + dir.file("matrix.dat")), std::string::npos)
        << c.stop_line;
    if (k.matrix != nullptr) {
      EXPECT_EQ(read_file(dir.file("grid.dat")), grid_of(k.kept));
    }
  }
}

// The row buffer holds MAX_ROW values: NCOL up to MAX_ROW - 1 is transcribed, anything beyond
// and a negative NCOL are refused before any file is touched.
TEST(MatrixTest, RowCapacity) {
  {
    ScratchDir dir;
    std::string row;
    for (int j = 0; j < legacy::MAX_ROW; ++j) row += "1 ";
    write_file(dir.file("matrix.dat"), row + "\n");
    const Captured c = capture([] { legacy::MATRIX(legacy::MAX_ROW - 1, 1); });
    ASSERT_EQ(c.stop, 0) << c.stop_line;
    EXPECT_EQ(c.abort_status, -1);
    const std::string grid = read_file(dir.file("grid.dat"));
    EXPECT_EQ(grid.size(), rec_of(k1).size() * (legacy::MAX_ROW - 1));
    EXPECT_EQ(grid.substr(grid.size() - rec_of(k1).size()), rec_of(k1));
  }
  struct Case {
    int ncol;
    const char* message;
  };
  const std::vector<Case> cases = {
      {legacy::MAX_ROW,
       "MATRIX: NCOL = 100000 needs 100001 values per row; the row buffer holds 100000"},
      {INT_MAX,
       "MATRIX: NCOL = 2147483647 needs 2147483648 values per row; the row buffer holds 100000"},
      {-1, "MATRIX: NCOL = -1 is negative"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ncol);
    ScratchDir dir;
    write_file(dir.file("matrix.dat"), "1 2 3\n");
    try {
      legacy::MATRIX(k.ncol, 1);
      ADD_FAILURE() << "accepted";
    } catch (const rec::RunAbort& a) {
      EXPECT_EQ(a.exit_status(), rec::kCapacityStatus);
      EXPECT_EQ(a.message(), k.message);
    }
    rec::close_all();
    EXPECT_FALSE(file_exists(dir.file("grid.dat")));
  }
}

}  // namespace
