// Records -> values: the free-form read statement. Separators, null values, the slash, repeat
// counts and parenthesised pairs are handled here; number text goes to number_text.
#pragma once

#include <string_view>

namespace rec::detail {

// One value located by the scan.
struct ListValue {
  enum class Kind { Token, Null, Slash, EndOfFile };
  Kind kind = Kind::Null;
  std::string_view token;   // the number or truth-value text (the first of a pair)
  std::string_view second;  // the second number of a parenthesised pair, else empty
};

}  // namespace rec::detail
