#include <gridspline/records/detail/number_text.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>

namespace gridspline::rec::detail {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_sign(char c) noexcept { return c == '+' || c == '-'; }
constexpr bool is_exponent_letter(char c) noexcept {
  switch (c) {
    case 'E':
    case 'e':
    case 'D':
    case 'd':
    case 'Q':
    case 'q':
      return true;
    default:
      return false;
  }
}

// The character scan. Also tells whether from_chars can take the token as it stands.
NumberResult scan(std::string_view t, bool& plain) noexcept {
  plain = true;
  bool any_digit = false;
  bool after_sign = false;        // the previous character was a sign
  bool digit_since_mark = false;  // a digit since the token's start or its last sign
  bool point = false;
  bool letter = false;
  bool digit_after_letter = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      any_digit = digit_since_mark = true;
      if (letter) digit_after_letter = true;
      after_sign = false;
    } else if (is_sign(c)) {
      if (after_sign) return {NumberStatus::Syntax, i};
      if (c == '+' && i == 0) plain = false;
      if (i > 0 && !letter) plain = false;  // a sign-only exponent needs its letter
      after_sign = true;
      digit_since_mark = false;
    } else if (c == '.') {
      if (point) return {NumberStatus::Syntax, i};
      point = true;
      after_sign = false;
    } else if (is_exponent_letter(c)) {
      if (letter || !digit_since_mark) return {NumberStatus::Syntax, i};
      if (c != 'e' && c != 'E') plain = false;
      letter = true;
      after_sign = false;
    } else {
      return {NumberStatus::Syntax, i};
    }
  }
  if (after_sign || !any_digit) return {NumberStatus::Syntax, t.size()};
  if (letter && !digit_after_letter) plain = false;
  return {};
}

// Checks the full form and writes from_chars' spelling of the token into `out`, which has room
// for token.size() + 1 characters: [-]mantissa[e[-]digits]; returns its length, or 0 when the
// token is not of the form. Also gives the decimal order of the value (the position of its first
// nonzero digit relative to the point, shifted by the exponent), which tells an underflow from
// an overflow when from_chars reports the value out of range.
std::size_t normalise(std::string_view t, char* out, long long& order) {
  std::size_t i = 0;
  std::size_t n = 0;
  if (is_sign(t[0])) {
    if (t[0] == '-') out[n++] = '-';
    ++i;
  }
  std::size_t digits = 0;
  bool point = false;
  long long int_digits = 0;     // digits before the point, from the first nonzero one
  long long leading_zeros = 0;  // zeros after the point before the first nonzero digit
  bool nonzero = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      ++digits;
      if (c != '0') nonzero = true;
      if (!point && nonzero) ++int_digits;
      if (point && !nonzero) ++leading_zeros;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    out[n++] = c;
  }
  if (digits == 0) return 0;
  long long exponent = 0;
  if (i < t.size()) {
    bool negative = false;
    bool need_digit = false;
    if (is_exponent_letter(t[i])) {
      ++i;
      if (i < t.size() && is_sign(t[i])) {
        negative = t[i] == '-';
        ++i;
        need_digit = true;
      }
    } else if (is_sign(t[i])) {
      negative = t[i] == '-';
      ++i;
      need_digit = true;
    } else {
      return 0;
    }
    const std::size_t first = i;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      // Saturates far beyond any exponent that can change the result.
      if (exponent < 100000000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (i != t.size() || (need_digit && i == first)) return 0;
    if (i > first) {
      // The letter (or the sign that stood for it) and the sign give way to "e" and "-": at
      // most one character more than the token.
      out[n++] = 'e';
      if (negative) out[n++] = '-';
      for (std::size_t k = first; k < i; ++k) out[n++] = t[k];
    }
    if (negative) exponent = -exponent;
  }
  order = exponent + (int_digits > 0 ? int_digits : -leading_zeros);
  return n;
}

template <class T>
NumberResult parse(std::string_view token, T& value) {
  bool plain = true;
  const NumberResult scanned = scan(token, plain);
  if (scanned.status != NumberStatus::Ok) return scanned;

  T result{};
  if (plain) {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), result);
    if (ec == std::errc() && end == token.data() + token.size()) {
      value = result;
      return {};
    }
  }
  // The slow road: other exponent letters, a '+', a sign-only exponent, an empty exponent, an
  // out-of-range value, or a malformed token. The normalised copy is made on the stack, or on
  // the heap for a token of more than a few dozen characters.
  char small[128];
  std::unique_ptr<char[]> large;
  char* text = small;
  if (token.size() + 1 > sizeof small) {
    large = std::make_unique<char[]>(token.size() + 1);
    text = large.get();
  }
  long long order = 0;
  const std::size_t length = normalise(token, text, order);
  if (length == 0) return {NumberStatus::Conversion, 0};
  const auto [end, ec] = std::from_chars(text, text + length, result);
  if (end != text + length) return {NumberStatus::Conversion, 0};
  if (ec == std::errc::result_out_of_range) {
    // Too small for the kind: zero, keeping the token's sign. Too large: no value.
    if (order > 0) return {NumberStatus::Conversion, 0};
    result = text[0] == '-' ? -T(0) : T(0);
  } else if (ec != std::errc()) {
    return {NumberStatus::Conversion, 0};
  }
  if (std::isinf(result)) return {NumberStatus::Conversion, 0};
  value = result;
  return {};
}

}  // namespace

NumberResult parse_double(std::string_view token, double& value) { return parse(token, value); }
NumberResult parse_single(std::string_view token, float& value) { return parse(token, value); }

}  // namespace gridspline::rec::detail
