// The full-precision result record: "lat lon value" and a line feed, each number the shortest
// decimal that reads back to the same double (std::to_chars), `nan` for a point outside the
// window. Nothing is lost to field widths, and any reader of decimal doubles takes it back.
#pragma once

#include <cstddef>
#include <span>

namespace gridspline::driver {

// Three numbers of at most 24 characters, two blanks and the line feed.
inline constexpr std::size_t kFullRecordCapacity = 80;

// Writes the record with its line feed to `out` (kFullRecordCapacity bytes) and returns its
// length. Every NaN is written `nan`, whatever its sign; infinities `inf` and `-inf`.
std::size_t format_full_record(double latitude, double longitude, double value, char* out);

// The most numbers a record of an N-D grid holds: four coordinates, the value and four
// derivatives.
inline constexpr std::size_t kMaxFullFields = 9;
inline constexpr std::size_t kFullFieldsCapacity = kMaxFullFields * 25 + 1;

// The same record of any numbers (at most kMaxFullFields: more are left out), blank-separated
// as above, into `out` (kFullFieldsCapacity bytes); returns its length with the line feed.
std::size_t format_full_fields(std::span<const double> fields, char* out);

}  // namespace gridspline::driver
