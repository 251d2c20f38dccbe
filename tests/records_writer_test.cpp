// Free-form output: the real and integer fields and the layout of write statements into
// records, checked character by character, plus a read-back property of the real fields.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/records/records.h>

using namespace gridspline;

namespace {

using rec::WriteItem;

std::string blanks(std::size_t n) { return std::string(n, ' '); }

std::vector<std::string> layout(std::initializer_list<WriteItem> items) {
  return rec::layout_list(std::span<const WriteItem>(items.begin(), items.size()));
}

// ---------------------------------------------------------------------------------------------
// Real fields

struct FieldCase {
  const char* name;
  double value;  // the single column shows the single nearest to it
  std::string single_field;
  std::string double_field;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const FieldCase kFieldCases[] = {
    {"zero", 0.0, "  0.0000000E+00", "  0.000000000000000E+000"},
    {"one", 1.0, "   1.000000    ", "   1.00000000000000     "},
    {"45.25", 45.25, "   45.25000    ", "   45.2500000000000     "},
    {"minus 45.25", -45.25, "  -45.25000    ", "  -45.2500000000000     "},
    {"half", 0.5, "  0.5000000    ", "  0.500000000000000     "},
    {"0.025", 0.025, "  2.5000000E-02", "  2.500000000000000E-002"},
    {"minus 3.5e-5", -3.5e-5, " -3.5000001E-05", " -3.500000000000000E-005"},
    {"1e10", 1e10, "  1.0000000E+10", "   10000000000.0000     "},
    {"1e7", 1e7, "  1.0000000E+07", "   10000000.0000000     "},
    {"9999999", 9999999.0, "   9999999.    ", "   9999999.00000000     "},
    {"1234567.5", 1234567.5, "   1234568.    ", "   1234567.50000000     "},
    {"99.9999", 99.9999, "   99.99990    ", "   99.9999000000000     "},
    {"NaN", kNaN, " NaN" + blanks(11), " NaN" + blanks(20)},
    {"minus infinity", -kInf, " -Infinity" + blanks(5), " -Infinity" + blanks(14)},
    // Edge cases around the fields.
    {"negative zero", -0.0, "  0.0000000E+00", "  0.000000000000000E+000"},
    {"negative NaN", std::copysign(kNaN, -1.0), " NaN" + blanks(11), " NaN" + blanks(20)},
    {"infinity", kInf, " Infinity" + blanks(6), " Infinity" + blanks(15)},
    {"0.1", 0.1, "  0.1000000    ", "  0.100000000000000     "},
    {"0.09999999", 0.09999999, "  9.9999987E-02", "  9.999999000000000E-002"},
    {"minus 1e-3", -1e-3, " -1.0000000E-03", " -1.000000000000000E-003"},
    // The single nearest 1e15 is 999999986991104: seven digits carry into 10^15, eight do not.
    {"1e15", 1e15, "  9.9999999E+14", "  1.000000000000000E+015"},
    {"999999999999999", 999999999999999.0, "  9.9999999E+14", "   999999999999999.     "},
    // The widest fields: largest magnitudes and the smallest subnormals.
    {"minus largest single", -3.4028234663852886e38, " -3.4028235E+38",
     " -3.402823466385289E+038"},
    {"smallest single", 1.4012984643248171e-45, "  1.4012985E-45", "  1.401298464324817E-045"},
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class RealFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(RealFieldTest, SingleAndDoubleFields) {
  const FieldCase& c = GetParam();
  EXPECT_EQ(rec::format_single(static_cast<float>(c.value)), c.single_field);
  EXPECT_EQ(rec::format_double(c.value), c.double_field);
}

INSTANTIATE_TEST_SUITE_P(Values, RealFieldTest, ::testing::ValuesIn(kFieldCases),
                         [](const auto& run) {
                           std::string n;
                           for (char ch : std::string_view(run.param.name)) {
                             n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           }
                           return n;
                         });

// Values whose exact binary expansion ends in 5 right at the rounding digit, and values next to
// a power of ten where one rounding carries into it and another does not.
TEST(RealFieldRounding, ExactHalfwayGoesToEvenDigit) {
  // Fixed form, at the last integer digit.
  EXPECT_EQ(rec::format_single(1234568.5f), "   1234568.    ");
  EXPECT_EQ(rec::format_double(123456789012345.5), "   123456789012346.     ");
  EXPECT_EQ(rec::format_double(123456789012344.5), "   123456789012344.     ");
  // Exponent form, at the last of d + 1 digits: 2^-12 = 2.44140625e-4, 3 * 2^-12 = 7.32421875e-4,
  // 2^-24 = 5.9604644775390625e-8.
  EXPECT_EQ(rec::format_single(std::ldexp(1.0f, -12)), "  2.4414062E-04");
  EXPECT_EQ(rec::format_single(std::ldexp(3.0f, -12)), "  7.3242188E-04");
  EXPECT_EQ(rec::format_double(std::ldexp(1.0, -24)), "  5.960464477539062E-008");
}

TEST(RealFieldRounding, ExponentIsThatOfTheWrittenDigits) {
  // Seven digits carry to 1.000000E-02, eight do not: the text must read 0.0099999998.
  EXPECT_EQ(rec::format_single(0.0099999997f), "  9.9999998E-03");
  // Fifteen digits carry to 1E+15, sixteen do not.
  EXPECT_EQ(rec::format_double(999999999999999.9), "  9.999999999999999E+014");
}

TEST(RealFieldRounding, FormAndPointFollowTheRoundedValue) {
  // Just below 0.1, fifteen digits round to 0.1: fixed form, written as 0.1.
  EXPECT_EQ(rec::format_double(std::nextafter(0.1, 0.0)), "  0.100000000000000     ");
  // Just below 10, fifteen digits round to 10: two integer digits, thirteen after the point.
  EXPECT_EQ(rec::format_double(std::nextafter(10.0, 0.0)), "   10.0000000000000     ");
  // Just above 10^15, beyond the fixed range.
  EXPECT_EQ(rec::format_double(std::nextafter(1e15, 2e15)), "  1.000000000000000E+015");
}

// ---------------------------------------------------------------------------------------------
// Read-back property: a field parses back to the value at the field's precision, in the form the
// d-digit rounding selects, with the correctly rounded digits and the right exponent.

std::string scientific(double x, int digits) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, digits - 1);
  return std::string(buf, r.ptr);
}

int decimal_exponent(const std::string& sci) {
  int e = 0;
  std::size_t p = sci.find('e') + 1;
  if (sci[p] == '+') ++p;
  std::from_chars(sci.data() + p, sci.data() + sci.size(), e);
  return e;
}

template <class T>
void expect_reads_back(T x, int width, int digits) {
  const std::string field = sizeof(T) == sizeof(float) ? rec::format_single(static_cast<float>(x))
                                                       : rec::format_double(static_cast<double>(x));
  ASSERT_EQ(field.size(), static_cast<std::size_t>(width)) << field;
  const std::size_t first = field.find_first_not_of(' ');
  const std::size_t last = field.find_last_not_of(' ');
  const std::string text = field.substr(first, last - first + 1);

  T back{};
  double back_wide = 0;
  auto r1 = std::from_chars(text.data(), text.data() + text.size(), back);
  auto r2 = std::from_chars(text.data(), text.data() + text.size(), back_wide);
  ASSERT_TRUE(r1.ec == std::errc{} && r1.ptr == text.data() + text.size()) << field;
  ASSERT_TRUE(r2.ec == std::errc{}) << field;

  const double wide = static_cast<double>(x);
  const int n = decimal_exponent(scientific(std::fabs(wide), digits)) + 1;
  const bool fixed = n >= 0 && n <= digits;
  EXPECT_EQ(text.find('E') == std::string::npos, fixed) << field << " for " << scientific(wide, 20);

  // Digits and exponent are those of the correct rounding to d (fixed) or d + 1 digits.
  const std::string reference = scientific(wide, fixed ? digits : digits + 1);
  double reference_value = 0;
  std::from_chars(reference.data(), reference.data() + reference.size(), reference_value);
  EXPECT_EQ(back_wide, reference_value) << field << " for " << scientific(wide, 20);

  // Read back into its own kind, the value is within the field's precision.
  EXPECT_LE(std::fabs(static_cast<double>(back) - wide), std::fabs(wide) * std::pow(10.0, 1 - digits))
      << field << " for " << scientific(wide, 20);
}

TEST(RealFieldProperty, RandomValuesReadBack) {
  std::mt19937_64 gen(20261221);
  std::uniform_real_distribution<double> unit(0.0, 2.0);
  for (int i = 0; i < 100000; ++i) {
    // Any bit pattern: every exponent, subnormals included.
    const auto bits = gen();
    const double d = std::bit_cast<double>(bits);
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32));
    if (std::isfinite(d) && d != 0) expect_reads_back(d, 24, 15);
    if (std::isfinite(f) && f != 0) expect_reads_back(f, 15, 7);

    // Next to a power of ten, within a few units of the last written digit, where the rounding
    // to d or d + 1 digits may carry into the next power.
    const int k = static_cast<int>(gen() % 90) - 45;
    const double p = std::pow(10.0, k);
    expect_reads_back(p * (1.0 - unit(gen) * 1e-15), 24, 15);
    expect_reads_back(-p * (1.0 - unit(gen) * 1e-16), 24, 15);
    if (k >= -37 && k <= 38) {
      expect_reads_back(static_cast<float>(p * (1.0 - unit(gen) * 1e-7)), 15, 7);
      expect_reads_back(static_cast<float>(-p * (1.0 - unit(gen) * 1e-8)), 15, 7);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Integer fields

TEST(IntegerField, RightJustifiedInTwelve) {
  struct Case {
    std::int32_t value;
    const char* field;
  };
  const Case cases[] = {
      {0, "           0"},
      {12345, "       12345"},
      {-7, "          -7"},
      {std::numeric_limits<std::int32_t>::min(), " -2147483648"},
      {std::numeric_limits<std::int32_t>::max(), "  2147483647"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout({c.value}), std::vector<std::string>{c.field}) << c.value;
  }
}

// ---------------------------------------------------------------------------------------------
// Layout of write statements

struct LayoutCase {
  const char* name;
  std::vector<WriteItem> items;
  std::vector<std::string> records;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";
// 200 characters of text, to be spread over three records.
const std::string kLongText = repeat(kLetters, 7).substr(0, 200);
const std::string k68 = repeat(kLetters, 3).substr(0, 68);
const std::string k69 = repeat(kLetters, 3).substr(0, 69);
const std::string k55 = repeat(kLetters, 3).substr(0, 55);
const std::string k54 = repeat(kLetters, 3).substr(0, 54);

// A text item viewing one of the strings above (which live for the whole run).
WriteItem text(const std::string& s) { return WriteItem(std::string_view(s)); }

const std::string kSingleOne = "   1.000000    ";
const std::string kDoubleOne = "   1.00000000000000     ";

std::vector<LayoutCase> layout_cases() {
  return {
      {"TextAndInteger",
       {"Data points in file =", 1234},
       {" Data points in file =        1234"}},
      {"TextAndTwoSingles",
       {"Data window (lat. N):", 37.0f, 47.975f},
       {" Data window (lat. N):   37.00000       47.97500    "}},
      {"ThreeSingles",
       {45.25f, 37.0f, 6.0f},
       {"   45.25000       37.00000       6.000000    "}},
      {"OneBlankText", {" "}, {"  "}},
      {"NoItems", std::vector<WriteItem>{}, {" "}},
      {"TextsBetweenIntegers",
       {1, "a", "b", 2},
       {"           1 ab           2"}},
      {"SixSingles",
       {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
       {repeat(kSingleOne, 5), kSingleOne}},
      {"FourDoubles",
       {1.0, 1.0, 1.0, 1.0},
       {repeat(kDoubleOne, 3), kDoubleOne}},
      {"EmptyText", {""}, {" "}},
      {"EmptyTextThenInteger", {"", 5}, {blanks(12) + "5"}},
      // After the 12 characters of the integer 68 are left: the separating blank takes one,
      // so the text's last character goes to a record of its own, after a blank.
      {"TextExactlyFillingSpaceAfterNumberIsSplit",
       {1, text(k68)},
       {"           1 " + k68.substr(0, 67), " " + k68.substr(67)}},
      // 69 characters do not fit in the 68 left: the record ends with the separating blank.
      {"TextNotFittingAfterNumberStartsNewRecord",
       {1, text(k69)},
       {"           1 ", " " + k69}},
      {"TextNotFittingAfterTextStartsNewRecord",
       {text(kLetters), text(kLetters), text(kLetters), text(kLetters)},
       {" " + repeat(kLetters, 3), " " + kLetters}},
      {"TextLongerThan79SpreadOverRecords",
       {text(kLongText)},
       {" " + kLongText.substr(0, 79), " " + kLongText.substr(79, 79),
        " " + kLongText.substr(158)}},
      {"LongTextAfterNumberEndsRecordFirst",
       {7, text(kLongText)},
       {"           7 ", " " + kLongText.substr(0, 79), " " + kLongText.substr(79, 79),
        " " + kLongText.substr(158)}},
      // The record is full after the double: no room for the separating blank.
      {"TextAfterNumberFillingRecord",
       {text(k55), 1.0, "x"},
       {" " + k55 + kDoubleOne, " x"}},
      // One character left after the double: the separating blank fills the record.
      {"TextAfterNumberWithOneSpaceLeft",
       {text(k54), 1.0, "xy"},
       {" " + k54 + kDoubleOne + " ", " xy"}},
      {"NumberWrapsAfterText",
       {text(k68), 3, "z"},
       {" " + k68, "           3 z"}},
      {"TextAfterWrappedNumbers",
       {1.0, 1.0, 1.0, 1.0, "end"},
       {repeat(kDoubleOne, 3), kDoubleOne + " end"}},
      {"MixedKinds",
       {"n", 3, "mean", 2.5f, 0.25, "NaN:", std::numeric_limits<float>::quiet_NaN()},
       {" n" + blanks(11) + "3 mean" + "   2.500000    " + "  0.250000000000000     " + " NaN:" +
        " NaN" + blanks(11)}},
  };
}

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, Records) {
  const LayoutCase& c = GetParam();
  const std::vector<std::string> got = rec::layout_list(c.items);
  EXPECT_EQ(got, c.records);
  for (const std::string& r : got) EXPECT_LE(r.size(), 80u) << r;
}

INSTANTIATE_TEST_SUITE_P(Statements, LayoutTest, ::testing::ValuesIn(layout_cases()),
                         [](const auto& run) { return std::string(run.param.name); });

}  // namespace
