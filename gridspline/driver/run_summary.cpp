// The closing line of a run with options.
#include <gridspline/driver/run_summary.h>

#include <charconv>
#include <vector>

namespace gridspline::driver {

namespace {

// Turns a query loop's tally into the closing line of a run. Both overloads of run_summary first
// write the window's bounds as text, then hand it to summary, which adds one part for each count
// above zero. A tally of zeros gives an empty string, whatever the window.
std::string shortest(float x) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// "N of M points": the noun follows M, the verb that comes after it follows N.
std::string of_points(std::size_t n, std::size_t queries) {
  return std::to_string(n) + " of " + std::to_string(queries) +
         (queries == 1 ? " point" : " points");
}

// Kept apart from the overload for singles: 0.1f widened to double would print as
// 0.10000000149011612.
std::string shortest(double x) {
  char buf[32];
  // to_chars writes no terminating null, so its end pointer bounds the string. The shortest form
  // of a double has at most 24 characters, which 32 hold.
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// The parts after "outside the grid (...)", joined.
std::string summary(const query_tally& t, const std::string& window) {
  // One point outside and two holes in 5 queries give "1 of 5 points was outside the grid (...); 2
  // of 5 points answered NaN for holes".
  std::vector<std::string> parts;
  if (t.outside > 0) {
    parts.push_back(of_points(t.outside, t.queries) + (t.outside == 1 ? " was" : " were") +
                    " outside the grid (" + window + ")");
  }
  if (t.holes > 0) parts.push_back(of_points(t.holes, t.queries) + " answered NaN for holes");
  if (t.overflowed > 0) {
    parts.push_back(std::to_string(t.overflowed) +
                    (t.overflowed == 1 ? " fixed-format field" : " fixed-format fields") +
                    " overflowed to asterisks (--format full writes every number whole)");
  }
  std::string line;
  for (const std::string& p : parts) {
    if (!line.empty()) line += "; ";
    line += p;
  }
  return line;
}

}  // namespace

std::string run_summary(const query_tally& t, const grid::geometry::bounds& w) {
  return summary(t, "latitude " + shortest(w.lat_lo) + " to " + shortest(w.lat_hi) +
                        ", longitude " + shortest(w.lon_lo) + " to " + shortest(w.lon_hi));
}

std::string run_summary(const query_tally& t, std::span<const axis_range> ranges) {
  std::string window;
  for (const axis_range& r : ranges) {
    // Tested on the text so far, so the first range gets no comma.
    if (!window.empty()) window += ", ";
    window += r.name + " " + shortest(r.lo) + " to " + shortest(r.hi);
  }
  return summary(t, window);
}

}  // namespace gridspline::driver
