// grideval's run without arguments: load QUARVEL.dat, build the order 3 x 3 spline, answer every
// query of Input.dat with one record of Output.dat, kernel messages on the console.
#pragma once

#include <gridspline/grid/model.h>

namespace gridspline::legacy {

// The program's orders; its geometry is grid::geometry::legacy().
inline constexpr int KX = 3;
inline constexpr int KY = 3;

// The whole run, from the grid load to the last record. Failures are the record layer's stops;
// a fatal kernel condition is printed on unit 6 and ends the run (rec::RunAbort).
void run_grideval();

// The two halves of the run: load QUARVEL.dat with the legacy geometry and build its spline
// (kernel messages on unit 6); then open Input.dat and Output.dat and answer every query with
// `model`.
grid::model load_model();
void answer_queries(const grid::model& model);

}  // namespace gridspline::legacy
