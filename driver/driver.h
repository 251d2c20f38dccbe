// The evaluation program: load QUARVEL.dat, build the order 3 x 3 spline, answer every query of
// Input.dat with one record of Output.dat.
#pragma once

#include <cstddef>
#include <string>

namespace driver {

// Run constants.
inline constexpr int NX = 520;
inline constexpr int NY = 440;
inline constexpr double LAT0 = 37.0;
inline constexpr double LON0 = 6.0;
inline constexpr double STEP = 13421773.0 / 536870912.0;  // the single nearest 0.025, widened
inline constexpr int KX = 3;
inline constexpr int KY = 3;

// The whole run, from the grid load to the last record. Failures are the record layer's stops.
void run();

// The two halves of the run: load QUARVEL.dat and build the spline; then open Input.dat and
// Output.dat and answer every query. answer_queries needs a model built by load_model.
void load_model();
void answer_queries();

// Length of an Output.dat record, without its CR LF.
inline constexpr std::size_t kRecordLength = 35;

// Formats the Output.dat record for one query: latitude (11 columns, 8 decimals), three blanks,
// longitude (12 columns, 8 decimals), three blanks, value (6 columns, 3 decimals).
// `out` receives exactly kRecordLength characters.
void format_record(double latitude, double longitude, float value, char* out);

// One fixed-point field of width `width` with `decimals` decimals, exact on the binary value,
// halfway cases to even, no minus sign on a value that rounds to zero, asterisks when too long.
// Writes exactly `width` characters to `out`.
void fixed_field(double value, int width, int decimals, char* out);

}  // namespace driver
