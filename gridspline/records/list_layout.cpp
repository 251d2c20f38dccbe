// Free-form output: the fields of reals and integers, and the layout of one write statement into
// records of at most 80 characters.
//
// Every rounding here goes through std::to_chars with an explicit precision, which produces the
// digits of the exact binary value rounded to nearest with exact halfway cases to the even digit
// (a tie such as the single 1234567.5 at seven digits gives 1234568, and 1234568.5 gives
// 1234568 too). No printf-style conversion is involved, so the digits do not depend on the C
// library or the locale.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gridspline/records/records.h>

namespace gridspline::rec {
namespace {

// Longest record of a free-form write statement.
constexpr std::size_t kRecordWidth = 80;
constexpr std::size_t kIntegerWidth = 12;

// Geometry of one kind of real field: width, significant digits, exponent digits.
struct RealField {
  int width;
  int digits;
  int exponent_digits;
};

constexpr RealField kSingleField{15, 7, 2};
constexpr RealField kDoubleField{24, 15, 3};

// Room for any to_chars result below: at most 16 significant digits in scientific form, or at
// most 15 integer digits plus 15 fraction digits in fixed form.
using CharBuffer = std::array<char, 64>;

// The digits of |x| rounded to `significant` digits, and the decimal exponent of that rounded
// value (so the rounded value is digits[0].digits[1..] times ten to the exponent).
struct Rounded {
  std::array<char, 20> digits{};
  std::size_t count = 0;
  int exponent = 0;
};

template <class T>
Rounded round_significant(T magnitude, int significant) {
  CharBuffer buf;
  const char* const end = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude,
                                        std::chars_format::scientific, significant - 1)
                              .ptr;
  // The text is "D.DDDDe+XX" (no point when only one digit is asked for).
  Rounded out;
  const char* p = buf.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  const bool negative = p + 1 < end && p[1] == '-';
  int exponent = 0;
  for (p += 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  out.exponent = negative ? -exponent : exponent;
  return out;
}

// A field of `width` blanks with `body` placed so that it ends `trailing` characters before the
// field's end (bodies never overflow their place).
std::string place(std::string_view body, std::size_t width, std::size_t trailing) {
  std::string field(width, ' ');
  field.replace(width - trailing - body.size(), body.size(), body);
  return field;
}

// Left-justifies `body`, padding with blanks to `width`.
std::string left_justify(std::string_view body, std::size_t width) {
  std::string field(width, ' ');
  field.replace(0, body.size(), body);
  return field;
}

// "D.DDDDDDDE+XX": the digits with the point after the first, and the exponent with its sign
// in exactly `exponent_digits` digits.
std::string exponent_field(bool negative, const Rounded& r, const RealField& f) {
  CharBuffer body;
  std::size_t n = 0;
  if (negative) body[n++] = '-';
  body[n++] = r.digits[0];
  body[n++] = '.';
  for (std::size_t i = 1; i < r.count; ++i) body[n++] = r.digits[i];
  body[n++] = 'E';
  body[n++] = r.exponent < 0 ? '-' : '+';
  int magnitude = r.exponent < 0 ? -r.exponent : r.exponent;
  n += static_cast<std::size_t>(f.exponent_digits);
  for (int i = 1; i <= f.exponent_digits; ++i) {
    body[n - static_cast<std::size_t>(i)] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  return place(std::string_view(body.data(), n), static_cast<std::size_t>(f.width), 0);
}

template <class T>
std::string format_real(T x, const RealField& f) {
  const auto width = static_cast<std::size_t>(f.width);
  if (std::isnan(x)) return left_justify(" NaN", width);
  if (std::isinf(x)) return left_justify(x < 0 ? " -Infinity" : " Infinity", width);

  // Zero of either sign: the exponent form with every digit zero, never a sign.
  if (x == 0) {
    Rounded zero;
    zero.count = static_cast<std::size_t>(f.digits) + 1;
    std::fill_n(zero.digits.begin(), zero.count, '0');
    return exponent_field(false, zero, f);
  }

  const bool negative = std::signbit(x);
  const T magnitude = std::fabs(x);

  // The choice between fixed and exponent form is made on the value rounded to d digits: n is
  // the count of its digits before the point (0 for [0.1, 1), negative below 0.1).
  const int n = round_significant(magnitude, f.digits).exponent + 1;

  if (n >= 0 && n <= f.digits) {
    // Fixed form with d - n digits after the point: d significant digits in all, and the point
    // always written. Rounding at that place cannot carry into another integer digit, since the
    // d-digit rounding stayed below 10^n.
    const int decimals = f.digits - n;
    CharBuffer body;
    char* p = body.data();
    if (negative) *p++ = '-';
    p = std::to_chars(p, body.data() + body.size() - 1, magnitude, std::chars_format::fixed,
                      decimals)
            .ptr;
    if (decimals == 0) *p++ = '.';
    return place(std::string_view(body.data(), static_cast<std::size_t>(p - body.data())), width,
                 static_cast<std::size_t>(f.exponent_digits) + 2);
  }

  // Exponent form with d + 1 digits. The exponent is that of the (d + 1)-digit rounding itself:
  // when the d-digit rounding carried into the next power of ten but the finer one did not (the
  // single nearest 0.0099999997, the double 999999999999999.9), the exponent of the d-digit
  // rounding would make the text read ten times too large.
  return exponent_field(negative, round_significant(magnitude, f.digits + 1), f);
}

std::string format_integer(std::int32_t value) {
  CharBuffer buf;
  const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
  return place(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())),
               kIntegerWidth, 0);
}

// The state of one write statement: the records ended so far and the one being built.
class Layout {
 public:
  void number(const std::string& field) {
    if (field.size() > space_left()) end_record();
    current_.append(field);
    previous_ = Previous::Number;
  }

  void text(std::string_view text) {
    const std::size_t space_before = space_left();
    // A text after a number is set off by one blank, if there is room for it.
    if (previous_ == Previous::Number && space_before > 0) current_.push_back(' ');
    // A text that would not fit in the room it had starts a record of its own, unless the
    // record holds nothing yet (then it is spread over records below).
    if (text.size() > space_before && !current_.empty()) end_record();
    // A text that begins a record is preceded by one blank.
    if (current_.empty()) current_.push_back(' ');
    for (;;) {
      const std::size_t take = std::min(text.size(), space_left());
      current_.append(text.substr(0, take));
      text.remove_prefix(take);
      if (text.empty()) break;
      end_record();
      current_.push_back(' ');
    }
    previous_ = Previous::Text;
  }

  std::vector<std::string> finish() {
    if (current_.empty()) current_.push_back(' ');
    end_record();
    return std::move(records_);
  }

 private:
  enum class Previous { None, Text, Number };

  std::size_t space_left() const { return kRecordWidth - current_.size(); }

  void end_record() {
    records_.push_back(std::move(current_));
    current_.clear();
    previous_ = Previous::None;
  }

  std::vector<std::string> records_;
  std::string current_;
  Previous previous_ = Previous::None;
};

}  // namespace

std::string format_single(float x) { return format_real(x, kSingleField); }

std::string format_double(double x) { return format_real(x, kDoubleField); }

std::vector<std::string> layout_list(std::span<const WriteItem> items) {
  Layout layout;
  for (const WriteItem& item : items) {
    switch (item.kind) {
      case WriteItem::Kind::Text:
        layout.text(item.text);
        break;
      case WriteItem::Kind::Integer:
        layout.number(format_integer(item.integer));
        break;
      case WriteItem::Kind::Single:
        layout.number(format_single(item.single));
        break;
      case WriteItem::Kind::Double:
        layout.number(format_double(item.real));
        break;
    }
  }
  return layout.finish();
}

}  // namespace gridspline::rec
