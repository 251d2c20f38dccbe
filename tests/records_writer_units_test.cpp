// Free-form write statements end to end: through a unit onto a file opened "UNKNOWN" and onto
// the console, byte for byte with the CR LF record ends.
#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gridspline/records/records.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using rec::WriteItem;
using testing_support::ScratchDir;

// Sends lists of values through rec::write_list and compares the resulting bytes with literal
// text, once through a file on unit 2 and once through captured standard output. Each FileCase row
// drives one run of the parameterised test, which opens, writes and closes the unit before reading
// the file back. The console test writes without opening or closing a unit.
struct FileCase {
  const char* name;
  std::string old_contents;                        // the file before the run ("" = none)
  // An empty inner list still counts as a statement: {{}} expects one record holding a single
  // blank.
  std::vector<std::vector<WriteItem>> statements;  // write statements on unit 2, in order
  std::string contents;                            // the file after unit 2 is closed
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Far longer than the outputs expected over it, so old bytes left behind would show in the
// comparison.
std::string old_records() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += " an earlier run's record, longer than this run's output\r\n";
  return s;
}

// A 15-character field: five fill 75 characters of a record, and the sixth value starts the next.
const std::string kSingleOne = "   1.000000    ";

std::vector<FileCase> file_cases() {
  return {
      {"RecordsReplaceLongerOldContents",
       old_records(),
       {{"Data points in file =", 1234}, {45.25f, 37.0f, 6.0f}},
       " Data points in file =        1234\r\n"
       "   45.25000       37.00000       6.000000    \r\n"},
      {"EmptyWriteIsOneBlankRecord", old_records(), {{}}, " \r\n"},
      {"StatementSpreadOverRecords",
       "",
       {{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, {}, {"x"}},
       kSingleOne + kSingleOne + kSingleOne + kSingleOne + kSingleOne + "\r\n" + kSingleOne +
           "\r\n \r\n x\r\n"},
      {"DoublesOnNewFile",
       "",
       {{0.025, -45.25}},
       "  2.500000000000000E-002  -45.2500000000000     \r\n"},
  };
}

class WriteListFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(WriteListFileTest, FileHoldsExactlyTheRecordsWritten) {
  const FileCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("valores.dat");
  // With "" no file is created here, so the open has to make it.
  if (!c.old_contents.empty()) testing_support::write_file(path, c.old_contents);

  const auto run = testing_support::capture([&] {
    rec::open(2, "valores.dat", 4);
    for (const auto& items : c.statements) rec::write_list(2, std::span<const WriteItem>(items));
    rec::close(2);
  });
  EXPECT_EQ(run.stop, 0) << run.stop_line;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(testing_support::read_file(path), c.contents);
}

// The names become part of the gtest names, so they must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Statements, WriteListFileTest, ::testing::ValuesIn(file_cases()),
                         [](const auto& run) { return std::string(run.param.name); });

TEST(WriteListConsole, RecordsGoToStandardOutputWithoutCarriageControl) {
  const auto run = testing_support::capture([] {
    rec::write_list(rec::kConsoleUnit, {"Mean residual =", 2.5f});
    rec::write_list(rec::kConsoleUnit, {});
    rec::write_list(rec::kConsoleUnit, {-3, "rejected"});
  });
  EXPECT_EQ(run.stop, 0) << run.stop_line;
  // An integer is right-justified in 12 characters, so -3 follows ten blanks.
  EXPECT_EQ(run.out,
            " Mean residual =   2.500000    \r\n"
            " \r\n"
            "          -3 rejected\r\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
