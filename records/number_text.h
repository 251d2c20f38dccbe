// Token -> double / single. A token is the text of one value, already cut at its separators.
//
// Numbers: [sign] digits with at most one point [exponent], where the exponent is a letter E, D
// or Q (either case) with an optional sign and digits (no digits: exponent 0), or a bare sign
// and digits (1.5-3 is 1.5e-3). Truth values: a first character T/t (-1.0) or F/f (0.0),
// optionally after a point. Doubles are converted directly to double and singles directly to
// single, rounded to nearest; too large is the conversion stop, too small underflows to a
// subnormal or to a zero of the token's sign.
#pragma once

#include <string_view>

namespace rec::detail {

enum class RealKind { Double, Single };

// Stores the value of `token` at `target` (a double or a float by `kind`). Returns 0, or the
// stop number the token calls for (59 for text that breaks the number syntax, 64 for a
// well-formed token that cannot become the value). The target is untouched on failure.
int convert_real(std::string_view token, RealKind kind, void* target);

}  // namespace rec::detail
