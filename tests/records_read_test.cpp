// The free-form read statement: records, separators, nulls, slash, repeat counts, the number
// syntax and its stops, truth values, pairs, conversion to double and to single.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "records/records.h"
#include "tests/support/test_support.h"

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

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct ValueCase {
  const char* what;
  std::string text;
  std::string kinds;
  std::vector<double> expected;  // bit for bit
  ReadResult result = ReadResult::Done;
};

class ReadValues : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(ReadValues, StatementsOverRecordsSeparatorsNullsSlashAndRepeats) {
  const ValueCase cases[] = {
      {"one value of three; the rest of the record is skipped", "1.5 2.5 3.5\n", "d", {1.5}},
      {"values across records", "1.5\n2.5\n", "dd", {1.5, 2.5}},
      {"blank, tab-only and empty records passed over", "\n   \n\t\n\n1.5\n", "d", {1.5}},
      {"comma opening a later record is a null", "1.5\n,2.5\n", "ddd", {1.5, kUnset, 2.5}},
      {"two commas make a null", "1.5,,2.5\n", "ddd", {1.5, kUnset, 2.5}},
      {"blanks between the two commas", "1.5, \t ,2.5\n", "ddd", {1.5, kUnset, 2.5}},
      {"comma opening the first record", ",2.5\n", "dd", {kUnset, 2.5}},
      {"leading blanks before the opening comma", "   ,2.5\n", "dd", {kUnset, 2.5}},
      {"commas opening a record twice", ",,3.5\n", "ddd", {kUnset, kUnset, 3.5}},
      {"blanks around a separating comma", "1.5 ,  2.5\n", "dd", {1.5, 2.5}},
      {"tabs separate", "1.5\t2.5\n", "dd", {1.5, 2.5}},
      {"a comma before the record end is a separator", "1.5,\n2.5\n", "dd", {1.5, 2.5}},
      {"slash ends the statement", "1.5 / 9.9\n", "dd", {1.5, kUnset}},
      {"slash right after a comma", "1.5,/ 9.9\n", "dd", {1.5, kUnset}},
      {"slash on a later record", "1.5\n/\n2.5\n", "dd", {1.5, kUnset}},
      {"r*value", "2*4.0\n", "dd", {4.0, 4.0}},
      {"r* alone: nulls", "2*\n", "dd", {kUnset, kUnset}},
      {"r* then a comma: the comma separates", "2*,3.0\n", "ddd", {kUnset, kUnset, 3.0}},
      {"r* nulls then values on the next record", "2*\n5.0\n", "ddd", {kUnset, kUnset, 5.0}},
      {"repeats left over are dropped", "3*1.5 2.5\n", "dd", {1.5, 1.5}},
      {"repeat then more values", "2*1.5 2.5\n", "ddd", {1.5, 1.5, 2.5}},
      {"the largest repeat count", "2147483647*1.25\n", "d", {1.25}},
      {"a repeated value converted per item kind",
       "2*0.1\n",
       "ds",
       {0.1, static_cast<double>(0.1f)}},
      {"repeated pair", "2*(1.5,2.5)\n", "dd", {1.5, 1.5}},
      {"repeated truth value", "2*T\n", "dd", {-1.0, -1.0}},
      {"CR LF records", "1.5\r\n2.5\r\n", "dd", {1.5, 2.5}},
      {"a last line without LF", "1.5\n2.5", "dd", {1.5, 2.5}},
      {"a last line of only CR", "1.5\n\r", "d", {1.5}},
      {"T", "T\n", "d", {-1.0}},
      {"F", "F\n", "d", {0.0}},
      {"lower-case t and f, into singles", "t f\n", "ss", {-1.0, 0.0}},
      {".TRUE. and .false.", ".TRUE. .false.\n", "dd", {-1.0, 0.0}},
      {"any word starting with T", "Tomorrow\n", "d", {-1.0}},
      {"pair gives its first number", "(1.5, 2.5) 3.0\n", "dd", {1.5, 3.0}},
      {"pair with blanks inside", "( 1.5 ,2.5 ),3.0\n", "dd", {1.5, 3.0}},
      {"end of file after some items were stored",
       "1.5\n",
       "dd",
       {1.5, kUnset},
       ReadResult::EndOfFile},
      {"empty file", "", "d", {kUnset}, ReadResult::EndOfFile},
      {"only blank records", "\n  \n\n", "d", {kUnset}, ReadResult::EndOfFile},
      {"control-Z ends the file, even with lines after it",
       "\x1a\n1.5\n",
       "d",
       {kUnset},
       ReadResult::EndOfFile},
      {"control-Z with CR LF", "\x1a\r\n1.5\n", "d", {kUnset}, ReadResult::EndOfFile},
      {"control-Z after values", "1.5\n\x1a\n2.5\n", "dd", {1.5, kUnset}, ReadResult::EndOfFile},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = read_once(c.text, c.kinds, OnEof::Return);
    EXPECT_EQ(out.stop, 0);
    EXPECT_EQ(out.result, c.result);
    ASSERT_EQ(out.values.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_TRUE(same_bits(out.values[k], c.expected[k]))
          << "item " << k << ": " << out.values[k] << " expected " << c.expected[k];
    }
  }
}

TEST_F(ReadValues, NumberTextConvertsDirectlyToEachKind) {
  const std::string many_zeros(3000, '0');
  const ValueCase cases[] = {
      {"37.0", "37.0", "d", {37.0}},
      {"3.7e1", "3.7e1", "d", {37.0}},
      {"+37", "+37", "d", {37.0}},
      {"3.7D+01", "3.7D+01", "d", {37.0}},
      {".37Q2", ".37Q2", "d", {37.0}},
      {"lower-case d and q", "3.7d1 .37q2", "dd", {37.0, 37.0}},
      {"E with a minus sign", "375E-1", "d", {37.5}},
      {"trailing point", "37.", "d", {37.0}},
      {"leading point", ".5 -.5", "dd", {0.5, -0.5}},
      {"leading point, singles", ".5 -.25", "ss", {0.5, -0.25}},
      {"leading zeros", "-007.50 +0000", "dd", {-7.5, 0.0}},
      {"sign-only exponent", "1.5-3", "d", {0.0015}},
      {"sign-only plus exponent", "1.5+3", "d", {1500.0}},
      {"letter without digits is exponent 0", "1.5E", "d", {1.5}},
      {"letter without digits, into a single", "2.5d", "s", {2.5}},
      {"negative zero keeps its sign", "-0.0", "d", {-0.0}},
      {"0.025 into a single", "0.025", "s", {0.02500000037252902984619140625}},
      {"0.025 into a double", "0.025", "d", {0.025}},
      {"single rounded directly, not through double",
       "1.00000005960464477539062500001",
       "s",
       {static_cast<double>(1.00000012f)}},
      {"underflow of a double to zero", "1.0E-400", "d", {0.0}},
      {"underflow keeps the sign", "-1.0E-400", "d", {-0.0}},
      {"a double subnormal", "4.9E-324", "d", {4.9E-324}},
      {"a single subnormal", "4.0E-39", "s", {static_cast<double>(4.0E-39f)}},
      {"underflow of a single to zero", "-1.0E-50", "s", {-0.0}},
      {"the largest double", "1.7976931348623157E308", "d", {1.7976931348623157E308}},
      {"an exponent of thousands of digits", "1E" + many_zeros + "1", "d", {10.0}},
      {"a mantissa of thousands of digits", "0." + many_zeros + "1E3001", "d", {1.0}},
      {"leading zeros of an exponent", "7E-" + many_zeros + "9", "d", {7E-9}},
      {"a huge negative exponent underflows", "7E-9" + many_zeros, "d", {0.0}},
      {"a huge negative exponent, single", "-7E-9" + many_zeros, "s", {-0.0}},
      {"a long integer part", "1" + many_zeros + "E-3000", "s", {1.0}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = read_once(c.text + "\n", c.kinds, OnEof::Return);
    EXPECT_EQ(out.stop, 0);
    ASSERT_EQ(out.values.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_TRUE(same_bits(out.values[k], c.expected[k]))
          << out.values[k] << " expected " << c.expected[k];
    }
  }
  const Outcome subnormal = read_once("4.0E-39\n", "s", OnEof::Return);
  EXPECT_EQ(std::fpclassify(static_cast<float>(subnormal.values[0])), FP_SUBNORMAL);
}

struct StopCase {
  std::string text;
  std::string kinds;
  int stop;
};

TEST_F(ReadValues, MalformedTextStops) {
  const StopCase cases[] = {
      // Rejected by the character scan.
      {"1.5E+", "d", rec::kSyntaxStop},
      {"1.5E-", "d", rec::kSyntaxStop},
      {"1.5-", "d", rec::kSyntaxStop},
      {".", "d", rec::kSyntaxStop},
      {"+", "d", rec::kSyntaxStop},
      {"-", "d", rec::kSyntaxStop},
      {"1..5", "d", rec::kSyntaxStop},
      {"1.5.", "d", rec::kSyntaxStop},
      {"1E5E3", "d", rec::kSyntaxStop},
      {"1D5q", "d", rec::kSyntaxStop},
      {"E5", "d", rec::kSyntaxStop},
      {".E5", "d", rec::kSyntaxStop},
      {"1-E5", "d", rec::kSyntaxStop},
      {"+-1", "d", rec::kSyntaxStop},
      {"1E+-5", "d", rec::kSyntaxStop},
      {"12x", "d", rec::kSyntaxStop},
      {"abc", "d", rec::kSyntaxStop},
      {"inf", "d", rec::kSyntaxStop},
      {"nan", "s", rec::kSyntaxStop},
      {"0x1p3", "d", rec::kSyntaxStop},
      {"1.5\r2.5", "d", rec::kSyntaxStop},
      {"1.5\r\r", "d", rec::kSyntaxStop},  // only the CR just before the LF goes
      {std::string("1.5\0", 4), "d", rec::kSyntaxStop},
      {"1.5\xC3\xA9", "d", rec::kSyntaxStop},
      {"\xFF", "d", rec::kSyntaxStop},
      {"T\x01", "d", rec::kSyntaxStop},
      {"\x1a\x1a", "d", rec::kSyntaxStop},  // control-Z is only an end mark on its own
      {"-3*1.0", "d", rec::kSyntaxStop},
      {"+3*1.0", "d", rec::kSyntaxStop},
      {"*1.0", "d", rec::kSyntaxStop},
      {"2**1.0", "d", rec::kSyntaxStop},
      {"1.5)", "dd", rec::kSyntaxStop},
      // Malformed pairs.
      {"(1.5 2.5)", "d", rec::kSyntaxStop},
      {"(1.5, 2.5", "d", rec::kSyntaxStop},
      {"(1.5,)", "d", rec::kSyntaxStop},
      {"(,2.5)", "d", rec::kSyntaxStop},
      {"()", "d", rec::kSyntaxStop},
      {"(1.5, 2.5)x", "d", rec::kSyntaxStop},
      {"(1.5, x)", "d", rec::kSyntaxStop},
      {"(1.5,\n2.5)", "d", rec::kSyntaxStop},
      // Pass the scan, but are no numbers of the kind.
      {"1.0E400", "d", rec::kConversionStop},
      {"-1.0E400", "d", rec::kConversionStop},
      {"1.0E39", "s", rec::kConversionStop},
      {"1E9" + std::string(3000, '0'), "d", rec::kConversionStop},
      {"3.5E38", "s", rec::kConversionStop},
      {"1E.5", "d", rec::kConversionStop},
      {"1-2-3", "d", rec::kConversionStop},
      {"1.5E5-3", "d", rec::kConversionStop},
      {".-3", "d", rec::kConversionStop},
      {"'1.5'", "d", rec::kConversionStop},
      {"\"1.5\"", "d", rec::kConversionStop},
      {"0*1.0", "d", rec::kConversionStop},
      {"0*", "d", rec::kConversionStop},
      {"2147483648*1.0", "d", rec::kConversionStop},
      {"99999999999999999999*1.0", "d", rec::kConversionStop},
      {"1.5*2", "d", rec::kConversionStop},
      {"(1.0E400, 1.0)", "d", rec::kConversionStop},
      {"(1.0, 1.0E400)", "d", rec::kConversionStop},
      // A bad value after the items are served is never looked at.
      {"1.5 xyz", "d", 0},
      // The stop comes when the bad value is reached, not before.
      {"1.5\nxyz", "dd", rec::kSyntaxStop},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Outcome out = read_once(c.text + "\n", c.kinds, OnEof::Return);
    EXPECT_EQ(out.stop, c.stop);
  }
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
