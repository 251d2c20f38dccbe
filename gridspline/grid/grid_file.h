// A grid read from a file, whatever its kind: its axes, its node values and how a run's options
// agree with it.
//
// Kinds, told apart by content (never by the file's name):
// - netCDF (classic, 64-bit offset, 64-bit data, netCDF-4): a variable of 1 to 4 dimensions on
//   1-D coordinate variables (netcdf_grid.h says what is read and refused);
// - text: one value per record, rows south to north, each west to east; a 2-D grid whose
//   counts, origin and spacings come from the options (the legacy geometry for those left out);
// - GeoTIFF: one band of a north-up raster, a 2-D grid of longitude and latitude (or, projected,
//   easting and northing) with the band's nodata as holes (geotiff_grid.h says what is read).
//
// The axes are given in the values' layout order, axis 0 varying fastest: node (i0, i1, ...)
// holds values[i0 + n0 * (i1 + n1 * (...))]. For a netCDF variable that is its dimensions from
// the last to the first (the file's own layout), except that a 2-D latitude/longitude grid is
// always laid out with longitude fastest (axis 0 longitude, axis 1 latitude), as the 2-D model
// takes it. Every axis's coordinates increase; an axis stored decreasing is turned around with
// the values, and says so (`flipped`).
//
// What the options say is checked here against the file, once: node counts, origin and
// spacings against a regular 2-D grid, the orders against the node counts. A regular 2-D
// latitude/longitude grid comes with the geometry the 2-D model is built on; any other grid
// (1-D, 3-D, 4-D, or 2-D with irregular coordinates) is built by the N-D spline on its axes.
//
// Refusals are grid_file_error, one line naming the file. A text grid's file failures (missing,
// unreadable, malformed numbers) are the record layer's stops. Memory running out is
// std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/grid_file_error.h>
#include <gridspline/spline/block.h>

namespace gridspline::spline {
class thread_pool;
}  // namespace gridspline::spline

namespace gridspline::grid {

enum class grid_kind { text, netcdf, geotiff };

// What an axis is to the model: latitude and longitude are the query's first two coordinates;
// any other (depth, level, time) follows in the order the variable lists its dimensions.
enum class axis_role { latitude, longitude, other };

struct grid_axis {
  std::string name;           // the coordinate variable ("latitude"/"longitude" for text)
  std::vector<double> coord;  // strictly increasing
  bool flipped = false;       // the file stores it decreasing
  axis_role role = axis_role::other;
  // A longitude that is an angle on the globe (degrees east, or named as longitude without
  // units of length), into whose range queries wrap; a projected x axis is not.
  bool geographic = false;
  // What storing the coordinates costs: 2 epsilon of their type x max |c|, and half the scale
  // of packed integers.
  double slack = 0.0;
  // The file's dimension this axis is (0 for the first the variable lists).
  int dimension = 0;
  int size() const { return static_cast<int>(coord.size()); }
  // The spacing of the line through the first and the last coordinate (0 for a single node).
  double step() const;
};

struct grid_file {
  grid_kind kind = grid_kind::text;
  std::string variable;  // the netCDF variable; empty for a text grid
  std::vector<grid_axis> axes;
  spline::block values;  // the layout above, straight into the build's storage
  // GMT's node_offset = 1: each node is the centre of a cell, the grid covers half a step
  // beyond its outer nodes.
  bool pixel_registered = false;
  // A regular 2-D latitude/longitude grid: the geometry of its 2-D model, agreed with the
  // options. Absent for every other grid.
  std::optional<grid::geometry> regular;

  int dims() const { return static_cast<int>(axes.size()); }
  // The index of the axis of this role, -1 when there is none.
  int axis_of(axis_role role) const;
  // The axes in the order options and messages give them: longitude, latitude, then the
  // others in the variable's dimension order.
  std::vector<int> option_order() const;
  // The axes in the order a query gives its coordinates: latitude, longitude, then the others
  // in the variable's dimension order (longitude first with `lon_lat`).
  std::vector<int> query_order(bool lon_lat) const;
  // The node counts in option order, "4 x 3", as messages give a shape.
  std::string shape() const;
};

// What the run's options say about the grid. Each part left out takes the file's (or, for a
// text grid, the legacy geometry's).
struct grid_request {
  std::string path;
  std::string variable;  // netCDF: the variable; empty: the only candidate
  std::optional<int> band;  // GeoTIFF: the band, counted from 1 (default 1)
  std::optional<int> nx, ny;  // --nodes NX NY
  std::optional<double> lat0, lon0;  // --origin LAT0 LON0
  std::optional<double> step;      // --step DLAT [DLON]: the latitude's, and both when alone
  std::optional<double> lon_step;  // DLON, when given
  // The orders: one for every axis, or one per axis, longitude first, then latitude, then the
  // others in the variable's dimension order. Empty: 3 on every axis.
  std::vector<int> orders;
  bool keep_holes = false;  // nodes without a value come as NaN (holes.h) instead of refused
  // Threads that prepare a large grid's storage while a netCDF file is read (none: one).
  spline::thread_pool* pool = nullptr;
};

// The kind of the file at `path` by its content: netCDF when it begins with a netCDF signature
// (is_netcdf_file), GeoTIFF with a TIFF one (is_geotiff_file), text otherwise.
grid_kind detect_grid_kind(const std::string& path);

// Reads and checks the grid the request names.
grid_file read_grid_file(const grid_request& request);

// The orders of `g`'s axes in layout order from the request's (one for all, or longitude,
// latitude, then the others). Throws grid_file_error when their number fits neither, or when
// an axis has fewer nodes than its order.
std::vector<int> axis_orders(const grid_file& g, const grid_request& request);

}  // namespace gridspline::grid
