// The command line of grideval: what a run reads, how it builds the model and what it writes.
//
// With no arguments at all the run is the historic one (QUARVEL.dat, 520 x 440 nodes from 37 N,
// 6 E, orders 3 x 3, Input.dat to Output.dat), byte for byte. Any argument makes it a
// configured run: the same defaults, but the grid file's size is checked against the geometry
// and the grid may be a netCDF file.
//
// Parsing touches no file and prints nothing; main prints what the result asks for. A usage
// error is one line on standard error and exit status 2, as for the screening tools.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/grid/holes.h>
#include <gridspline/spline/orders.h>

namespace gridspline::driver {

inline constexpr int kUsageStatus = 2;
// Help or version text that could not be written (a full disk, a closed pipe).
inline constexpr int kHelpWriteStatus = 74;
// The spline orders --kx and --ky accept: those every program offers.
using spline::kMaxOrder;
using spline::kMinOrder;

// `fixed`: the 35-column Output.dat record with CR LF. `full`: "lat lon value" with LF, each the
// shortest decimal that reads back to the same double, `nan` for a point outside the window.
enum class record_format { fixed, full };

// How records reach the output file: `block`, many whole records a write (written before any
// wait for input, at every end and at an interrupt); `record`, one write per record.
enum class flush_mode { block, record };

struct node_counts {
  int nx = 0;  // along longitude
  int ny = 0;  // along latitude
  bool operator==(const node_counts&) const = default;
};

struct grid_origin {
  double lat0 = 0.0;
  double lon0 = 0.0;
  bool operator==(const grid_origin&) const = default;
};

// A run as the command line asks for it. The geometry parts are optional because a netCDF grid
// brings its own: an option given must then agree with the file, one left out takes the file's.
struct run_config {
  bool legacy = true;  // no arguments: the historic run
  std::string grid = "QUARVEL.dat";
  std::optional<node_counts> nodes;
  std::optional<grid_origin> origin;
  std::optional<double> step;      // --step DLAT [DLON]: the latitude's, and both when alone
  std::optional<double> lon_step;  // DLON, when given
  // --order: one order for every axis, or one per axis, longitude first, then latitude, then
  // the others in the variable's dimension order. Empty: 3 on every axis. kx and ky are the
  // first two of them (both the one when one is given), for a 2-D grid.
  std::vector<int> orders;
  int kx = 3;
  int ky = 3;
  std::string input = "Input.dat";    // "-": standard input
  std::string output = "Output.dat";  // "-": standard output
  record_format format = record_format::fixed;
  flush_mode flush = flush_mode::block;
  std::string var;  // netCDF variable; empty: the file's only candidate (netcdf_grid.h)
  std::optional<int> band;  // --band N: the GeoTIFF band, counted from 1 (default 1)
  // --derivatives: a full record also gives the first partial derivatives, one per axis in the
  // query's coordinate order.
  bool derivatives = false;
  // --lonlat: each query is longitude then latitude, and a full record is written so too.
  bool lon_lat = false;
  // Undefined nodes: refused (status 65), or filled and masked (grid/holes.h).
  grid::hole_policy holes = grid::hole_policy::refuse;
  // Threads of the build: --threads N, else GRIDSPLINE_THREADS, else 0; 0 means every core.
  // The historic run builds on its own thread and takes neither.
  unsigned threads = 0;
  // Not from the command line: main sets it when descriptor 1 was closed at the start (the
  // runner then connects it to /dev/null), which "--output -" cannot write its records to.
  bool standard_output_closed = false;
};

struct parsed_command {
  enum class action { run, help, version, usage_error };
  action what = action::run;
  run_config config;
  std::string error;  // usage_error: why, without the program name or the usage
};

// `args` without the program name. `--help` or `--version` anywhere wins over everything else
// (a file literally named so is reached as ./--help). Every option takes its values from the
// arguments that follow it, may be given once, and is checked as far as it can be without the
// grid file: numbers whole and finite, steps positive, orders 2..10, node counts at least the
// orders. --step takes a second value (the longitude's) when the argument after its first does
// not begin with "--".
parsed_command parse_command_line(std::span<const std::string_view> args);
// The same with `threads_env` the value of GRIDSPLINE_THREADS (nullptr: not set), which an
// option run without --threads takes as N; a value --threads would refuse is a usage error.
parsed_command parse_command_line(std::span<const std::string_view> args,
                                  const char* threads_env);

// The most threads --threads and GRIDSPLINE_THREADS accept.
inline constexpr unsigned kMaxThreads = 1024;

// "usage: grideval [--grid FILE] ...", without a line end.
std::string_view usage_line();
// The help text (begins with the usage line) and the version text, each ending in a line end.
std::string help_text();
std::string version_text();

}  // namespace gridspline::driver
