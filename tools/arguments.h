// Command-line argument helpers shared by the screening tools.
#pragma once

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

namespace gridspline::tools {

// The whole argument must be the number; a leading '+' is allowed.
inline bool parse_int(std::string_view text, int& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc{} && ptr == end;
}

inline bool asks_for_help(const std::vector<std::string_view>& args) {
  return std::find(args.begin(), args.end(), "--help") != args.end();
}

}  // namespace gridspline::tools
