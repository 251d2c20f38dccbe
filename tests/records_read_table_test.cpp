// The free-form read statement as one table of (file text, items, expected values or stop):
// records, separators, nulls, slash, repeat counts, the number syntax and its stops, truth
// values, pairs, conversion to double and to single, end of file. Each case runs twice: as the
// first statement on its unit, and after a statement that has already read the file ahead, where
// a one-item statement takes its number straight from the read-ahead bytes. Both ways must give
// the same values and the same stops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gridspline/records/records.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

// Any marker must hold the same value in double and in single, because the test widens a single
// back to double and compares bits. 99.0 does; something like 0.1 would not. It must also differ
// from every value the table expects a read to store, or an item wrongly left alone would pass.
constexpr double kUnset = 99.0;  // every item starts here; a null or skipped item keeps it

// One row of the table. The length of `kinds` sets how many items the statement has, and
// `expected` must have the same length, except in rows that stop for a reason other than end of
// file: those leave it empty, since stored values are not compared after a stop.
struct ReadCase {
  // Shown in failure messages and turned into part of the test's name by run_name.
  const char* what;
  // A std::string and not a char pointer, so that a case can hold a NUL: the row "NUL inside a
  // token" passes the length 5 to keep the bytes after "1.5".
  std::string text;
  // Anything other than 'd' is taken as a single. The row "2*0.1" with kinds "ds" expects 0.1 in
  // the first item and 0.1f widened in the second, so one repeated token must be converted
  // separately for each item.
  std::string kinds;             // one letter per item: d double, s single
  std::vector<double> expected;  // per item, bit for bit (a single widened); kUnset: left alone
  // The expected stop, 0 for none. kEndOfFileStop: the file ends before every item has its
  // value, and `expected` holds the items as the statement leaves them.
  int stop = 0;
};

// Compares bytes because == holds 0.0 and -0.0 equal, which would let a lost sign pass in rows
// such as "-1.0E-400", where the expected result is -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Makes tokens thousands of characters long whose values stay simple. "0." with 3000 zeros and
// then "1E3001" puts the 1 at decimal place 3001, and the exponent moves it back, giving exactly
// 1.0. In "1E" + zeros + "5" the zeros only lead the exponent, which is still 5.
const std::string kLongZeros(3000, '0');

// Builds the whole table anew at each call. A row that gives no stop gets 0 from the member's
// default, so it expects the read to succeed.
std::vector<ReadCase> cases() {
  // As an exponent this is far beyond what a built-in integer holds, so the rows using it need the
  // exponent's size to be handled without wrapping: "1E-" + nines must give 0.0, and "1+" + nines
  // must be a conversion stop.
  const std::string nines(3000, '9');
  // Stands in `expected` for an item the statement must not touch: "1.5,,2.5" is {1.5, u, 2.5},
  // because the two commas enclose a null.
  const double u = kUnset;
  // A row's position is part of its test name, so inserting or moving a row renames the tests
  // after it. Stop rows tell two kinds apart: a syntax stop when the characters of the token are
  // rejected, as in "1.5E+", and a conversion stop when they pass but form no usable value, as in
  // "1E.5" or "1.0E400".
  return {
      // Records and separators.
      {"first value of a record only; the rest is skipped", "1.5 2.5 3.5\n", "d", {1.5}},
      {"values across records", "1.5\n2.5\n", "dd", {1.5, 2.5}},
      {"CR LF like LF", "1.5\r\n2.5\r\n", "dd", {1.5, 2.5}},
      {"last line without LF", "1.5\n2.5", "dd", {1.5, 2.5}},
      {"last line CR without LF", "2.5\r", "d", {2.5}},
      {"last line of only CR", "1.5\n\r", "d", {1.5}},
      {"blank, tab-only and empty records passed over", "\n  \n\t\n1.5\n\n \t \n2.5\n", "dd",
       {1.5, 2.5}},
      {"blanks, tabs, commas", " 1.5 ,\t2.5 , 3.5", "ddd", {1.5, 2.5, 3.5}},
      {"a tab alone separates", "1.5\t2.5\n", "dd", {1.5, 2.5}},
      {"comma before the record end is a separator", "1.5,\n2.5\n", "dd", {1.5, 2.5}},
      // Null values.
      {"comma opening a later record is a null", "1.5\n,2.5\n", "ddd", {1.5, u, 2.5}},
      {"two commas make a null", "1.5,,2.5\n", "ddd", {1.5, u, 2.5}},
      {"blanks between the two commas", "1.5, \t ,2.5\n", "ddd", {1.5, u, 2.5}},
      {"comma opening the first record", ",2.5\n", "dd", {u, 2.5}},
      {"blanks before the opening comma", "   ,2.5\n", "dd", {u, 2.5}},
      {"commas opening a record twice", ",,3.5\n", "ddd", {u, u, 3.5}},
      // Slash.
      {"slash ends the statement", "1.5 / 9.9\n", "dd", {1.5, u}},
      {"slash right after a value", "1.5/9.9\n", "dd", {1.5, u}},
      {"slash right after a comma", "1.5,/ 9.9\n", "dd", {1.5, u}},
      {"slash on a later record", "1.5\n/\n9.9\n", "dd", {1.5, u}},
      // Repeat counts.
      {"r*value", "2*4.0\n", "dd", {4.0, 4.0}},
      {"r* alone gives nulls", "2*\n", "dd", {u, u}},
      {"r* then a comma: the comma separates", "2*,3.0\n", "ddd", {u, u, 3.0}},
      {"r* then a blank", "2* 3.0\n", "ddd", {u, u, 3.0}},
      {"r* nulls then values on the next record", "2*\n5.0\n", "ddd", {u, u, 5.0}},
      {"repeats left over are dropped", "3*1.5 2.5\n", "dd", {1.5, 1.5}},
      {"repeat then more values", "2*1.5 2.5\n", "ddd", {1.5, 1.5, 2.5}},
      {"repeat count with leading zeros", "02*1.5 7\n", "ddd", {1.5, 1.5, 7.0}},
      {"the largest repeat count", "2147483647*1.25\n", "d", {1.25}},
      {"a repeated value converted per item kind", "2*0.1\n", "ds",
       {0.1, static_cast<double>(0.1f)}},
      {"repeated pair", "2*(1.5,2.5)\n", "dd", {1.5, 1.5}},
      {"repeated truth value", "2*T\n", "dd", {-1.0, -1.0}},
      {"zero repeat", "0*1.0\n", "d", {}, rec::kConversionStop},
      {"zero repeat of nulls", "0*\n", "d", {}, rec::kConversionStop},
      {"repeat count beyond 32 bits", "2147483648*1.0\n", "d", {}, rec::kConversionStop},
      {"huge repeat count", "99999999999999999999999*1.0\n", "d", {}, rec::kConversionStop},
      {"count that is not an integer", "1.5*2\n", "d", {}, rec::kConversionStop},
      {"signed repeat count", "-3*1.0\n", "d", {}, rec::kSyntaxStop},
      {"plus-signed repeat count", "+3*1.0\n", "d", {}, rec::kSyntaxStop},
      {"asterisk without a count", "*1.0\n", "d", {}, rec::kSyntaxStop},
      {"double asterisk", "2**1.0\n", "d", {}, rec::kSyntaxStop},
      // Number forms.
      {"plain", "37.0\n", "d", {37.0}},
      {"lower e", "3.7e1\n", "d", {37.0}},
      {"upper E, minus exponent", "375E-1\n", "d", {37.5}},
      {"negative, minus exponent", "-2.5e-1\n", "d", {-0.25}},
      {"plus sign", "+37\n", "d", {37.0}},
      {"D exponent", "3.7D+01\n", "d", {37.0}},
      {"Q exponent", ".37Q2\n", "d", {37.0}},
      {"lower d and q", "3.7d1 .37q+2\n", "dd", {37.0, 37.0}},
      {"trailing point", "37.\n", "d", {37.0}},
      {"leading point", ".5 -.5\n", "dd", {0.5, -0.5}},
      {"leading point, singles", ".5 -.25\n", "ss", {0.5, -0.25}},
      {"leading zeros", "-007.50 +0000\n", "dd", {-7.5, 0.0}},
      {"sign-only exponent", "1.5-3\n", "d", {0.0015}},
      {"sign-only plus exponent", "1.5+3\n", "d", {1500.0}},
      {"letter without digits is exponent 0", "1.5E\n", "d", {1.5}},
      {"letter without digits, lower q", "2q\n", "d", {2.0}},
      {"letter without digits, into a single", "2.5d\n", "s", {2.5}},
      {"negative zero keeps its sign", "-0.0\n", "d", {-0.0}},
      {"0.025 into a single, directly", "0.025\n", "s", {0.02500000037252902984619140625}},
      {"0.025 into a double", "0.025\n", "d", {0.025}},
      // Through double this would land on the halfway point and round to 1.0.
      {"single rounded directly, not through double", "1.00000005960464477539062500001\n", "s",
       {1.00000011920928955078125}},
      {"double underflow to zero", "1.0E-400\n", "d", {0.0}},
      {"double underflow keeps the sign", "-1.0E-400\n", "d", {-0.0}},
      {"a double subnormal", "4.9E-324\n", "d", {4.9E-324}},
      {"a single subnormal", "4.0E-39\n", "s", {static_cast<double>(4.0e-39f)}},
      {"single underflow to zero keeps the sign", "-1.0E-50\n", "s", {-0.0}},
      {"the largest double", "1.7976931348623157E308\n", "d", {1.7976931348623157E308}},
      {"double overflow", "1.0E400\n", "d", {}, rec::kConversionStop},
      {"negative double overflow", "-1.0E400\n", "d", {}, rec::kConversionStop},
      {"single overflow", "1.0E39\n", "s", {}, rec::kConversionStop},
      {"single overflow just above the largest single", "3.5E38\n", "s", {},
       rec::kConversionStop},
      {"single overflow, D exponent", "-1.0D39\n", "s", {}, rec::kConversionStop},
      {"a mantissa of thousands of digits", "0." + kLongZeros + "1E3001\n", "d", {1.0}},
      {"an exponent of thousands of digits", "1E" + kLongZeros + "5\n", "d", {1e5}},
      {"leading zeros of a negative exponent", "7E-" + kLongZeros + "9\n", "d", {7E-9}},
      {"a huge negative exponent underflows", "1E-" + nines + "\n", "d", {0.0}},
      {"a huge negative exponent, single", "-7E-9" + kLongZeros + "\n", "s", {-0.0}},
      {"a long integer part", "1" + kLongZeros + "E-3000\n", "s", {1.0}},
      {"overflow of thousands of digits", "1" + kLongZeros + "\n", "d", {},
       rec::kConversionStop},
      {"overflow by an exponent of thousands of digits", "1E9" + kLongZeros + "\n", "d", {},
       rec::kConversionStop},
      {"exponent overflow, sign-only", "1+" + nines + "\n", "d", {}, rec::kConversionStop},
      // Truth values.
      {"T", "T\n", "d", {-1.0}},
      {"F", "F\n", "d", {0.0}},
      {"lower-case t and f, into singles", "t f\n", "ss", {-1.0, 0.0}},
      {"point and lower-case t", ".t\n", "d", {-1.0}},
      {".TRUE. and .false.", ".TRUE. .false.\n", "dd", {-1.0, 0.0}},
      {"any word starting with T", "Tomorrow\n", "d", {-1.0}},
      {"word true into a single", "true\n", "s", {-1.0}},
      {"control character in a truth value", "T\x01\n", "d", {}, rec::kSyntaxStop},
      // Parenthesised pairs.
      {"pair gives its first number", "(1.5, 2.5) 3.5\n", "dd", {1.5, 3.5}},
      {"pair with blanks inside", "( 1.5 ,2.5 ),3.5\n", "dd", {1.5, 3.5}},
      {"pair without comma", "(1.5 2.5)\n", "d", {}, rec::kSyntaxStop},
      {"pair without closing", "(1.5, 2.5\n", "d", {}, rec::kSyntaxStop},
      {"pair with empty first", "(,2.5)\n", "d", {}, rec::kSyntaxStop},
      {"pair with empty second", "(1.5,)\n", "d", {}, rec::kSyntaxStop},
      {"empty pair", "()\n", "d", {}, rec::kSyntaxStop},
      {"pair with bad second", "(1.5, x)\n", "d", {}, rec::kSyntaxStop},
      {"pair followed by a letter", "(1.5, 2.5)x\n", "d", {}, rec::kSyntaxStop},
      {"pair cut by the record end", "(1.5,\n2.5)\n", "d", {}, rec::kSyntaxStop},
      {"pair with a first too large", "(1.0E400, 1.0)\n", "d", {}, rec::kConversionStop},
      {"pair with a second too large", "(1.0, 1.0E400)\n", "d", {}, rec::kConversionStop},
      {"stray closing parenthesis", ")\n", "d", {}, rec::kSyntaxStop},
      {"closing parenthesis after a value", "1.5)\n", "dd", {}, rec::kSyntaxStop},
      // Strings.
      {"quoted string", "'1.5'\n", "d", {}, rec::kConversionStop},
      {"double-quoted string", "\"1.5\"\n", "d", {}, rec::kConversionStop},
      // Syntax stops: the character scan rejects the token.
      {"letter then plus, no digits", "1.5E+\n", "d", {}, rec::kSyntaxStop},
      {"letter then minus, no digits", "1.5E-\n", "d", {}, rec::kSyntaxStop},
      {"trailing sign", "1.5-\n", "d", {}, rec::kSyntaxStop},
      {"lone point", ".\n", "d", {}, rec::kSyntaxStop},
      {"lone plus", "+\n", "d", {}, rec::kSyntaxStop},
      {"lone minus", "-\n", "d", {}, rec::kSyntaxStop},
      {"two points in a row", "1..5\n", "d", {}, rec::kSyntaxStop},
      {"second point at the end", "1.5.\n", "d", {}, rec::kSyntaxStop},
      {"second letter", "1E5E3\n", "d", {}, rec::kSyntaxStop},
      {"second letter of another kind", "1D5q\n", "d", {}, rec::kSyntaxStop},
      {"letter at the start", "E5\n", "d", {}, rec::kSyntaxStop},
      {"letter after a sign", "+E5\n", "d", {}, rec::kSyntaxStop},
      {"letter after the point only", ".E5\n", "d", {}, rec::kSyntaxStop},
      {"letter right after a sign-only exponent", "1-E5\n", "d", {}, rec::kSyntaxStop},
      {"sign after sign", "+-1\n", "d", {}, rec::kSyntaxStop},
      {"sign after the exponent's sign", "1E+-5\n", "d", {}, rec::kSyntaxStop},
      {"other character after digits", "12x\n", "d", {}, rec::kSyntaxStop},
      {"letters only", "abc\n", "d", {}, rec::kSyntaxStop},
      {"infinity word", "inf\n", "d", {}, rec::kSyntaxStop},
      {"NaN word, single", "nan\n", "s", {}, rec::kSyntaxStop},
      {"hexadecimal", "0x1p3\n", "d", {}, rec::kSyntaxStop},
      {"CR inside a record", "1.5\r2.5\n", "d", {}, rec::kSyntaxStop},
      {"only the CR just before the LF goes", "1.5\r\r\n", "d", {}, rec::kSyntaxStop},
      {"NUL inside a token", std::string("1.5\0\n", 5), "d", {}, rec::kSyntaxStop},
      {"UTF-8 letter after digits", "1.5\xC3\xA9\n", "d", {}, rec::kSyntaxStop},
      {"invalid UTF-8 byte alone", "\xFF\n", "d", {}, rec::kSyntaxStop},
      {"form feed", "\f1.5\n", "d", {}, rec::kSyntaxStop},
      {"control-Z is an end mark only on its own", "\x1a\x1a\n", "d", {}, rec::kSyntaxStop},
      {"syntax stop in a later item", "1.5 x\n", "dd", {}, rec::kSyntaxStop},
      {"syntax stop on a later record, when reached", "1.5\nxyz\n", "dd", {}, rec::kSyntaxStop},
      {"a bad value after the items are served is never looked at", "1.5 xyz\n", "d", {1.5}},
      // Conversion stops: the scan passes, the form does not.
      {"point in the exponent", "1E.5\n", "d", {}, rec::kConversionStop},
      {"second sign after a sign-only exponent", "1-2-3\n", "d", {}, rec::kConversionStop},
      {"sign after a letter exponent", "1.5E5-3\n", "d", {}, rec::kConversionStop},
      {"no digit before a sign-only exponent", ".-3\n", "d", {}, rec::kConversionStop},
      {"no digit before a sign-only exponent, signed", "+.-3\n", "d", {},
       rec::kConversionStop},
      // End of file before every item has its value.
      {"empty file", "", "d", {u}, rec::kEndOfFileStop},
      {"only blank records", "\n  \n\t\n", "d", {u}, rec::kEndOfFileStop},
      {"control-Z ends the file, even with lines after it", "\x1a\n1.5\n", "d", {u},
       rec::kEndOfFileStop},
      {"control-Z with CR LF", "\x1a\r\n1.5\n", "d", {u}, rec::kEndOfFileStop},
      {"end of file after some items were stored", "1.5\n", "dd", {1.5, u}, rec::kEndOfFileStop},
      {"control-Z after values", "1.5\n\x1a\n2.5\n", "dd", {1.5, u}, rec::kEndOfFileStop},
  };
}

// The parameter of one test: a table row together with the way it is run.
struct Run {
  // A copy, not a reference, because the table returned by cases() is a temporary that is gone
  // once runs() has finished its loop.
  ReadCase c;
  bool warm;  // a one-value record and a statement before the case
};

// Adds no state to the fixture; everything a test needs comes from GetParam().
class ReadTable : public ::testing::TestWithParam<Run> {};

// Each case both ways of handling end of file: with OnEof::Return an end-of-file case returns
// EndOfFile and keeps the values stored so far; with OnEof::Stop it is stop 24. Every other case
// reads alike both ways.
TEST_P(ReadTable, StoresValuesOrStops) {
  const ReadCase& c = GetParam().c;
  const bool warm = GetParam().warm;
  ScratchDir dir;
  // The extra record takes nothing from the case: the statement that reads it leaves the file at
  // the next record, so the case's text starts a fresh record in both ways of running. With the
  // row "empty file" the warm file holds just this record, and the end is met by the second
  // statement.
  write_file(dir.file("in.dat"), (warm ? "  8.25\r\n" : "") + c.text);
  // The file is written once and read twice; each pass opens the unit again and starts with fresh
  // items, so nothing stored by the first pass can hide a failure in the second.
  for (const rec::OnEof on_eof : {rec::OnEof::Return, rec::OnEof::Stop}) {
    const bool returns = on_eof == rec::OnEof::Return;
    SCOPED_TRACE(returns ? "OnEof::Return" : "OnEof::Stop");
    // Both arrays have a slot for each item, so item i has the same index in either and the slot
    // of the other kind stays unused. They get their full size before the items are made and are
    // not resized afterwards, since the items store into these elements.
    std::vector<double> doubles(c.kinds.size(), kUnset);
    std::vector<float> singles(c.kinds.size(), static_cast<float>(kUnset));
    std::vector<rec::ReadItem> items;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      if (c.kinds[i] == 'd') {
        items.emplace_back(doubles[i]);
      } else {
        items.emplace_back(singles[i]);
      }
    }
    // Stays 0 unless a Stop is caught, matching the 0 in the table that means no stop is expected.
    int stop = 0;
    rec::ReadResult result = rec::ReadResult::Done;
    // The open and the warm-up statement are inside the block too, so a stop from either is
    // recorded like one from the case itself and then compared with the expected number.
    try {
      rec::open(1, "in.dat", "OLD");
      if (warm) {
        double first = 0;
        // Asks for one item only, as the record holds one value. A failure here ends the test,
        // because the case would then start from the wrong place in the file.
        ASSERT_EQ(rec::read_list(1, {first}, rec::OnEof::Stop), rec::ReadResult::Done);
        ASSERT_EQ(first, 8.25);
      }
      result = rec::read_list(1, items, on_eof);
    } catch (const rec::Stop& s) {
      stop = s.number();
      // The file is opened by its bare name, yet the stop must report the path that dir.file
      // gives.
      EXPECT_EQ(s.path(), dir.file("in.dat"));
      EXPECT_EQ(s.unit(), 1);
    }
    // Reached after a caught stop as well, so that the next pass can open unit 1 again.
    rec::close(1);
    const bool at_eof = c.stop == rec::kEndOfFileStop;
    // Here the end of file is a return value and not an exception, so the values are compared
    // below: "1.5\n" read into two items must leave {1.5, u}.
    if (at_eof && returns) {
      ASSERT_EQ(stop, 0) << c.what;
      EXPECT_EQ(result, rec::ReadResult::EndOfFile) << c.what;
    } else {
      // The exact number matters, not just that something stopped: a syntax stop where a
      // conversion stop is expected fails.
      ASSERT_EQ(stop, c.stop) << c.what;
      // Goes on to the next pass without looking at the items. Values stored before an end of file
      // are therefore checked in the OnEof::Return pass only.
      if (c.stop != 0) continue;
      EXPECT_EQ(result, rec::ReadResult::Done) << c.what;
    }
    // Keeps the loop below within `expected` if a row is written with too few values.
    ASSERT_EQ(c.expected.size(), c.kinds.size()) << c.what;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      // Widening a single to double is exact, so comparing the doubles' bits still compares the
      // singles. This is how "0.025" into a single is told from 0.025 in double: the row expects
      // 0.02500000037252902984619140625.
      const double got = c.kinds[i] == 'd' ? doubles[i] : static_cast<double>(singles[i]);
      // EXPECT and not ASSERT, so that one run reports each wrong item of the statement.
      EXPECT_TRUE(same_bits(got, c.expected[i]))
          << c.what << ": item " << i << " got " << got << " want " << c.expected[i];
    }
  }
}

// Lists the whole table for the first-statement way, then the whole table again for the warm way,
// so each row gives two separate tests.
std::vector<Run> runs() {
  std::vector<Run> all;
  for (bool warm : {false, true}) {
    for (const ReadCase& c : cases()) all.push_back({c, warm});
  }
  return all;
}

// The test's name: how the case runs, its description and its index.
std::string run_name(const ::testing::TestParamInfo<Run>& run) {
  // GoogleTest takes only ASCII letters, digits and underscores in such names, so other characters
  // become '_'. The first row, "first value of a record only; the rest is skipped", becomes
  // "first_first_value_of_a_record_only__the_rest_is_skipped_0".
  std::string name = run.param.warm ? "warm_" : "first_";
  for (const char* p = run.param.c.what; *p != '\0'; ++p) {
    const char ch = *p;
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9');
    name += alnum ? ch : '_';
  }
  // The index keeps names unique, which GoogleTest requires, even when two descriptions differ
  // only in characters that were replaced.
  return name + "_" + std::to_string(run.index);
}

INSTANTIATE_TEST_SUITE_P(Records, ReadTable, ::testing::ValuesIn(runs()), run_name);

// Writes 995 values in one file, reads them back with one-item statements until the end of file
// and compares the two lists. Blank records of 8100 to 8190 characters are put in after every 37th
// value; the reader passes over them, so they shift the later records without adding to the
// expected list.
TEST(ReadAhead, RecordsOfEveryLengthAcrossChunkEnds) {
  // One-value records of lengths around the first buffer size, with LF and CR LF, trailing
  // blanks and commas: chunk ends fall inside numbers, between CR and LF, and after separators.
  ScratchDir dir;
  std::string text;
  std::vector<double> want;
  // Each tail must leave exactly one value per record: blanks are skipped, the 9 after the comma
  // is dropped with the rest of the record, and the slash ends the statement. A reader that
  // resumed inside a record would return the 9 as an extra value.
  const char* tails[] = {"\n", "\r\n", "  \n", ",9\r\n", "/\n"};
  // Counts the values written. It makes each one different and also decides where the long blank
  // records go.
  int k = 0;
  for (int length = 1; length < 200; ++length) {
    for (const char* tail : tails) {
      // Values rise from 1000.5 to 199994.5 without repeating, so a record read twice or skipped
      // shows up as a mismatch. The fraction .5 is exact in binary, so plain equality is enough
      // for the final comparison.
      std::string value = std::to_string(length * 1000 + k++ % 997) + ".5";
      text += value + tail;
      // Taken from the same text that goes into the file, without its tail.
      want.push_back(std::stod(value));
      // A long blank record now and then moves the chunk ends around.
      if (k % 37 == 0) text += std::string(static_cast<std::size_t>(8100 + k % 91), ' ') + "\n";
    }
  }
  write_file("in.dat", text);
  rec::open(1, "in.dat", "OLD");
  std::vector<double> got;
  // One variable is reused for all statements; it is appended only after a Done result, so the
  // call that meets the end of file adds nothing.
  double v = 0;
  while (rec::read_list(1, {v}, rec::OnEof::Return) == rec::ReadResult::Done) got.push_back(v);
  rec::close(1);
  // Compares length and order as well as values, so lost, extra or swapped records fail too.
  EXPECT_EQ(got, want);
}

}  // namespace
