#include "records/number_text.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "records/records.h"

namespace rec::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }
bool is_letter(char c) {
  return c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == 'Q' || c == 'q';
}

// The character-by-character check: what it rejects is the syntax stop. It also tells whether
// the token can go to from_chars as it stands.
int syntax_check(std::string_view t, bool& plain) {
  bool point = false;
  bool letter = false;
  bool any_digit = false;
  bool digit_since_sign = false;  // a digit between the token's start (or its last sign) and here
  bool prev_sign = false;
  plain = true;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (is_digit(c)) {
      any_digit = true;
      digit_since_sign = true;
      prev_sign = false;
      continue;
    }
    if (c == '.') {
      if (point) return kSyntaxStop;
      point = true;
    } else if (is_sign(c)) {
      if (prev_sign) return kSyntaxStop;
      digit_since_sign = false;
      prev_sign = true;
      // from_chars takes a '-' at the start or after the exponent letter, nothing else.
      if (c == '+' || (i > 0 && !is_letter(t[i - 1]))) plain = false;
      continue;
    } else if (is_letter(c)) {
      if (letter || !digit_since_sign) return kSyntaxStop;
      letter = true;
      if (c != 'e' && c != 'E') plain = false;
    } else {
      return kSyntaxStop;
    }
    prev_sign = false;
  }
  if (t.empty() || is_sign(t.back()) || !any_digit) return kSyntaxStop;
  if (is_letter(t.back())) plain = false;
  return 0;
}

// The form that passed the scan, rewritten as from_chars takes it: no '+', exponent letter 'e',
// 'e' inserted before a bare-sign exponent, a letter without digits dropped. Returns false when
// the token is malformed in a way the scan lets through (1E.5, 1-2-3, +.-3).
bool normalise(std::string_view t, std::string& out, std::int64_t& exponent, long long& lead) {
  out.clear();
  std::size_t i = 0;
  if (is_sign(t[0])) {
    if (t[0] == '-') out += '-';
    ++i;
  }
  // Mantissa; `lead` is the decimal position of its first significant digit, so the value's
  // magnitude is about 10^(lead + exponent).
  bool digits = false;
  bool point = false;
  bool significant = false;
  long long before_point = 0;
  long long zeros_after_point = 0;
  for (; i < t.size() && (is_digit(t[i]) || t[i] == '.'); ++i) {
    char c = t[i];
    out += c;
    if (c == '.') {
      point = true;
      continue;
    }
    digits = true;
    if (c != '0') significant = true;
    if (!point && significant) ++before_point;
    if (point && !significant) ++zeros_after_point;
  }
  if (!digits) return false;
  lead = before_point > 0 ? before_point : -zeros_after_point;
  exponent = 0;
  if (i == t.size()) return true;
  bool negative = false;
  bool need_digits = false;
  if (is_letter(t[i])) {
    ++i;
    if (i < t.size() && is_sign(t[i])) {
      negative = t[i] == '-';
      ++i;
    }
  } else {
    negative = t[i] == '-';
    need_digits = true;
    ++i;
  }
  std::size_t first = i;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    // Saturates far beyond any finite double, so an exponent of thousands of digits is safe.
    if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (t[i] - '0');
  }
  if (i != t.size() || (need_digits && i == first)) return false;
  if (i > first) {
    out += 'e';
    if (negative) out += '-';
    out.append(t.substr(first));
  }
  if (negative) exponent = -exponent;
  return true;
}

template <class T>
int convert(std::string_view token, bool plain, T& out) {
  static thread_local std::string normal;
  std::int64_t exponent = 0;
  long long lead = 0;
  std::string_view text = token;
  if (!plain) {
    if (!normalise(token, normal, exponent, lead)) return kConversionStop;
    text = normal;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A plain token that from_chars does not take to its end is malformed after its exponent.
  if (ptr != text.data() + text.size()) return kConversionStop;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range alike and leaves the value unset: a value below
    // one underflowed, and underflow goes to a zero of the token's sign.
    if (plain && !normalise(token, normal, exponent, lead)) return kConversionStop;
    if (lead + exponent > 0) return kConversionStop;
    out = token[0] == '-' ? -T(0) : T(0);
    return 0;
  }
  if (ec != std::errc()) return kConversionStop;
  out = value;
  return 0;
}

}  // namespace

int convert_real(std::string_view token, RealKind kind, void* target) {
  if (token.empty()) return kSyntaxStop;
  // Truth values: only the first character (after an optional point) counts.
  std::size_t t = token[0] == '.' && token.size() > 1 ? 1 : 0;
  char first = token[t];
  if (first == 'T' || first == 't' || first == 'F' || first == 'f') {
    double v = (first == 'T' || first == 't') ? -1.0 : 0.0;
    if (kind == RealKind::Double) *static_cast<double*>(target) = v;
    else *static_cast<float*>(target) = static_cast<float>(v);
    return 0;
  }
  bool plain = true;
  if (int stop = syntax_check(token, plain); stop != 0) return stop;
  if (kind == RealKind::Double) return convert(token, plain, *static_cast<double*>(target));
  return convert(token, plain, *static_cast<float*>(target));
}

}  // namespace rec::detail
