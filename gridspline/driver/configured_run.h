// grideval run as its command line configures it: any grid geometry and orders, a text or
// netCDF grid, files or standard streams, fixed or full records. The run without arguments is
// legacy::run_grideval(), which this does not touch.
#pragma once

#include <gridspline/driver/options.h>
#include <gridspline/grid/geometry.h>
#include <gridspline/spline/block.h>

namespace gridspline::driver {

// Exit status when the grid file is refused (its size, its netCDF layout, a contradiction with
// an option): the sysexits "data format error".
inline constexpr int kGridRefusedStatus = 65;

// The geometry and the node values (values[j * nx + i], rows south to north) of a run, in the
// storage the build turns into the spline's coefficients.
struct grid_input {
  grid::geometry geom;
  spline::block values;
};

// The geometry the options give a text grid: each part given, or the legacy one.
grid::geometry geometry_from_options(const run_config& config);

// Reads config.grid: a netCDF grid when its content says so, else a text grid that must hold
// exactly nx * ny values. Refusals are grid::grid_file_error; file failures of a text grid are
// the record layer's stops.
grid_input load_grid(const run_config& config);

// The whole configured run. Refusals of the grid end it with kGridRefusedStatus and one line on
// standard error (rec::RunAbort); otherwise it fails as the legacy run does.
void run(const run_config& config);

}  // namespace gridspline::driver
