// The evaluation program: load QUARVEL.dat, build the order 3 x 3 spline, answer every query of
// Input.dat with one record of Output.dat.
#pragma once

#include <cstddef>
#include <string>

#include "grid/model.h"

namespace driver {

// The program's orders; its geometry is grid::geometry::legacy().
inline constexpr int KX = 3;
inline constexpr int KY = 3;

// The whole run, from the grid load to the last record. Failures are the record layer's stops;
// a fatal kernel condition is printed on unit 6 and ends the run (rec::RunAbort).
void run();

// The two halves of the run: load QUARVEL.dat with the legacy geometry and build its spline
// (kernel messages on unit 6); then open Input.dat and Output.dat and answer every query with
// `model`.
grid::model load_model();
void answer_queries(const grid::model& model);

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
  return static_cast<float>(model.value(latitude, longitude, hint));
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

}  // namespace driver
