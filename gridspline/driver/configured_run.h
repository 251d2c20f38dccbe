// grideval run as its command line configures it: any grid geometry and orders, a text,
// netCDF (of 1 to 4 dimensions) or GeoTIFF grid, files or standard streams, fixed or full
// records. The run without arguments is legacy::run_grideval(), which this does not touch.
#pragma once

#include <gridspline/driver/options.h>
#include <gridspline/grid/grid_file.h>

namespace gridspline::driver {

// Exit status when the grid file is refused (its size, its netCDF layout, a contradiction with
// an option): the sysexits "data format error".
inline constexpr int kGridRefusedStatus = 65;

// What the options say about the grid, for the grid layer's reader (grid/grid_file.h).
grid::grid_request grid_request_of(const run_config& config);

// Reads config.grid, a netCDF grid when its content says so, else a text grid that must hold
// exactly nx * ny values, checked against the options. Refusals are grid::grid_file_error;
// file failures of a text grid are the record layer's stops.
grid::grid_file load_grid(const run_config& config);

// The whole configured run. Refusals of the grid end it with kGridRefusedStatus and one line on
// standard error (rec::RunAbort); otherwise it fails as the legacy run does.
void run(const run_config& config);

}  // namespace gridspline::driver
