// The line a run with options closes with when some queries were not answered whole, so that a
// run of exit status 0 whose records are mostly `nan` or asterisks does not pass for a clean one.
#pragma once

#include <span>
#include <string>

#include <gridspline/driver/query_loop.h>
#include <gridspline/grid/geometry.h>

namespace gridspline::driver {

// "N of M points were outside the grid (latitude A to B, longitude C to D)", "N of M answered
// NaN for holes" and "N fixed-format fields overflowed to asterisks (--format full writes every
// number whole)", those that apply, joined by "; ", without the program's name or a line end.
// Empty when every query was answered whole. The window's bounds are its singles, each written
// as the shortest decimal that reads back to it.
std::string run_summary(const query_tally& tally, const grid::geometry::bounds& window);

// The range of one axis of an N-D grid, as its line names it ("latitude", "depth").
struct axis_range {
  std::string name;
  double lo = 0.0;
  double hi = 0.0;
};
// The same line for a grid of any shape: "... outside the grid (latitude A to B, longitude C
// to D, depth E to F)", the ranges in the query's order, each bound the shortest decimal that
// reads back to its double.
std::string run_summary(const query_tally& tally, std::span<const axis_range> ranges);

}  // namespace gridspline::driver
