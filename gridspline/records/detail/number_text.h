// Token -> double or single. A number token is
//   [+|-] digits-with-at-most-one-point [ (E|D|Q|e|d|q) [+|-] digits* | (+|-) digits+ ]
// with at least one digit before the exponent; a letter with no digits is the exponent 0 and a
// sign with no letter is an exponent too (1.5-3 is 0.0015).
//
// The token is first scanned character by character; what that scan rejects is a syntax error:
// a character outside digits, signs, point and the exponent letters; a second point; a second
// exponent letter; a letter with no digit between it and the token's start or its last sign; a
// sign right after a sign; a token that ends with a sign or holds no digit. Text that passes the
// scan but is still not of the form above (1E.5, 1-2-3) is a conversion error, as is a value
// too large for the kind. A value too small becomes a subnormal, or zero with the token's sign.
//
// Doubles are converted directly to double and singles directly to single, each rounded to
// nearest from the exact decimal value (std::from_chars on a normalised copy of the token).
//
// Two entry points, one rule. `read_plain_number` is the fast path for the spelling nearly every
// file uses; it reads the text in place, without first finding the token's end, and declines
// whatever it cannot settle alone. `parse_double` / `parse_single` are the full rule on a token.
// Whatever the fast path accepts, the full rule gives the same value, bit for bit (a fuzz target
// holds them to it); whatever it declines goes to the full rule, which alone decides the stop.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gridspline::rec::detail {

// Characters that end a token of free-form text: blank, tab, comma, slash, closing parenthesis
// (and the record's end).
constexpr bool ends_token(char c) noexcept {
  return c == ' ' || c == '\t' || c == ',' || c == '/' || c == ')';
}

enum class NumberStatus {
  Ok,
  Syntax,      // the character scan rejects the token
  Conversion,  // well formed for the scan, but not a number of the kind
};

struct NumberResult {
  NumberStatus status = NumberStatus::Ok;
  std::size_t bad_at = 0;  // Syntax: index of the character the scan stopped at
};

// The full rule. The value is stored only when the result is Ok.
NumberResult parse_double(std::string_view token, double& value);
NumberResult parse_single(std::string_view token, float& value);

// Powers of ten that are exact in the kind: 10^22 is the largest exact double (5^22 < 2^53),
// 10^10 the largest exact single (5^10 < 2^24).
inline constexpr double kExactPow10Double[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr float kExactPow10Single[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                                1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// m * 10^e10 correctly rounded to T, for a mantissa m and a power that are both exact in T, so
// that one IEEE multiplication or division (each rounded to nearest, ties to even, from the
// exact result) gives the value nearest the decimal: what from_chars gives. Returns false,
// leaving `value` alone, when m or the power is not exact in T. A double rounded to single
// would round twice, and twice is not always once: a single is computed in single only.
template <class T>
[[gnu::always_inline]] inline bool exact_decimal(std::uint64_t m, long long e10, bool negative,
                                                 T& value) noexcept {
  constexpr bool is_double = sizeof(T) == sizeof(double);
  constexpr std::uint64_t mantissa_limit = is_double ? std::uint64_t{1} << 53
                                                     : std::uint64_t{1} << 24;
  constexpr long long power_limit = is_double ? 22 : 10;
  if (m >= mantissa_limit || e10 > power_limit || e10 < -power_limit) return false;
  const T* const pow10 = [] {
    if constexpr (is_double) {
      return kExactPow10Double;
    } else {
      return kExactPow10Single;
    }
  }();
  const T mantissa = static_cast<T>(m);  // exact: m is below 2^53 (2^24)
  const T v = e10 >= 0 ? mantissa * pow10[e10] : mantissa / pow10[-e10];
  value = negative ? -v : v;  // rounding to nearest is symmetric: the negation is exact
  return true;
}

// The run of decimal digits at s (none, or up to `end`) appended to m (m * 10^n + run, modulo
// 2^64); s moves past it.
[[gnu::always_inline]] inline void take_digits(const char*& s, const char* end,
                                               std::uint64_t& m) noexcept {
  for (; s < end && *s >= '0' && *s <= '9'; ++s) m = m * 10 + static_cast<std::uint64_t>(*s - '0');
}

// Whether the 16 characters at s are all digits and points: a mantissa of 15 digits or more,
// which is seldom exact in a double and never in a single. Such a token goes to from_chars at
// once, without being scanned twice. Only a shortcut: where it cannot be tested at once it says
// no, and the scan below sends the token to from_chars all the same.
[[gnu::always_inline]] inline bool long_mantissa(const char* s) noexcept {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // Signed bytes: '.' is 0x2E, '0'..'9' are 0x30..0x39; '/' (0x2F) between them is excluded.
  const __m128i in_range = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('.' - 1)),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i accepted = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), in_range);
  return _mm_movemask_epi8(accepted) == 0xFFFF;
#else
  (void)s;
  return false;
#endif
}

// The token at p read by from_chars alone: what the fast path gives for a token it does not
// convert itself.
template <class T>
[[gnu::always_inline]] inline const char* read_with_from_chars(const char* p, const char* end,
                                                               T& value) noexcept {
  T v;
  const auto [q, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || (q != end && !ends_token(*q))) return nullptr;
  value = v;
  return q;
}

// The fast path, for T double or float: the text at `p` (p < end) spelled as std::from_chars
// spells a number, [-]digits[.digits][(e|E)[+|-]digits] with a digit before the exponent, and
// ended by `end` or by a character that ends a token. Stores the value and returns the end of the
// token; returns nullptr and leaves `value` alone for anything else (a '+', another exponent
// letter, a sign-only exponent, a repeat count, a truth value, a value out of the kind's range,
// a malformed token), which the full rule then reads.
//
// The token is scanned once here. A value of at most 19 significant digits whose mantissa and
// power of ten are exact in the kind is one multiplication or division (exact_decimal); any
// other well-formed token goes to std::from_chars, which gives the same bits for the first kind.
template <class T>
[[gnu::always_inline]] inline const char* read_plain_number(const char* p, const char* end,
                                                            T& value) noexcept {
  // from_chars also reads "inf" and "nan", which are no numbers here: only a digit, or a sign or
  // point before one, may open the token.
  const char c = *p;
  const char next = p + 1 < end ? p[1] : '\0';
  const auto digit = [](char d) { return d >= '0' && d <= '9'; };
  if (!(digit(c) || ((c == '-' || c == '.') && (digit(next) || (c == '-' && next == '.'))))) {
    return nullptr;
  }
  const bool negative = c == '-';
  const char* s = negative ? p + 1 : p;
  if (end - s > 16 && long_mantissa(s)) return read_with_from_chars(p, end, value);
  // The digits, point skipped, into m, and how many of them are significant (from the first
  // nonzero one); m wraps beyond 19 of them and is then not used.
  std::uint64_t m = 0;
  const char* const int_first = s;
  while (s < end && *s == '0') ++s;
  const char* significant_first = s;
  take_digits(s, end, m);
  const std::ptrdiff_t int_digits = s - int_first;
  std::ptrdiff_t significant = s - significant_first;
  std::ptrdiff_t frac_digits = 0;
  if (s < end && *s == '.') {
    const char* const frac_first = ++s;
    if (significant == 0) {
      while (s < end && *s == '0') ++s;
    }
    significant_first = s;
    take_digits(s, end, m);
    significant += s - significant_first;
    frac_digits = s - frac_first;
  }
  if (int_digits + frac_digits == 0) return nullptr;
  long long exponent = 0;
  bool exponent_small = true;
  if (s < end && (*s == 'e' || *s == 'E')) {
    // from_chars takes the letter only with digits after it (and a sign between); otherwise it
    // ends the number before the letter, which then does not end the token.
    const char* e = s + 1;
    const bool exponent_negative = e < end && *e == '-';
    if (e < end && (*e == '-' || *e == '+')) ++e;
    if (e == end || !digit(*e)) return nullptr;
    for (; e < end && digit(*e); ++e) {
      if (exponent < 1000) {
        exponent = exponent * 10 + (*e - '0');
      } else {
        exponent_small = false;
      }
    }
    if (exponent_negative) exponent = -exponent;
    s = e;
  }
  if (s != end && !ends_token(*s)) return nullptr;
  // A long run of zeros after the point still leaves a power of ten inside long long.
  if (exponent_small && significant <= 19 && frac_digits < 100000) {
    if (m == 0) {
      value = negative ? -T(0) : T(0);
      return s;
    }
    if (exact_decimal(m, exponent - static_cast<long long>(frac_digits), negative, value)) {
      return s;
    }
  }
  T v;
  const auto [q, ec] = std::from_chars(p, s, v);
  if (ec != std::errc() || q != s) return nullptr;
  value = v;
  return s;
}

}  // namespace gridspline::rec::detail
