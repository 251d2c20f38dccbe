// Grids in netCDF files: a variable on 1-D coordinate variables, the CF/COARDS layout that GMT's
// grid tools and xarray write. read_netcdf_grid reads a regular 2-D latitude/longitude grid as
// below; read_netcdf_axes a variable of 1 to 4 dimensions on coordinates of any spacing (see
// its comment), with the same rules for everything else.
//
// What the 2-D reader takes:
// - the file by its content (classic CDF\1, 64-bit offset CDF\2, 64-bit data CDF\5, netCDF-4
//   \x89HDF), whatever its name;
// - the variable named by the caller, or else the file's only 2-D numeric variable whose two
//   dimensions both have coordinate variables (a 1-D variable named as its dimension);
// - which dimension is latitude and which longitude from the coordinate variables' `units`
//   (degrees_north / degrees_east and their CF spellings), then `standard_name`, then `axis`,
//   then the names (lat/latitude/y, lon/longitude/x); failing all, the COARDS order (the last
//   dimension, which varies fastest, is longitude). Either order of the two dimensions is read.
// - regular coordinates: each axis must be strictly monotonic and every coordinate within
//   `allowed_deviation` of the line through its first and last ones. A decreasing latitude is
//   flipped to run south to north; a decreasing longitude is refused.
// - values and coordinates unpacked as CF says: `_Unsigned = "true"` on a signed integer type
//   reads it unsigned, then `scale_factor` and `add_offset` apply; one of these (or a fill or
//   missing value) that is not a number is refused. A node equal to `_FillValue`, to a
//   `missing_value`, to the type's default fill value (when there is no `_FillValue`, for types
//   wider than a byte), NaN or infinite is refused with its position.
// - a netCDF-3 file only when it holds every value its header places (see
//   detail/netcdf_classic.h); an axis of at most max_nodes_per_axis nodes, checked before
//   anything is allocated.
//
// The library reads in a child process under limits of processor time and address space and
// sends the grid back through a pipe, so a damaged file that makes it crash, loop or allocate
// without bound is a refusal, not the end of the caller. The child has SIGCHLD at its default
// for the call (an ignored SIGCHLD is restored afterwards). A large grid's values may travel
// otherwise (netcdf_read_options says how); what is read and refused is the same.
//
// Every refusal is a grid_file_error whose message (one line) names the file and what is wrong
// with it, in words for the user. Memory running out (the libraries cannot be mapped, the
// values do not fit) is std::bad_alloc. Nothing is printed. No state outlives a call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/grid/grid_file.h>
#include <gridspline/grid/grid_file_error.h>
#include <gridspline/spline/block.h>

namespace gridspline::grid {

// Whether the regular file `path` begins with one of the netCDF signatures. False for a file that
// cannot be opened, is shorter than a signature, or is not a regular file (a pipe must not lose
// the bytes the test would take), so that the text loader reports those cases in its own words.
bool is_netcdf_file(const std::string& path);

// Whether this build reads netCDF grids, and the library's version text ("" if not).
bool netcdf_supported() noexcept;
std::string netcdf_library_version();

// Coordinates may deviate from a regular line by this fraction of the step, widened by the
// precision they are stored in.
inline constexpr double kSpacingTolerance = 1e-4;

struct netcdf_axis {
  std::string name;           // the coordinate variable
  std::vector<double> coord;  // increasing: latitude flipped when the file stores it decreasing
  // What storing the coordinates costs: 2 epsilon of their type x max |c|, and half the scale
  // of packed integers.
  double slack = 0.0;
  // The spacing of the line through the first and the last coordinate (0 for a single node).
  double step() const;
};

struct netcdf_grid {
  std::string variable;
  netcdf_axis lat;
  netcdf_axis lon;
  bool lat_flipped = false;  // the file stores latitude north to south
  // The longitude is a geographic one, which wraps: its coordinate is in degrees east, or it
  // is named as longitude (standard_name, or the name lon or longitude) with no units but
  // degrees. An x axis in metres, or one recognised only by its place or its axis attribute,
  // is projected and never wraps.
  bool lon_geographic = false;
  // GMT's node_offset = 1 (on the variable, or else on the file): each node is the centre of a
  // cell, so the grid covers half a step beyond its outer nodes.
  bool pixel_registered = false;
  // values[j * nx + i]: row j from south to north, column i from west to east, unpacked.
  std::vector<double> values;
  int nx() const { return static_cast<int>(lon.coord.size()); }
  int ny() const { return static_cast<int>(lat.coord.size()); }
};

// How far a coordinate of `axis` may lie from where a regular grid of spacing `step` puts it.
double allowed_deviation(const netcdf_axis& axis, double step);
// The first k whose coordinate lies farther than allowed_deviation from origin + k * step, or
// the axis size when every one is in place.
std::size_t first_misplaced(const netcdf_axis& axis, double origin, double step);

struct netcdf_read_options {
  // A node holding _FillValue, a missing_value, the default fill value or NaN is returned as
  // NaN (a hole, see holes.h) instead of refused; an infinity is refused all the same.
  bool keep_holes = false;
  // The threads the reading is shared out over (none: one). A netCDF-3 variable's values are
  // then read straight from the file, a run of rows to a thread; a large netCDF-4 variable is
  // read by bands of rows, each band by a process of its own and received by a thread of its
  // own; otherwise the threads take the values' pages from the system while the child reads.
  spline::thread_pool* pool = nullptr;
  // How the reading is shared out, which only the time and the memory of the reading
  // processes depend on, never a value or a refusal (the tests reach every way on small
  // files with them):
  // - about how many bytes of values a reading process reads and sends at a time, where the
  //   file's layout allows (whole slabs of its first dimension, whole chunks of a chunked
  //   variable);
  std::size_t slab_bytes = std::size_t{4} << 20;
  // - whether a netCDF-3 variable's values are read straight from the file by this process,
  //   the child sending only what they mean (packing, fill and missing values);
  bool direct = true;
  // - the values' bytes from which a variable the library reads is read by bands.
  std::uint64_t bands_from = std::uint64_t{64} << 20;
};

// Reads the grid of `path`. `variable` empty: the only candidate variable.
netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable);
netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable,
                             const netcdf_read_options& options);
// The same with the values read straight into `values` (netcdf_grid::values left empty), the
// storage a build can take over: no second copy of a large grid.
netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable,
                             const netcdf_read_options& options, spline::block& values);

// The variable of `path` (`variable`, or else the only candidate: the only numeric variable of
// the most dimensions, 1 to 4, each dimension with a coordinate variable, coordinate variables
// themselves left out) as a grid of any shape: its axes in the layout of grid_file.h, each
// strictly monotone with any spacing (a decreasing one turned around with the values), roles
// as above (latitude and longitude by units, standard_name, axis and names; in two dimensions
// the COARDS order for the rest; in one, three or four dimensions an axis not recognised is of
// another role). The coordinates are as stored: no unit conversion, a time axis its numbers.
// Fills out.kind, variable, axes, values and pixel_registered; out.regular is left alone.
void read_netcdf_axes(const std::string& path, std::string_view variable,
                      const netcdf_read_options& options, grid_file& out);

}  // namespace gridspline::grid
