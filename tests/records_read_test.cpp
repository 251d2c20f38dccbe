// The free-form read statement across statements: end of file without a branch, each statement
// on a new record, records across the buffer's chunks, a very long record.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <gridspline/records/records.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using rec::OnEof;
using rec::ReadResult;
using testing_support::ScratchDir;

constexpr double kUnset = 99.0;  // every item starts with this value; a null leaves it

// One read statement over `text` on unit 1: `kinds` names the items ('d' double, 's' single).
struct Outcome {
  std::vector<double> values;  // items as read (singles widened)
  ReadResult result = ReadResult::Done;
  int stop = 0;
};

Outcome read_once(const std::string& text, const std::string& kinds, OnEof on_eof) {
  testing_support::write_file("in.dat", text);
  std::vector<double> doubles(kinds.size(), kUnset);
  std::vector<float> singles(kinds.size(), static_cast<float>(kUnset));
  Outcome out;
  const auto captured = testing_support::capture([&] {
    rec::open(1, "in.dat", "OLD");
    std::vector<rec::ReadItem> items;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (kinds[k] == 'd')
        items.emplace_back(doubles[k]);
      else
        items.emplace_back(singles[k]);
    }
    out.result = rec::read_list(1, items, on_eof);
  });
  out.stop = captured.stop;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    out.values.push_back(kinds[k] == 'd' ? doubles[k] : static_cast<double>(singles[k]));
  }
  return out;
}

class ReadValues : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

// The table of statements (values, stops, end of file) is records_read_table_test.cpp; here
// the behaviour that spans statements, buffers and messages.

TEST_F(ReadValues, ASingleSubnormalStaysSubnormal) {
  const Outcome subnormal = read_once("4.0E-39\n", "s", OnEof::Return);
  EXPECT_EQ(subnormal.stop, 0);
  EXPECT_EQ(std::fpclassify(static_cast<float>(subnormal.values[0])), FP_SUBNORMAL);
}

TEST_F(ReadValues, EndOfFileWithoutBranchIsStop24) {
  for (const char* text : {"", "\n\n", "1.5\n", "\x1a\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const Outcome out = read_once(text, "dd", OnEof::Stop);
    EXPECT_EQ(out.stop, rec::kEndOfFileStop);
  }
  testing_support::write_file("in.dat", "");
  const auto c = testing_support::capture([] {
    rec::open(1, "in.dat", "OLD");
    double x = 0;
    rec::read_list(1, {x}, OnEof::Stop);
  });
  EXPECT_EQ(c.stop_line,
            "runerr: severe (24): end-of-file during read, unit 1, file " + dir_.file("in.dat"));
}

// Successive statements on one unit: each begins on a new record; end of file stays.
TEST_F(ReadValues, EachStatementStartsOnANewRecord) {
  testing_support::write_file("in.dat", "1.5 2.5\n3.5\n4.5 5.5\n6.5\n\x1a\n7.5\n");
  const auto c = testing_support::capture([] {
    rec::open(1, "in.dat", "OLD");
    double a = 0, b = 0;
    EXPECT_EQ(rec::read_list(1, {a}, OnEof::Stop), ReadResult::Done);
    EXPECT_EQ(a, 1.5);
    EXPECT_EQ(rec::read_list(1, {a, b}, OnEof::Stop), ReadResult::Done);
    EXPECT_EQ(a, 3.5);
    EXPECT_EQ(b, 4.5);
    double section[2] = {0, 0};
    EXPECT_EQ(rec::read_doubles(1, section, 2, OnEof::Stop), ReadResult::Done);
    EXPECT_EQ(section[0], 6.5);  // 5.5 was left in the record before
    EXPECT_EQ(section[1], 0.0);  // not stored: end of file came first
  });
  EXPECT_EQ(c.stop, rec::kEndOfFileStop);
  const auto again = testing_support::capture([] {
    rec::open(1, "in.dat", "OLD");
    double a = 0;
    for (int i = 0; i < 4; ++i) rec::read_list(1, {a}, OnEof::Stop);
    EXPECT_EQ(rec::read_list(1, {a}, OnEof::Return), ReadResult::EndOfFile);
    EXPECT_EQ(rec::read_list(1, {a}, OnEof::Return), ReadResult::EndOfFile);
  });
  EXPECT_EQ(again.stop, 0);
}

// Records of every length around the chunk size, with both line ends, read one per statement:
// every record boundary that falls across a refill of the buffer is exercised.
TEST_F(ReadValues, RecordsAcrossChunkBoundaries) {
  std::string text;
  std::vector<double> expected;
  for (int i = 0; i < 600; ++i) {
    const std::size_t pad = static_cast<std::size_t>((i * 977) % 8200);
    text += std::string(pad, ' ');
    text += std::to_string(i) + ".25";
    text += (i % 3 == 0) ? "\r\n" : "\n";
    expected.push_back(i + 0.25);
  }
  text += std::string(8192 - 5, ' ') + "1.125";  // last line: no LF, exactly at a chunk edge
  expected.push_back(1.125);
  testing_support::write_file("in.dat", text);
  std::vector<double> got;
  const auto c = testing_support::capture([&] {
    rec::open(1, "in.dat", "OLD");
    double x = 0;
    while (rec::read_list(1, {x}, OnEof::Return) == ReadResult::Done) got.push_back(x);
  });
  EXPECT_EQ(c.stop, 0);
  EXPECT_EQ(got, expected);
}

TEST_F(ReadValues, AHundredMegabyteRecord) {
  std::string text(100u << 20, ' ');
  text += "2.5 7.0\n3.5\n";
  testing_support::write_file("in.dat", text);
  text.clear();
  text.shrink_to_fit();
  double a = 0, b = 0, c = 0;
  const auto out = testing_support::capture([&] {
    rec::open(1, "in.dat", "OLD");
    rec::read_list(1, {a}, OnEof::Stop);
    rec::read_list(1, {b}, OnEof::Stop);
    EXPECT_EQ(rec::read_list(1, {c}, OnEof::Return), ReadResult::EndOfFile);
  });
  EXPECT_EQ(out.stop, 0);
  EXPECT_EQ(a, 2.5);
  EXPECT_EQ(b, 3.5);
}

}  // namespace

namespace {

// The rules a program may set on a unit: comments passed over (whatever they hold, however
// long), records counted from the open, and the first record a statement left values on, by
// every path of the reading (the vector reading of plain records, the one-value statement, the
// general statement).
TEST_F(ReadValues, RecordRulesCommentsNumbersAndCrowdedRecords) {
  std::string plain;
  for (int k = 1; k <= 100; ++k) plain += std::to_string(k) + "\n";
  const struct {
    const char* name;
    std::string text;
    std::size_t values;        // read by read_list_each
    long long records;         // record_number afterwards
    long long crowded;         // crowded_record afterwards
    int stop = 0;
  } cases[] = {
      {"comments", "# c\n1\n#2 3\n3\n", 2, 4, 0},
      {"a long comment", "1\n#" + std::string(20000, 'x') + "\n2\n", 2, 3, 0},
      {"two values", "1\n2 3\n4\n", 3, 3, 2},
      {"a repeat count", "1\n2\n2*7\n4\n", 4, 4, 3},
      {"a value then blanks, commas, a slash", "1  ,\r\n2 / 9\n3\t\n", 3, 3, 0},
      {"plain records, then two values", plain + "7 8\n", 101, 101, 101},
      {"a syntax error", "1\n#\n1.5.5\n", 2, 3, 0, rec::kSyntaxStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file("in.dat", c.text);
    rec::UnitTable t;
    t.open(1, "in.dat", rec::OpenStatus::Old);
    t.set_record_rules(1, {.comments = true, .whole_records = true});
    std::vector<double> v(c.values + 5, kUnset);
    int stop = 0;
    std::size_t got = 0;
    try {
      got = t.read_list_each(1, v.data(), c.values + 5, OnEof::Return);
    } catch (const rec::Stop& s) {
      stop = s.number();
    }
    EXPECT_EQ(stop, c.stop);
    if (stop == 0) {
      EXPECT_EQ(got, c.values);
    }
    EXPECT_EQ(t.record_number(1), c.records);
    EXPECT_EQ(t.crowded_record(1), c.crowded);
  }
  // Without the rules, nothing is skipped or noted; records are counted all the same.
  testing_support::write_file("in.dat", "1\n2 3\n4\n");
  rec::UnitTable t;
  t.open(1, "in.dat", rec::OpenStatus::Old);
  double v[3];
  EXPECT_EQ(t.read_list_each(1, v, 3, OnEof::Return), 3u);
  EXPECT_EQ(t.record_number(1), 3);
  EXPECT_EQ(t.crowded_record(1), 0);
}

}  // namespace
