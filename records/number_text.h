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
#include <string_view>
#include <system_error>

namespace rec::detail {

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

// The fast path, for T double or float: the text at `p` (p < end) spelled as std::from_chars
// spells a number, [-]digits[.digits][(e|E)[+|-]digits] with a digit before the exponent, and
// ended by `end` or by a character that ends a token. Stores the value and returns the end of the
// token; returns nullptr and leaves `value` alone for anything else (a '+', another exponent
// letter, a sign-only exponent, a repeat count, a truth value, a value out of the kind's range,
// a malformed token), which the full rule then reads.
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
  T v;
  const auto [q, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || (q != end && !ends_token(*q))) return nullptr;
  value = v;
  return q;
}

}  // namespace rec::detail
