// The full-precision result record.
#include <gridspline/driver/full_record.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace gridspline::driver {

namespace {

char* put(char* at, char* end, double x) {
  // to_chars would spell a NaN with its sign bit as "-nan"; outside the window is one word.
  if (std::isnan(x)) {
    std::memcpy(at, "nan", 3);
    return at + 3;
  }
  return std::to_chars(at, end, x).ptr;  // shortest round trip; 24 characters at most
}

}  // namespace

std::size_t format_full_record(double latitude, double longitude, double value, char* out) {
  char* const end = out + kFullRecordCapacity;
  char* at = put(out, end, latitude);
  *at++ = ' ';
  at = put(at, end, longitude);
  *at++ = ' ';
  at = put(at, end, value);
  *at++ = '\n';
  return static_cast<std::size_t>(at - out);
}

std::size_t format_full_fields(std::span<const double> fields, char* out) {
  char* const end = out + kFullFieldsCapacity;
  char* at = out;
  const std::size_t n = fields.size() < kMaxFullFields ? fields.size() : kMaxFullFields;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) *at++ = ' ';
    at = put(at, end, fields[i]);
  }
  *at++ = '\n';
  return static_cast<std::size_t>(at - out);
}

}  // namespace gridspline::driver
