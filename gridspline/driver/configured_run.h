// grideval run as its command line configures it: any grid geometry and orders, a text,
// netCDF or GeoTIFF grid, files or standard streams, fixed or full records. The run without
// arguments is legacy::run_grideval(), which this does not touch.
#pragma once

#include <optional>

#include <gridspline/driver/options.h>
#include <gridspline/grid/geometry.h>
#include <gridspline/grid/holes.h>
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
  // Whether the longitude is geographic and queries wrap into the grid's turn: always for a
  // text grid, for a netCDF grid as its coordinate says (grid::netcdf_grid::lon_geographic),
  // for a GeoTIFF grid when its spatial reference is geographic.
  bool lon_wraps = true;
  // The nodes that had no value (--holes mask), filled in `values` for the build.
  grid::hole_mask holes;
  // A netCDF grid marked pixel-registered (node_offset = 1), or a pixel-is-area GeoTIFF: its
  // window reaches half a step beyond the outer nodes.
  bool pixel_registered = false;
};

// The geometry the options give a text grid: each part given, or the legacy one.
grid::geometry geometry_from_options(const run_config& config);

// Reads config.grid when its content makes it a netCDF or a GeoTIFF grid, which bring their
// own geometry (options given must agree with it); nothing for any other file. Refusals are
// grid::grid_file_error. The run's own reading (load_grid) and the Python package's share it.
std::optional<grid_input> load_described_grid(const run_config& config);

// Reads config.grid: a netCDF or GeoTIFF grid when its content says so, else a text grid that
// must hold exactly nx * ny values. Refusals are grid::grid_file_error; file failures of a text
// grid are the record layer's stops.
grid_input load_grid(const run_config& config);

// The whole configured run. Refusals of the grid end it with kGridRefusedStatus and one line on
// standard error (rec::RunAbort); otherwise it fails as the legacy run does.
void run(const run_config& config);

}  // namespace gridspline::driver
