// The fixed-layout result record of Output.dat: its fields, its value for a query and its
// sentinel outside the window.
#pragma once

#include <cstddef>
#include <string>

#include <gridspline/grid/model.h>

namespace gridspline::driver {

// Length of an Output.dat record, without its CR LF.
inline constexpr std::size_t kRecordLength = 35;

// Output.dat's value for a query outside the evaluation window; it rounds to 100.000, which the
// field cannot hold, so such a record shows six asterisks.
inline constexpr float kSentinel = 99.9999f;

// The value field of the query (latitude, longitude) given the model's value there (from
// model.value or model.values): that value rounded to single where the model answers the point
// (grid::model::answers: the evaluation window, a NaN coordinate outside), kSentinel elsewhere.
// The model's value can be NaN where it answers too (an overflowing grid), so the window decides
// the sentinel, not the value.
inline float record_value(const grid::model& model, double latitude, double longitude,
                          double value) {
  return model.answers(latitude, longitude) ? static_cast<float>(value) : kSentinel;
}
// The same, the value taken from the model; the spline is not evaluated where the model does
// not answer.
inline float record_value(const grid::model& model, double latitude, double longitude,
                          spline::interval_hint& hint) {
  if (!model.answers(latitude, longitude)) return kSentinel;
  return static_cast<float>(model.answered_value(latitude, longitude, hint));
}
// The same for a caller that has asked model.answers(latitude, longitude) already.
inline float record_value(const grid::model& model, bool answered, double latitude,
                          double longitude, spline::interval_hint& hint) {
  return answered ? static_cast<float>(model.answered_value(latitude, longitude, hint))
                  : kSentinel;
}

// Formats the Output.dat record for one query: latitude (11 columns, 8 decimals), three blanks,
// longitude (12 columns, 8 decimals), three blanks, value (6 columns, 3 decimals).
// `out` receives exactly kRecordLength characters.
void format_record(double latitude, double longitude, float value, char* out);

// The most decimals fixed_field takes.
inline constexpr int kMaxDecimals = 100;

// One fixed-point field of width `width` with `decimals` decimals, exact on the binary value,
// halfway cases to even, no minus sign on a value that rounds to zero, asterisks when too long.
// NaN and infinities are spelled "NaN", "Inf", "-Inf" (asterisks when the word does not fit).
// Writes exactly `width` characters to `out`, never more. Requires 0 <= width and
// 0 <= decimals <= kMaxDecimals; otherwise throws std::invalid_argument and writes nothing.
void fixed_field(double value, int width, int decimals, char* out);

}  // namespace gridspline::driver
