// The plain-number fast path against std::from_chars, bit for bit, in double and in single:
// what it accepts it must give exactly as from_chars gives it, with the same token end; what it
// declines it must leave untouched. The exact one-operation conversion is also held to
// from_chars on its own, over its whole domain's edges and a large random sample.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/records/detail/number_text.h>

using namespace gridspline;

namespace {

template <class T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class T>
std::string bits(T v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::hex);
  return std::string(buf, r.ptr);
}

// What the fast path does with `text`: accepted (token end, value) or declined.
template <class T>
struct Fast {
  bool accepted = false;
  std::size_t end = 0;
  T value{};
};

template <class T>
Fast<T> fast(std::string_view text) {
  const T unset = std::numeric_limits<T>::quiet_NaN();
  T v = unset;
  const char* q = rec::detail::read_plain_number(text.data(), text.data() + text.size(), v);
  Fast<T> f;
  if (q == nullptr) {
    EXPECT_TRUE(same_bits(v, unset)) << "a declined read stored a value: '" << text << "'";
    return f;
  }
  f.accepted = true;
  f.end = static_cast<std::size_t>(q - text.data());
  f.value = v;
  return f;
}

// Checks the fast path on `text` against from_chars on the same token: when accepted, the token
// is what from_chars reads in full and the value has its bits. Returns whether it accepted.
template <class T>
bool check_against_from_chars(std::string_view text) {
  const Fast<T> f = fast<T>(text);
  if (!f.accepted) return false;
  T want{};
  const auto [q, ec] = std::from_chars(text.data(), text.data() + f.end, want);
  EXPECT_EQ(ec, std::errc()) << "'" << text << "'";
  EXPECT_EQ(q, text.data() + f.end) << "'" << text << "'";
  EXPECT_TRUE(same_bits(f.value, want))
      << "'" << text << "': " << bits(f.value) << " against " << bits(want);
  return true;
}

constexpr std::size_t kSameInSingle = std::numeric_limits<std::size_t>::max();

struct Case {
  const char* text;
  std::size_t end;                          // the token end in double; 0: declined
  std::size_t single_end = kSameInSingle;  // where single differs (its range)
};

// Spellings at the edges of the exact path (mantissa and power limits in each kind, zeros,
// ties), of the from_chars fallback (long mantissas, large exponents, the range's ends) and of
// what the fast path must leave to the full rule.
const Case kCases[] = {
    {"0", 1},
    {"-0", 2},
    {"0.000", 5},
    {"-0.0e7", 6},
    {"4.67612", 7},
    {"37.0", 4},
    {"-6.025", 6},
    {".5", 2},
    {"-.5", 3},
    {"5.", 2},
    {"1e22", 4},
    {"1e23", 4},
    {"1e-22", 5},
    {"1E-23", 5},
    {"1e+5", 4},
    {"123456789e-22", 13},
    {"0.0000000000000000000001", 24},
    {"0.00000000000000000000000000001", 31},
    {"9007199254740991", 16},       // 2^53 - 1: the largest exact mantissa
    {"9007199254740992", 16},       // 2^53
    {"9007199254740993", 16},       // 2^53 + 1: a tie in double
    {"1234567890123456789", 19},    // 19 digits, above 2^53
    {"12345678901234567890", 20},   // 20 digits
    {"00000000000000000000001.5", 25},
    {"1.0000000000000000000000000", 27},
    {"1500.1234567890123", 18},
    {"12345678901234.5", 16},       // 16 characters: scanned, exact
    {"123456789012345.6", 17},      // 16 digits and points, then more: straight to from_chars
    {"1234567890123456 7", 16},
    {"1234567890123456e-3,", 19},
    {"1234567890123456.x", 0},
    {"16777215", 8},                // 2^24 - 1: the largest exact single mantissa
    {"16777216", 8},
    {"16777217", 8},                // a tie in single
    {"1e10", 4},
    {"1e11", 4},
    {"1e-10", 5},
    {"1e-11", 5},
    {"0.1", 3},
    {"3.4028235e38", 12},
    {"3.4028236e38", 12, 0},        // single overflow: declined in single only
    {"1.7976931348623157e308", 22, 0},
    {"4.9e-324", 8, 0},
    {"1.0000000596046448", 18},     // just above a single tie: rounding through double fails
    {"1.00000005960464477539062500001", 31},
    {"1e1000", 0},                  // out of range in both kinds
    {"1e-400", 0},                  // underflow: the full rule's zero
    {"1.5,", 3},
    {"1.5 ", 3},
    {"1.5/", 3},
    {"1.5)", 3},
    {"1.5\t", 3},
    {"1.5x", 0},
    {"1.5-3", 0},
    {"1d5", 0},
    {"1e", 0},
    {"1e+", 0},
    {"1e+ ", 0},
    {"1e5.3", 0},
    {"+1", 0},
    {".", 0},
    {"-", 0},
    {"-.", 0},
    {"-.e5", 0},
    {"inf", 0},
    {"nan", 0},
    {"-inf", 0},
    {"3*1.5", 0},
    {"T", 0},
    {"0x10", 0},
};

TEST(PlainNumber, TableMatchesFromChars) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string_view text(c.text);
    const Fast<double> d = fast<double>(text);
    const Fast<float> s = fast<float>(text);
    EXPECT_EQ(d.accepted ? d.end : 0, c.end);
    EXPECT_EQ(s.accepted ? s.end : 0, c.single_end == kSameInSingle ? c.end : c.single_end);
    check_against_from_chars<double>(text);
    check_against_from_chars<float>(text);
  }
}

// The exact conversion on its own, against from_chars reading "<m>e<e10>": the corners of its
// domain in each kind, then a random sample of it.
template <class T>
void check_exact(std::uint64_t m, long long e10, bool negative) {
  T got = std::numeric_limits<T>::quiet_NaN();
  ASSERT_TRUE(rec::detail::exact_decimal(m, e10, negative, got)) << m << "e" << e10;
  char text[48];
  char* p = text;
  if (negative) *p++ = '-';
  p = std::to_chars(p, text + sizeof text, m).ptr;
  *p++ = 'e';
  p = std::to_chars(p, text + sizeof text, e10).ptr;
  T want{};
  const auto [q, ec] = std::from_chars(text, p, want);
  ASSERT_EQ(ec, std::errc()) << text;
  ASSERT_TRUE(same_bits(got, want)) << text << ": " << bits(got) << " against " << bits(want);
}

TEST(ExactDecimal, CornersOfTheDomain) {
  const std::uint64_t double_limit = std::uint64_t{1} << 53;
  const std::uint64_t single_limit = std::uint64_t{1} << 24;
  for (long long e = -22; e <= 22; ++e) {
    for (std::uint64_t m : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{7},
                            double_limit - 1, double_limit - 2, double_limit / 2 + 1,
                            std::uint64_t{4503599627370497}, std::uint64_t{999999999999999}}) {
      check_exact<double>(m, e, false);
      check_exact<double>(m, e, true);
    }
  }
  for (long long e = -10; e <= 10; ++e) {
    for (std::uint64_t m : {std::uint64_t{1}, std::uint64_t{3}, single_limit - 1,
                            single_limit - 2, single_limit / 2 + 1, std::uint64_t{9999999}}) {
      check_exact<float>(m, e, false);
      check_exact<float>(m, e, true);
    }
  }
  // Outside the domain nothing is stored.
  double d = 1.0;
  float s = 1.0f;
  EXPECT_FALSE(rec::detail::exact_decimal(double_limit, 0, false, d));
  EXPECT_FALSE(rec::detail::exact_decimal(std::uint64_t{1}, 23, false, d));
  EXPECT_FALSE(rec::detail::exact_decimal(std::uint64_t{1}, -23, false, d));
  EXPECT_FALSE(rec::detail::exact_decimal(single_limit, 0, false, s));
  EXPECT_FALSE(rec::detail::exact_decimal(std::uint64_t{1}, 11, false, s));
  EXPECT_FALSE(rec::detail::exact_decimal(std::uint64_t{1}, -11, false, s));
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(s, 1.0f);
}

constexpr std::uint32_t kSeed = 20240611;

TEST(ExactDecimal, RandomSampleMatchesFromChars) {
  std::printf("seed %u\n", kSeed);
  std::mt19937_64 rng(kSeed);
  for (int n = 0; n < 300000; ++n) {
    // Mantissas of every length, not only the long ones a uniform draw gives.
    const int double_bits = static_cast<int>(rng() % 53) + 1;
    const int single_bits = static_cast<int>(rng() % 24) + 1;
    const std::uint64_t md = rng() >> (64 - double_bits);
    const std::uint64_t ms = rng() >> (64 - single_bits);
    const long long ed = static_cast<long long>(rng() % 45) - 22;
    const long long es = static_cast<long long>(rng() % 21) - 10;
    const bool negative = (rng() & 1) != 0;
    check_exact<double>(md, ed, negative);
    check_exact<float>(ms, es, negative);
    if (HasFatalFailure()) return;
  }
}

// Random spellings of every shape the fast path meets: digit runs of 0 to 24 characters around
// an optional point, leading and trailing zeros, optional exponents with or without a sign,
// sometimes followed by a character that ends the token or one that does not.
std::string random_spelling(std::mt19937_64& rng) {
  std::string t;
  if (rng() % 3 == 0) t += '-';
  const auto digits = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Zeros more often than their share, for leading and trailing runs.
      t += rng() % 4 == 0 ? '0' : static_cast<char>('0' + rng() % 10);
    }
  };
  digits(rng() % 13);
  if (rng() % 4 != 0) {
    t += '.';
    digits(rng() % 13);
  }
  if (rng() % 3 == 0) {
    t += rng() % 2 ? 'e' : 'E';
    switch (rng() % 3) {
      case 0: t += '-'; break;
      case 1: t += '+'; break;
      default: break;
    }
    digits(rng() % 4);
  }
  static constexpr char kAfter[] = {' ', ',', '/', ')', '\t', 'x', '-', '+', 'd', '.', '*'};
  if (rng() % 4 == 0) t += kAfter[rng() % sizeof kAfter];
  return t;
}

TEST(PlainNumber, RandomSpellingsMatchFromChars) {
  std::printf("seed %u\n", kSeed);
  std::mt19937_64 rng(kSeed);
  std::size_t accepted = 0;
  const int count = 400000;
  for (int n = 0; n < count; ++n) {
    const std::string t = random_spelling(rng);
    if (t.empty()) continue;
    accepted += check_against_from_chars<double>(t);
    check_against_from_chars<float>(t);
    if (HasFailure()) {
      ADD_FAILURE() << "first failing spelling: '" << t << "'";
      return;
    }
  }
  // Most spellings are numbers: the sample reaches the accepting paths, not only the declines.
  EXPECT_GT(accepted, static_cast<std::size_t>(count) / 3);
}

}  // namespace
