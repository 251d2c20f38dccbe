// The Output.dat record and its fixed-point fields.
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gridspline/driver/fixed_record.h>

namespace gridspline::driver {

namespace {

void right_justify(const char* text, std::size_t length, int width, char* out) {
  const std::size_t w = static_cast<std::size_t>(width);
  std::memset(out, ' ', w - length);
  std::memcpy(out + (w - length), text, length);
}

}  // namespace

void fixed_field(double value, int width, int decimals, char* out) {
  if (width < 0 || decimals < 0 || decimals > kMaxDecimals) {
    throw std::invalid_argument("fixed_field: width " + std::to_string(width) + ", decimals " +
                                std::to_string(decimals) + " (0 <= width, 0 <= decimals <= " +
                                std::to_string(kMaxDecimals) + ")");
  }
  const std::size_t w = static_cast<std::size_t>(width);
  // An infinity (a grid with huge values can produce one) is a number too long for any field:
  // asterisks, like every other value the field cannot hold. A NaN is no number at all; it keeps
  // the field's width, is spelled out, and so never reads as a number nor as the sentinel's
  // asterisks (or is asterisks only where the word cannot fit).
  if (std::isinf(value)) {
    std::memset(out, '*', w);
    return;
  }
  if (std::isnan(value)) {
    constexpr std::size_t n = 3;
    if (n > w) {
      std::memset(out, '*', w);
    } else {
      right_justify("NaN", n, width, out);
    }
    return;
  }
  // to_chars with a precision gives the exact binary value rounded to `decimals` places, an exact
  // halfway case to the even digit. The longest text is a sign, the 309 integer digits of the
  // largest double, the point and kMaxDecimals decimals.
  char buf[1 + 309 + 1 + kMaxDecimals];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) {
    std::memset(out, '*', w);  // cannot happen: the buffer holds every finite double's text
    return;
  }
  const char* text = buf;
  if (*text == '-') {
    // A value that rounds to zero is written without its minus sign.
    bool all_zero = true;
    for (const char* p = text + 1; p < end; ++p) {
      if (*p != '0' && *p != '.') {
        all_zero = false;
        break;
      }
    }
    if (all_zero) ++text;
  }
  const std::size_t length = static_cast<std::size_t>(end - text);
  if (length > w) {
    std::memset(out, '*', w);
  } else {
    right_justify(text, length, width, out);
  }
}

void format_record(double latitude, double longitude, float value, char* out) {
  fixed_field(latitude, 11, 8, out);
  std::memcpy(out + 11, "   ", 3);
  fixed_field(longitude, 12, 8, out + 14);
  std::memcpy(out + 26, "   ", 3);
  // Widening a single to double is exact, so the field is exact on the single value.
  fixed_field(static_cast<double>(value), 6, 3, out + 29);
}

}  // namespace gridspline::driver
