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
#pragma once

#include <cstddef>
#include <string_view>

namespace rec::detail {

enum class NumberStatus {
  Ok,
  Syntax,      // the character scan rejects the token
  Conversion,  // well formed for the scan, but not a number of the kind
};

struct NumberResult {
  NumberStatus status = NumberStatus::Ok;
  std::size_t bad_at = 0;  // Syntax: index of the character the scan stopped at
};

// The value is stored only when the result is Ok.
NumberResult parse_double(std::string_view token, double& value);
NumberResult parse_single(std::string_view token, float& value);

}  // namespace rec::detail
