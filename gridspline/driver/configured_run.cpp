// The configured run: the grid from a text or netCDF file, its geometry reconciled with the
// options, then one record per query in the chosen format.
#include <gridspline/driver/configured_run.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/driver/full_record.h>
#include <gridspline/grid/model.h>
#include <gridspline/grid/netcdf_grid.h>
#include <gridspline/records/records.h>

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

// The text grid, one free-form read per value as the legacy loader does; here the file must
// hold exactly the geometry's count, so a grid of another size is never read as this one.
// Nothing of `values` is used unless all of it has been read.
spline::block load_text_values(const run_config& c, const grid::geometry& g) {
  const std::size_t need = static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny);
  spline::block values(need);
  double* const to = values.data();
  rec::open(kGridUnit, c.grid, "OLD");
  std::size_t got = rec::read_list_each(kGridUnit, to, need, rec::OnEof::Return);
  if (got == need) {
    double extra = 0.0;
    while (rec::read_list(kGridUnit, {extra}, rec::OnEof::Return) == rec::ReadResult::Done) {
      ++got;
    }
  }
  rec::close(kGridUnit);
  if (got != need) {
    refuse(c.grid, "holds " + std::to_string(got) + (got == 1 ? " value" : " values") + ", but " +
                       std::to_string(g.nx) + " x " + std::to_string(g.ny) + " nodes need " +
                       std::to_string(need));
  }
  return values;
}

// Where an option and the file disagree, or the two axes do, the message says which.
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
  if (c.step) {
    refuse(c.grid, "--step " + number(step) + " contradicts the file: its " + what +
                       " spacing is " + number(axis.step()) + " (" + at + ")");
  }
  if (latitude && !c.origin) {
    refuse(c.grid, "latitude spacing " + number(nc.lat.step()) +
                       " differs from longitude spacing " + number(nc.lon.step()) +
                       "; grideval needs one spacing for both axes");
  }
  refuse(c.grid, std::string(what) + " " + at + " is not where the grid of --origin and the " +
                     "file's spacing puts it (" + number(origin + static_cast<double>(k) * step) +
                     ")");
}

grid_input load_netcdf(const run_config& c) {
  grid::netcdf_grid nc = grid::read_netcdf_grid(c.grid, c.var);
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
  // One spacing serves both axes: the option's, else the longitude's, which the latitudes must
  // then follow as well.
  g.step = c.step ? *c.step : nc.lon.step();
  check_axis(c, nc, false, g.lon0, g.step);
  check_axis(c, nc, true, g.lat0, g.step);
  try {
    g.validate();
  } catch (const std::invalid_argument& e) {
    refuse(c.grid, e.what());
  }
  return {g, spline::block(nc.values)};
}

// The kernel's records on unit 6 of the run's table, as the default run prints them.
void print_on_console(const spline::message& m) {
  for (const std::string& record : m.records) rec::write_record(rec::kConsoleUnit, record);
}

// Kernel messages normally go to the console; when the records go to standard output, they go
// to standard error so that the records stay a clean stream.
void print_on_stderr(const spline::message& m) {
  for (const std::string& record : m.records) {
    std::string line = record + "\r\n";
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
}

void answer_queries(const grid::model& model, const run_config& c) {
  const bool to_stdout = c.output == "-";
  const int out = to_stdout ? rec::kConsoleUnit : kOutputUnit;
  if (c.input == "-") {
    rec::open_standard_input(kInputUnit);
  } else {
    rec::open(kInputUnit, c.input, "OLD");
  }
  if (!to_stdout) rec::open(kOutputUnit, c.output, rec::OpenStatus::Unknown);

  double latitude = 0.0;
  double longitude = 0.0;
  spline::interval_hint hint;
  char fixed[kRecordLength];
  char full[kFullRecordCapacity];
  for (;;) {
    if (rec::read_list(kInputUnit, {latitude, longitude}, rec::OnEof::Return) ==
        rec::ReadResult::EndOfFile) {
      break;
    }
    if (c.format == record_format::full) {
      // NaN outside the window: the record says nan there.
      const double value = model.value(latitude, longitude, hint);
      const std::size_t n = format_full_record(latitude, longitude, value, full);
      rec::write_record(out, std::string_view(full, n - 1), rec::LineEnd::Lf);
    } else {
      format_record(latitude, longitude, record_value(model, latitude, longitude, hint), fixed);
      rec::write_record(out, std::string_view(fixed, kRecordLength));
    }
  }
  rec::close(kInputUnit);
  if (!to_stdout) rec::close(kOutputUnit);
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
  return g;
}

grid_input load_grid(const run_config& c) {
  if (grid::is_netcdf_file(c.grid)) return load_netcdf(c);
  if (!c.var.empty()) {
    refuse(c.grid, "is a text grid, but --var " + c.var + " names a netCDF variable");
  }
  const grid::geometry g = geometry_from_options(c);
  return {g, load_text_values(c, g)};
}

void run(const run_config& c) {
  grid_input in;
  try {
    in = load_grid(c);
  } catch (const grid::grid_file_error& e) {
    throw rec::RunAbort(kGridRefusedStatus, std::string("grideval: ") + e.what());
  }
  const spline::message_sink sink =
      c.output == "-" ? spline::message_sink(print_on_stderr)
                      : spline::message_sink(print_on_console);
  grid::model model;
  // The values are not needed after the build: their storage becomes the coefficients'.
  if (grid::model::build(in.geom, std::move(in.values), c.kx, c.ky, sink, model) ==
      spline::build_status::error) {
    throw rec::RunAbort(rec::kKernelErrorStatus, "");
  }
  answer_queries(model, c);
}

}  // namespace gridspline::driver
