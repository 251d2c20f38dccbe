// The configured run: the grid from a text or netCDF file, its geometry reconciled with the
// options, then one record per query in the chosen format.
#include <gridspline/driver/configured_run.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/driver/query_loop.h>
#include <gridspline/driver/run_summary.h>
#include <gridspline/grid/geotiff_grid.h>
#include <gridspline/grid/message_records.h>
#include <gridspline/grid/model.h>
#include <gridspline/grid/netcdf_grid.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/thread_pool.h>

namespace gridspline::driver {

namespace {

constexpr int kGridUnit = 1;
constexpr int kInputUnit = 1;
constexpr int kOutputUnit = 2;

std::string number(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw grid::grid_file_error(path + ": " + why);
}

// The values a file of `size` bytes can hold at most: each value is a record of its own, which
// takes a byte and a line feed (the last record may lack the line feed).
std::size_t most_values(long long size) { return static_cast<std::size_t>(size / 2 + 1); }

// Counts what the grid file holds, through a small window, when it cannot hold the geometry's
// count anyway: the refusal then needs no storage of the geometry's size, which may be more
// than the machine has.
std::size_t count_values(int unit) {
  constexpr std::size_t kWindow = 4096;
  double window[kWindow];
  std::size_t got = 0;
  for (;;) {
    const std::size_t n = rec::read_list_each(unit, window, kWindow, rec::OnEof::Return);
    got += n;
    if (n < kWindow) return got;
  }
}

// The text grid, one free-form read per value as the legacy loader does; here the file must
// hold exactly the geometry's count, so a grid of another size is never read as this one.
// Nothing of `values` is used unless all of it has been read.
spline::block load_text_values(const run_config& c, const grid::geometry& g) {
  const std::size_t need = static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny);
  rec::open(kGridUnit, c.grid, "OLD");
  rec::default_units().set_record_rules(kGridUnit, {.comments = true, .whole_records = true});
  std::size_t got = 0;
  spline::block values;
  struct stat info {};
  if (::stat(c.grid.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      most_values(static_cast<long long>(info.st_size)) < need) {
    got = count_values(kGridUnit);
  } else {
    values = spline::block(need);
    got = rec::read_list_each(kGridUnit, values.data(), need, rec::OnEof::Return);
    if (got == need) {
      double extra = 0.0;
      while (rec::read_list(kGridUnit, {extra}, rec::OnEof::Return) == rec::ReadResult::Done) {
        ++got;
      }
    }
  }
  // An "x y z" file, or a grid written one row per line, is no grid of one value per record,
  // however its count comes out.
  const long long crowded = rec::default_units().crowded_record(kGridUnit);
  rec::close(kGridUnit);
  if (crowded != 0) {
    refuse(c.grid, "record " + std::to_string(crowded) +
                       " holds more than one value, but a text grid holds one value per record");
  }
  if (got != need) {
    refuse(c.grid, "holds " + std::to_string(got) + (got == 1 ? " value" : " values") + ", but " +
                       std::to_string(g.nx) + " x " + std::to_string(g.ny) + " nodes need " +
                       std::to_string(need));
  }
  return values;
}

// The nodes of one axis must be increasing doubles: a spacing too fine for the coordinates
// (5e-324 from 37) gives equal nodes, which the kernel cannot interpolate.
void check_axis_nodes(const grid::geometry& g, bool latitude) {
  const int n = latitude ? g.ny : g.nx;
  double previous = latitude ? g.node_lat(0) : g.node_lon(0);
  for (int i = 1; i < n; ++i) {
    const double node = latitude ? g.node_lat(i) : g.node_lon(i);
    if (!(node > previous)) {
      throw grid::grid_file_error(
          "spacing " + number(latitude ? g.dlat() : g.dlon()) + " is too fine for coordinates near " + number(node) +
          ": " + (latitude ? "latitude" : "longitude") + " nodes " + std::to_string(i - 1) +
          " and " + std::to_string(i) + " are both " + number(node));
    }
    previous = node;
  }
}

// The geometry must be one the spline kernel builds on, checked before any grid-sized storage
// is taken and before the build, so that a bad combination of options is one line and status
// 65, never an abort in the build or the kernel's fatal error: finite far nodes, counts within
// the per-axis limit, increasing nodes, and finite knots (knots are midpoints of nodes, and the
// last ones lie just beyond the last node: either may overflow where no node does).
void check_geometry(const grid::geometry& g, int kx, int ky) {
  const auto far_lon = g.lon0 + (static_cast<double>(g.nx) - 1.0) * g.dlon();
  const auto far_lat = g.lat0 + (static_cast<double>(g.ny) - 1.0) * g.dlat();
  if (!std::isfinite(far_lon) || !std::isfinite(far_lat)) {
    const std::string spacing =
        g.dlat() == g.dlon() ? number(g.dlat()) : number(g.dlat()) + " x " + number(g.dlon());
    throw grid::grid_file_error("the far nodes of " + std::to_string(g.nx) + " x " +
                                std::to_string(g.ny) + " nodes from " + number(g.lat0) + " N, " +
                                number(g.lon0) + " E spaced by " + spacing +
                                " lie beyond the largest double");
  }
  try {
    g.validate();
  } catch (const std::invalid_argument& e) {
    throw grid::grid_file_error(e.what());
  }
  check_axis_nodes(g, false);
  check_axis_nodes(g, true);
  const spline::message_sink quiet = [](const spline::message&) {};
  for (const bool latitude : {false, true}) {
    const std::vector<double> nodes = latitude ? g.lat_nodes() : g.lon_nodes();
    const int k = latitude ? ky : kx;
    std::vector<double> knots(nodes.size() + static_cast<std::size_t>(k));
    const bool made = spline::not_a_knot(static_cast<int>(nodes.size()), nodes.data(), k,
                                         knots.data(), quiet) != spline::build_status::error;
    const auto finite = [](double t) { return std::isfinite(t); };
    if (!made || !std::all_of(knots.begin(), knots.end(), finite)) {
      throw grid::grid_file_error(std::string("the spline's ") +
                                  (latitude ? "latitude" : "longitude") + " knots overflow: nodes" +
                                  " up to " + number(nodes.back()) +
                                  " come too close to the largest double");
    }
  }
}

// Where an option and the file disagree, the message says which.
void check_axis(const run_config& c, const grid::netcdf_grid& nc, bool latitude, double origin,
                double step) {
  const grid::netcdf_axis& axis = latitude ? nc.lat : nc.lon;
  const char* what = latitude ? "latitude" : "longitude";
  const std::size_t k = grid::first_misplaced(axis, origin, step);
  if (k == axis.coord.size()) return;
  const std::string at = axis.name + "[" + std::to_string(k) + "] = " + number(axis.coord[k]);
  if (k == 0 && c.origin) {
    refuse(c.grid, std::string("--origin ") + (latitude ? "LAT0 " : "LON0 ") + number(origin) +
                       " contradicts the file: its first " + what + " is " + at);
  }
  // The option that set this axis's spacing: DLON for the longitude when it was given.
  if (c.step) {
    const char* option = c.lon_step ? (latitude ? "--step DLAT " : "--step DLON ") : "--step ";
    refuse(c.grid, option + number(step) + " contradicts the file: its " + what +
                       " spacing is " + number(axis.step()) + " (" + at + ")");
  }
  refuse(c.grid, std::string(what) + " " + at + " is not where the grid of --origin and the " +
                     "file's spacing puts it (" + number(origin + static_cast<double>(k) * step) +
                     ")");
}

// Under --holes mask, the NaN nodes the reader kept: remembered, then filled for the build.
void fill_and_mask(const run_config& c, grid_input& in) {
  if (c.holes != grid::hole_policy::mask) return;
  const std::span<double> v(in.values.data(), in.values.size());
  in.holes = grid::hole_mask::of(in.geom.nx, in.geom.ny, v);
  try {
    grid::fill_holes(in.geom.nx, in.geom.ny, v);
  } catch (const std::invalid_argument& e) {
    refuse(c.grid, e.what());
  }
}

// A grid file's axes reconciled with the options: the geometry, then the values checked.
grid_input from_file_axes(const run_config& c, const grid::netcdf_grid& nc,
                          spline::block values) {
  const std::string shape = std::to_string(nc.nx()) + " x " + std::to_string(nc.ny());
  if (c.nodes && (c.nodes->nx != nc.nx() || c.nodes->ny != nc.ny())) {
    refuse(c.grid, "--nodes " + std::to_string(c.nodes->nx) + " " + std::to_string(c.nodes->ny) +
                       " contradicts the file: '" + nc.variable + "' has " + shape + " nodes");
  }
  if (nc.nx() < c.kx || nc.ny() < c.ky) {
    refuse(c.grid, "'" + nc.variable + "' has " + shape + " nodes, too few for orders " +
                       std::to_string(c.kx) + " x " + std::to_string(c.ky));
  }
  grid::geometry g;
  g.nx = nc.nx();
  g.ny = nc.ny();
  g.lat0 = c.origin ? c.origin->lat0 : nc.lat.coord.front();
  g.lon0 = c.origin ? c.origin->lon0 : nc.lon.coord.front();
  // The spacings the options give, else the file's. A latitude that the longitude's spacing
  // fits takes that spacing too, as grids of one spacing always have (so their models keep
  // their bits); one spaced otherwise has its own.
  const double lon_step = c.lon_step ? *c.lon_step : c.step ? *c.step : nc.lon.step();
  double lat_step = c.step ? *c.step : nc.lat.step();
  if (!c.step && grid::first_misplaced(nc.lat, g.lat0, lon_step) == nc.lat.coord.size()) {
    lat_step = lon_step;
  }
  g.step = lat_step;
  if (lon_step != lat_step) g.lon_step = lon_step;
  check_axis(c, nc, false, g.lon0, g.dlon());
  check_axis(c, nc, true, g.lat0, g.dlat());
  try {
    check_geometry(g, c.kx, c.ky);
  } catch (const grid::grid_file_error& e) {
    refuse(c.grid, e.what());
  }
  grid_input in{g, std::move(values), nc.lon_geographic, {}, nc.pixel_registered};
  fill_and_mask(c, in);
  return in;
}

grid_input load_netcdf(const run_config& c) {
  // The values come straight into the storage the build takes over.
  spline::block values;
  grid::netcdf_grid nc = grid::read_netcdf_grid(
      c.grid, c.var, grid::netcdf_read_options{.keep_holes = c.holes == grid::hole_policy::mask},
      values);
  return from_file_axes(c, nc, std::move(values));
}

// A GeoTIFF band's axes as a netCDF grid's: the options meet both the same way.
grid_input load_geotiff(const run_config& c) {
  spline::block values;
  const grid::geotiff_grid tif = grid::read_geotiff_grid(
      c.grid,
      grid::geotiff_read_options{.band = c.band.value_or(1),
                                 .keep_holes = c.holes == grid::hole_policy::mask},
      values);
  grid::netcdf_grid nc;
  nc.variable = "band " + std::to_string(tif.band);
  for (const bool latitude : {true, false}) {
    const grid::geotiff_axis& from = latitude ? tif.y : tif.x;
    grid::netcdf_axis& to = latitude ? nc.lat : nc.lon;
    to.name = from.name;
    to.coord = from.coord;
    // Coordinates formed from the geotransform in double: a few units in the last place.
    double largest = 0.0;
    for (const double x : from.coord) largest = std::max(largest, std::fabs(x));
    to.slack = 4.0 * DBL_EPSILON * largest;
  }
  nc.lat_flipped = tif.rows_flipped;
  nc.lon_geographic = tif.geographic;
  nc.pixel_registered = tif.pixel_registered;
  return from_file_axes(c, nc, std::move(values));
}

// What standard error takes of `line`; a message that cannot be written is lost, as the stops'
// are, and leaves the status as it is.
void write_stderr(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Kernel messages normally go to the console; when the records go to standard output, they go
// to standard error so that the records stay a clean stream.
void print_on_stderr(const spline::message& m) {
  for (const std::string& record : m.records) write_stderr(record + "\r\n");
}

void answer_queries(const grid::model& model, bool lon_wraps, const run_config& c) {
  const bool to_stdout = c.output == "-";
  const int out = to_stdout ? rec::kConsoleUnit : kOutputUnit;
  if (c.input == "-") {
    rec::open_standard_input(kInputUnit);
  } else {
    rec::open(kInputUnit, c.input, "OLD");
  }
  rec::default_units().set_record_rules(kInputUnit, {.comments = true});
  if (to_stdout) {
    rec::default_units().claim_standard_output();
  } else {
    rec::open(kOutputUnit, c.output, rec::OpenStatus::Unknown);
  }
  if (c.flush == flush_mode::block) rec::default_units().set_block_writes(out, true);
  const rec::LineEnd end =
      c.format == record_format::full ? rec::LineEnd::Lf : rec::LineEnd::CrLf;
  query_tally tally;
  driver::answer_queries(model, query_streams{rec::default_units(), kInputUnit, out, c.format,
                                              end, c.lon_lat, lon_wraps, &tally});
  rec::close(kInputUnit);
  if (!to_stdout) {
    rec::close(kOutputUnit);
  } else if (c.flush == flush_mode::block) {
    // Standard output stays connected (the runner's end closes it); what it kept back has been
    // written, and the run's later messages need no block.
    rec::default_units().set_block_writes(out, false);
  }
  // After the records are all in place: the line tells what they hold, once they do.
  if (const std::string line = run_summary(tally, model.window()); !line.empty()) {
    write_stderr("grideval: " + line + "\n");
  }
}

}  // namespace

grid::geometry geometry_from_options(const run_config& c) {
  grid::geometry g = grid::geometry::legacy();
  if (c.nodes) {
    g.nx = c.nodes->nx;
    g.ny = c.nodes->ny;
  }
  if (c.origin) {
    g.lat0 = c.origin->lat0;
    g.lon0 = c.origin->lon0;
  }
  if (c.step) g.step = *c.step;
  if (c.lon_step && *c.lon_step != g.step) g.lon_step = *c.lon_step;
  return g;
}

std::optional<grid_input> load_described_grid(const run_config& c) {
  if (grid::is_netcdf_file(c.grid)) {
    if (c.band) refuse(c.grid, "is a netCDF grid, but --band names a GeoTIFF band");
    return load_netcdf(c);
  }
  if (grid::is_geotiff_file(c.grid)) {
    if (!c.var.empty()) {
      refuse(c.grid, "is a GeoTIFF grid, but --var " + c.var + " names a netCDF variable");
    }
    return load_geotiff(c);
  }
  return std::nullopt;
}

grid_input load_grid(const run_config& c) {
  if (grid::is_netcdf_file(c.grid) || grid::is_geotiff_file(c.grid)) {
    // The library opens the file itself: it is an input of the run all the same, which no
    // output may overwrite.
    rec::default_units().note_input(kGridUnit, c.grid);
    return *load_described_grid(c);
  }
  if (c.band) refuse(c.grid, "is a text grid, but --band names a GeoTIFF band");
  if (!c.var.empty()) {
    refuse(c.grid, "is a text grid, but --var " + c.var + " names a netCDF variable");
  }
  // Options alone make this geometry: a combination the kernel cannot take is theirs to
  // answer for, before the file is read.
  const grid::geometry g = geometry_from_options(c);
  check_geometry(g, c.kx, c.ky);
  return {g, load_text_values(c, g), true, {}, false};
}

void run(const run_config& c) {
  // Every file this run reads is an input only: the grid and the queries are never written,
  // not even under the name they were read by.
  rec::default_units().protect_inputs();
  // Standard output as the data file, when it was closed at the start: the records would go
  // to the /dev/null that stands in for it, and the run would pass for a success.
  if (c.output == "-" && c.standard_output_closed) {
    rec::raise_stop(rec::kOpenFailureStop, rec::kConsoleUnit);
  }
  grid_input in;
  try {
    in = load_grid(c);
  } catch (const grid::grid_file_error& e) {
    throw rec::RunAbort(kGridRefusedStatus, "grideval: " + rec::escaped(e.what()));
  }
  const spline::message_sink sink =
      c.output == "-" ? spline::message_sink(print_on_stderr)
                      : grid::unit_sink(rec::default_units(), rec::kConsoleUnit);
  grid::model model;
  // The values are not needed after the build: their storage becomes the coefficients'. The
  // pool lives for the build alone: the queries are answered one at a time, in order.
  {
    spline::thread_pool pool(c.threads);
    grid::end_run_on_kernel_error(
        grid::model::build(in.geom, std::move(in.values), c.kx, c.ky, sink, model, &pool));
  }
  if (!in.holes.empty()) model = model.with_holes(std::move(in.holes));
  if (in.pixel_registered) model = model.pixel_registered();
  answer_queries(model, in.lon_wraps, c);
}

}  // namespace gridspline::driver
