// The free-form read statement as a table of (file text, items, expected values or stop). Each
// case runs twice: as the first statement on its unit, and after a statement that has already
// read the file ahead, where a one-item statement takes its number straight from the read-ahead
// bytes. Both ways must give the same values and the same stops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "records/records.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

constexpr double kUnset = 99.0;  // every item starts here; a null or skipped item keeps it

struct ReadCase {
  const char* what;
  std::string text;
  std::string kinds;            // one letter per item: d double, s single
  std::vector<double> expected; // per item; kUnset for an item left alone
  int stop = 0;                 // expected stop number, 0 for none
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const std::string kLongZeros(3000, '0');

std::vector<ReadCase> cases() {
  return {
      // Records and separators.
      {"first value of a record only", "1.5 2.5 3.5\n", "d", {1.5}},
      {"values across records", "1.5\n2.5\n", "dd", {1.5, 2.5}},
      {"CR LF like LF", "1.5\r\n2.5\r\n", "dd", {1.5, 2.5}},
      {"last line without LF", "1.5\n2.5", "dd", {1.5, 2.5}},
      {"last line CR without LF", "2.5\r", "d", {2.5}},
      {"blank and empty records passed over", "\n  \n\t\n1.5\n\n \t \n2.5\n", "dd", {1.5, 2.5}},
      {"blanks, tabs, commas", " 1.5 ,\t2.5 , 3.5", "ddd", {1.5, 2.5, 3.5}},
      {"trailing comma then next record", "1.5,\n2.5\n", "dd", {1.5, 2.5}},
      // Null values.
      {"comma starting a later record", "1.5\n,2.5\n", "ddd", {1.5, kUnset, 2.5}},
      {"two commas", "1.5,,2.5\n", "ddd", {1.5, kUnset, 2.5}},
      {"two commas with blanks", "1.5, \t ,2.5\n", "ddd", {1.5, kUnset, 2.5}},
      {"comma starting the first record", ",2.5\n", "dd", {kUnset, 2.5}},
      {"blanks then comma starting a record", "   ,2.5\n", "dd", {kUnset, 2.5}},
      // Slash.
      {"slash ends the statement", "1.5 / 9.9\n", "dd", {1.5, kUnset}},
      {"slash right after a value", "1.5/9.9\n", "dd", {1.5, kUnset}},
      {"slash in a later record", "1.5\n/\n9.9\n", "dd", {1.5, kUnset}},
      // Repeat counts.
      {"repeat of a value", "2*4.0\n", "dd", {4.0, 4.0}},
      {"repeat of nulls", "2*\n", "dd", {kUnset, kUnset}},
      {"repeat of nulls before a comma", "2*,3.0\n", "ddd", {kUnset, kUnset, 3.0}},
      {"repeat of nulls before a blank", "2* 3.0\n", "ddd", {kUnset, kUnset, 3.0}},
      {"surplus repeats dropped", "3*1.5\n", "dd", {1.5, 1.5}},
      {"repeat with leading zeros", "02*1.5 7\n", "ddd", {1.5, 1.5, 7.0}},
      {"largest repeat count", "2147483647*1.0\n", "d", {1.0}},
      {"repeat converts per kind", "2*0.1\n", "ds", {0.1, static_cast<double>(0.1f)}},
      {"repeat of a truth value", "2*T\n", "dd", {-1.0, -1.0}},
      {"zero repeat", "0*1.0\n", "d", {}, rec::kConversionStop},
      {"repeat beyond 32 bits", "2147483648*1.0\n", "d", {}, rec::kConversionStop},
      {"huge repeat", "99999999999999999999999*1.0\n", "d", {}, rec::kConversionStop},
      {"signed repeat", "-3*1.0\n", "d", {}, rec::kSyntaxStop},
      {"double asterisk", "2**1.0\n", "d", {}, rec::kSyntaxStop},
      // Number forms.
      {"plain", "37.0", "d", {37.0}},
      {"lower e", "3.7e1", "d", {37.0}},
      {"plus sign", "+37", "d", {37.0}},
      {"D exponent", "3.7D+01", "d", {37.0}},
      {"Q exponent", ".37Q2", "d", {37.0}},
      {"lower d and q", "3.7d1 3.7q+1", "dd", {37.0, 37.0}},
      {"point at the end", "37.", "d", {37.0}},
      {"negative", "-2.5e-1", "d", {-0.25}},
      {"sign-only exponent", "1.5-3", "d", {0.0015}},
      {"sign-only plus exponent", "1.5+3", "d", {1500.0}},
      {"letter without digits", "1.5E", "d", {1.5}},
      {"letter without digits, lower q", "2q", "d", {2.0}},
      {"single directly from the text", "0.025", "s", {0.02500000037252902984619140625}},
      // Through double this would land on the halfway point and round to 1.0.
      {"single not through double", "1.00000005960464477539062500001", "s",
       {1.00000011920928955078125}},
      {"double underflow to zero", "1.0E-400", "d", {0.0}},
      {"double underflow keeps the sign", "-1.0E-400", "d", {-0.0}},
      {"single subnormal", "4.0E-39", "s", {static_cast<double>(4.0e-39f)}},
      {"single underflow to zero", "-1.0E-50", "s", {-0.0}},
      {"double overflow", "1.0E400", "d", {}, rec::kConversionStop},
      {"single overflow", "1.0E39", "s", {}, rec::kConversionStop},
      {"single overflow, D exponent", "-1.0D39", "s", {}, rec::kConversionStop},
      {"thousands of mantissa digits", "0." + kLongZeros + "1E3001", "d", {1.0}},
      {"thousands of exponent digits", "1E" + kLongZeros + "5", "d", {1e5}},
      {"exponent of thousands of nines", "1E-" + std::string(3000, '9'), "d", {0.0}},
      {"overflow of thousands of digits", "1" + kLongZeros, "d", {}, rec::kConversionStop},
      {"exponent overflow, sign-only", "1+" + std::string(3000, '9'), "d", {},
       rec::kConversionStop},
      // Truth values.
      {"T", "T", "d", {-1.0}},
      {"F", "F", "d", {0.0}},
      {"point T, lower", ".t", "d", {-1.0}},
      {"point F", ".F.", "d", {0.0}},
      {"word true into a single", "true", "s", {-1.0}},
      // Parenthesised pairs.
      {"pair", "(1.5, 2.5) 3.5", "dd", {1.5, 3.5}},
      {"pair with blanks", "( 1.5 ,2.5 ),3.5", "dd", {1.5, 3.5}},
      {"pair without comma", "(1.5 2.5)", "d", {}, rec::kSyntaxStop},
      {"pair cut by the record end", "(1.5,\n2.5)", "d", {}, rec::kSyntaxStop},
      {"pair without closing", "(1.5,2.5", "d", {}, rec::kSyntaxStop},
      {"pair with empty first", "(,2.5)", "d", {}, rec::kSyntaxStop},
      {"pair with bad second", "(1.5,x)", "d", {}, rec::kSyntaxStop},
      {"stray closing parenthesis", ")", "d", {}, rec::kSyntaxStop},
      // Strings.
      {"quoted string", "'abc'", "d", {}, rec::kConversionStop},
      {"double-quoted string", "\"1.5\"", "d", {}, rec::kConversionStop},
      // Syntax stops.
      {"letter then sign, no digits", "1.5E+", "d", {}, rec::kSyntaxStop},
      {"lone point", ".", "d", {}, rec::kSyntaxStop},
      {"lone sign", "+", "d", {}, rec::kSyntaxStop},
      {"trailing sign", "1.5-", "d", {}, rec::kSyntaxStop},
      {"sign after sign", "--1", "d", {}, rec::kSyntaxStop},
      {"sign after exponent sign", "1e+-3", "d", {}, rec::kSyntaxStop},
      {"second point", "1.2.3", "d", {}, rec::kSyntaxStop},
      {"second letter", "1e5e5", "d", {}, rec::kSyntaxStop},
      {"letter at the start", "E5", "d", {}, rec::kSyntaxStop},
      {"letter after a sign", "+E5", "d", {}, rec::kSyntaxStop},
      {"letter after the point only", ".E5", "d", {}, rec::kSyntaxStop},
      {"letter right after a sign-only exponent", "1-E5", "d", {}, rec::kSyntaxStop},
      {"other character", "1.5x", "d", {}, rec::kSyntaxStop},
      {"infinity word", "inf", "d", {}, rec::kSyntaxStop},
      {"NaN word", "nan", "d", {}, rec::kSyntaxStop},
      {"CR inside a record", "1.5\r2.5\n", "d", {}, rec::kSyntaxStop},
      {"CR alone before CR LF", "1.5\r\r\n", "d", {}, rec::kSyntaxStop},
      {"NUL inside a token", std::string("1.5\0", 4), "d", {}, rec::kSyntaxStop},
      {"invalid UTF-8 byte", "1.\xff", "d", {}, rec::kSyntaxStop},
      {"form feed", "\f1.5", "d", {}, rec::kSyntaxStop},
      {"syntax stop in a later item", "1.5 x", "dd", {}, rec::kSyntaxStop},
      // Conversion stops: the scan passes, the form does not.
      {"point in the exponent", "1E.5", "d", {}, rec::kConversionStop},
      {"second sign after the exponent", "1-2-3", "d", {}, rec::kConversionStop},
      {"sign after a letter exponent", "1e5-3", "d", {}, rec::kConversionStop},
      {"no digit before a sign-only exponent", "+.-3", "d", {}, rec::kConversionStop},
      // End of file.
      {"empty file", "", "d", {}, rec::kEndOfFileStop},
      {"only blank records", "\n \n\t\n", "d", {}, rec::kEndOfFileStop},
      {"control-Z record", "\x1a\n1.5\n", "d", {}, rec::kEndOfFileStop},
      {"control-Z CR LF record", "\x1a\r\n1.5\n", "d", {}, rec::kEndOfFileStop},
      {"too few values", "1.5\n", "dd", {}, rec::kEndOfFileStop},
      {"control-Z with more is data", "\x1a\x1a\n", "d", {}, rec::kSyntaxStop},
  };
}

struct Run {
  ReadCase c;
  bool warm;  // a one-value record and a statement before the case
};

class ReadTable : public ::testing::TestWithParam<Run> {};

TEST_P(ReadTable, StoresValuesOrStops) {
  const ReadCase& c = GetParam().c;
  const bool warm = GetParam().warm;
  ScratchDir dir;
  write_file(dir.file("in.dat"), (warm ? "  8.25\r\n" : "") + c.text);
  std::vector<double> doubles(c.kinds.size(), kUnset);
  std::vector<float> singles(c.kinds.size(), static_cast<float>(kUnset));
  std::vector<rec::ReadItem> items;
  for (std::size_t i = 0; i < c.kinds.size(); ++i) {
    if (c.kinds[i] == 'd') items.emplace_back(doubles[i]);
    else items.emplace_back(singles[i]);
  }
  int stop = 0;
  try {
    rec::open(1, "in.dat", "OLD");
    if (warm) {
      double first = 0;
      ASSERT_EQ(rec::read_list(1, {first}, rec::OnEof::Stop), rec::ReadResult::Done);
      ASSERT_EQ(first, 8.25);
    }
    EXPECT_EQ(rec::read_list(1, items, rec::OnEof::Stop), rec::ReadResult::Done);
  } catch (const rec::Stop& s) {
    stop = s.number();
    EXPECT_EQ(s.path(), dir.file("in.dat"));
    EXPECT_EQ(s.unit(), 1);
  }
  rec::close(1);
  ASSERT_EQ(stop, c.stop) << c.what;
  if (c.stop != 0) return;
  for (std::size_t i = 0; i < c.kinds.size(); ++i) {
    if (c.kinds[i] == 'd') {
      EXPECT_TRUE(same_bits(doubles[i], c.expected[i]))
          << c.what << ": item " << i << " got " << doubles[i] << " want " << c.expected[i];
    } else {
      EXPECT_TRUE(same_bits(singles[i], static_cast<float>(c.expected[i])))
          << c.what << ": item " << i << " got " << singles[i] << " want " << c.expected[i];
    }
  }
}

std::vector<Run> runs() {
  std::vector<Run> all;
  for (bool warm : {false, true}) {
    for (const ReadCase& c : cases()) all.push_back({c, warm});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Records, ReadTable, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<Run>& info) {
                           std::string name = info.param.warm ? "warm_" : "first_";
                           for (const char* p = info.param.c.what; *p != '\0'; ++p) {
                             char ch = *p;
                             bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                                          (ch >= '0' && ch <= '9');
                             name += alnum ? ch : '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

TEST(ReadAhead, RecordsOfEveryLengthAcrossChunkEnds) {
  // One-value records of lengths around the first buffer size, with LF and CR LF, trailing
  // blanks and commas: chunk ends fall inside numbers, between CR and LF, and after separators.
  ScratchDir dir;
  std::string text;
  std::vector<double> want;
  const char* tails[] = {"\n", "\r\n", "  \n", ",9\r\n", "/\n"};
  int k = 0;
  for (int length = 1; length < 200; ++length) {
    for (const char* tail : tails) {
      std::string value = std::to_string(length * 1000 + k++ % 997) + ".5";
      text += value + tail;
      want.push_back(std::stod(value));
      // A long blank record now and then moves the chunk ends around.
      if (k % 37 == 0) text += std::string(static_cast<std::size_t>(8100 + k % 91), ' ') + "\n";
    }
  }
  write_file("in.dat", text);
  rec::open(1, "in.dat", "OLD");
  std::vector<double> got;
  double v = 0;
  while (rec::read_list(1, {v}, rec::OnEof::Return) == rec::ReadResult::Done) got.push_back(v);
  rec::close(1);
  EXPECT_EQ(got, want);
}

}  // namespace
