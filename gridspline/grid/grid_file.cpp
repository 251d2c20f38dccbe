// Grid files of every kind behind one reader, and the options' agreement with them.
#include <gridspline/grid/grid_file.h>

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <gridspline/grid/geotiff_grid.h>
#include <gridspline/grid/netcdf_grid.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/detail/kernel.h>

namespace gridspline::grid {

namespace {

constexpr int kGridUnit = 1;

std::string number(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw grid_file_error(path + ": " + why);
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
spline::block load_text_values(const std::string& path, const geometry& g) {
  const std::size_t need = static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny);
  rec::open(kGridUnit, path, "OLD");
  rec::default_units().set_record_rules(kGridUnit, {.comments = true, .whole_records = true});
  std::size_t got = 0;
  spline::block values;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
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
    refuse(path, "record " + std::to_string(crowded) +
                     " holds more than one value, but a text grid holds one value per record");
  }
  if (got != need) {
    refuse(path, "holds " + std::to_string(got) + (got == 1 ? " value" : " values") + ", but " +
                     std::to_string(g.nx) + " x " + std::to_string(g.ny) + " nodes need " +
                     std::to_string(need));
  }
  return values;
}

// The nodes of one axis must be increasing doubles: a spacing too fine for the coordinates
// (5e-324 from 37) gives equal nodes, which the kernel cannot interpolate.
void check_axis_nodes(const geometry& g, bool latitude) {
  const int n = latitude ? g.ny : g.nx;
  double previous = latitude ? g.node_lat(0) : g.node_lon(0);
  for (int i = 1; i < n; ++i) {
    const double node = latitude ? g.node_lat(i) : g.node_lon(i);
    if (!(node > previous)) {
      throw grid_file_error("spacing " + number(latitude ? g.dlat() : g.dlon()) +
                            " is too fine for coordinates near " + number(node) + ": " +
                            (latitude ? "latitude" : "longitude") + " nodes " +
                            std::to_string(i - 1) + " and " + std::to_string(i) +
                            " are both " + number(node));
    }
    previous = node;
  }
}

// The geometry must be one the spline kernel builds on, checked before any grid-sized storage
// is taken and before the build, so that a bad combination of options is one line and status
// 65, never an abort in the build or the kernel's fatal error: finite far nodes, counts within
// the per-axis limit, increasing nodes, and finite knots (knots are midpoints of nodes, and the
// last ones lie just beyond the last node: either may overflow where no node does).
void check_geometry(const geometry& g, int kx, int ky) {
  const auto far_lon = g.lon0 + (static_cast<double>(g.nx) - 1.0) * g.dlon();
  const auto far_lat = g.lat0 + (static_cast<double>(g.ny) - 1.0) * g.dlat();
  if (!std::isfinite(far_lon) || !std::isfinite(far_lat)) {
    const std::string spacing =
        g.dlat() == g.dlon() ? number(g.dlat()) : number(g.dlat()) + " x " + number(g.dlon());
    throw grid_file_error("the far nodes of " + std::to_string(g.nx) + " x " +
                          std::to_string(g.ny) + " nodes from " + number(g.lat0) + " N, " +
                          number(g.lon0) + " E spaced by " + spacing +
                          " lie beyond the largest double");
  }
  try {
    g.validate();
  } catch (const std::invalid_argument& e) {
    throw grid_file_error(e.what());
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
      throw grid_file_error(std::string("the spline's ") +
                            (latitude ? "latitude" : "longitude") + " knots overflow: nodes" +
                            " up to " + number(nodes.back()) +
                            " come too close to the largest double");
    }
  }
}

netcdf_axis line_of(const grid_axis& a) { return {a.name, a.coord, a.slack}; }

// Where an option and the file disagree, the message says which.
void check_axis(const grid_request& r, const grid_axis& file_axis, bool latitude, double origin,
                double step) {
  const netcdf_axis axis = line_of(file_axis);
  const char* what = latitude ? "latitude" : "longitude";
  const std::size_t k = first_misplaced(axis, origin, step);
  if (k == axis.coord.size()) return;
  const std::string at = axis.name + "[" + std::to_string(k) + "] = " + number(axis.coord[k]);
  if (k == 0 && r.lat0) {
    refuse(r.path, std::string("--origin ") + (latitude ? "LAT0 " : "LON0 ") + number(origin) +
                       " contradicts the file: its first " + what + " is " + at);
  }
  // The option that set this axis's spacing: DLON for the longitude when it was given.
  if (r.step) {
    const char* option = r.lon_step ? (latitude ? "--step DLAT " : "--step DLON ") : "--step ";
    refuse(r.path, option + number(step) + " contradicts the file: its " + what +
                       " spacing is " + number(axis.step()) + " (" + at + ")");
  }
  refuse(r.path, std::string(what) + " " + at + " is not where the grid of --origin and the " +
                     "file's spacing puts it (" + number(origin + static_cast<double>(k) * step) +
                     ")");
}

// The geometry a request gives a text grid: each part given, or the legacy one.
geometry geometry_of(const grid_request& r) {
  geometry g = geometry::legacy();
  if (r.nx) g.nx = *r.nx;
  if (r.ny) g.ny = *r.ny;
  if (r.lat0) g.lat0 = *r.lat0;
  if (r.lon0) g.lon0 = *r.lon0;
  if (r.step) g.step = *r.step;
  if (r.lon_step && *r.lon_step != g.step) g.lon_step = *r.lon_step;
  return g;
}

std::string joined(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : " x ") + std::to_string(x);
  return s;
}

// The orders in option order (longitude, latitude, the others) for `dims` axes.
std::vector<int> option_orders(const grid_request& r, int dims, const std::string& path,
                               const std::string& subject) {
  if (r.orders.empty()) return std::vector<int>(static_cast<std::size_t>(dims), 3);
  if (r.orders.size() == 1) return std::vector<int>(static_cast<std::size_t>(dims), r.orders[0]);
  if (r.orders.size() != static_cast<std::size_t>(dims)) {
    refuse(path, "--order gives " + std::to_string(r.orders.size()) + " orders, but " + subject +
                     " has " + std::to_string(dims) + (dims == 1 ? " axis" : " axes") +
                     " (give one order, or one per axis)");
  }
  return r.orders;
}

// The text grid: its geometry from the options, checked before the file is read.
grid_file read_text(const grid_request& r) {
  if (r.band) refuse(r.path, "is a text grid, but --band names a GeoTIFF band");
  if (!r.variable.empty()) {
    refuse(r.path, "is a text grid, but --var " + r.variable + " names a netCDF variable");
  }
  const std::vector<int> k = option_orders(r, 2, r.path, "a text grid");
  const geometry g = geometry_of(r);
  // Options alone make this geometry: a combination the kernel cannot take is theirs to
  // answer for, before the file is read.
  check_geometry(g, k[0], k[1]);
  grid_file f;
  f.kind = grid_kind::text;
  f.axes.resize(2);
  f.axes[0].name = "longitude";
  f.axes[0].coord = g.lon_nodes();
  f.axes[0].role = axis_role::longitude;
  f.axes[0].geographic = true;
  f.axes[1].name = "latitude";
  f.axes[1].coord = g.lat_nodes();
  f.axes[1].role = axis_role::latitude;
  f.axes[1].dimension = 0;
  f.axes[0].dimension = 1;
  f.values = load_text_values(r.path, g);
  f.regular = g;
  return f;
}

grid_file agree_with_options(const grid_request& r, grid_file f);

grid_file read_netcdf(const grid_request& r) {
  if (r.band) refuse(r.path, "is a netCDF grid, but --band names a GeoTIFF band");
  grid_file f;
  read_netcdf_axes(r.path, r.variable, netcdf_read_options{.keep_holes = r.keep_holes, .pool = r.pool}, f);
  return agree_with_options(r, std::move(f));
}

// A GeoTIFF band is a 2-D grid of longitude (or easting) and latitude (or northing), longitude
// fastest, named "band N" in messages; the options meet it as they meet a netCDF grid.
grid_file read_geotiff(const grid_request& r) {
  if (!r.variable.empty()) {
    refuse(r.path, "is a GeoTIFF grid, but --var " + r.variable + " names a netCDF variable");
  }
  grid_file f;
  const geotiff_grid tif = read_geotiff_grid(
      r.path, geotiff_read_options{.band = r.band.value_or(1), .keep_holes = r.keep_holes},
      f.values);
  f.kind = grid_kind::geotiff;
  f.variable = "band " + std::to_string(tif.band);
  f.pixel_registered = tif.pixel_registered;
  f.axes.resize(2);
  for (const bool latitude : {false, true}) {
    const geotiff_axis& from = latitude ? tif.y : tif.x;
    grid_axis& to = f.axes[latitude ? 1 : 0];
    to.name = from.name;
    to.coord = from.coord;
    to.role = latitude ? axis_role::latitude : axis_role::longitude;
    to.geographic = !latitude && tif.geographic;
    to.flipped = latitude && tif.rows_flipped;
    to.dimension = latitude ? 0 : 1;
    // Coordinates formed from the geotransform in double: a few units in the last place.
    double largest = 0.0;
    for (const double x : from.coord) largest = std::max(largest, std::fabs(x));
    to.slack = 4.0 * DBL_EPSILON * largest;
  }
  return agree_with_options(r, std::move(f));
}

// The options' agreement with a grid that brings its own axes (netCDF, GeoTIFF).
grid_file agree_with_options(const grid_request& r, grid_file f) {
  const int lon = f.axis_of(axis_role::longitude);
  const int lat = f.axis_of(axis_role::latitude);
  const std::string shape = f.shape();
  const std::string subject = "'" + f.variable + "'";
  if (r.nx || r.ny) {
    if (lon < 0 || lat < 0 ||
        (r.nx && *r.nx != f.axes[static_cast<std::size_t>(lon)].size()) ||
        (r.ny && *r.ny != f.axes[static_cast<std::size_t>(lat)].size())) {
      refuse(r.path, "--nodes " + std::to_string(r.nx.value_or(0)) + " " +
                         std::to_string(r.ny.value_or(0)) + " contradicts the file: " + subject +
                         " has " + shape + " nodes");
    }
  }
  const std::vector<int> k = axis_orders(f, r);
  const bool plane = f.dims() == 2 && lon >= 0 && lat >= 0;
  const bool options = r.lat0 || r.step;
  if (!plane) {
    if (options) {
      refuse(r.path, std::string(r.lat0 ? "--origin" : "--step") +
                         " sets the geometry of a 2-D latitude/longitude grid, but " + subject +
                         " has " + std::to_string(f.dims()) +
                         (f.dims() == 1 ? " axis" : " axes"));
    }
  } else {
    const grid_axis& x = f.axes[static_cast<std::size_t>(lon)];
    const grid_axis& y = f.axes[static_cast<std::size_t>(lat)];
    geometry g;
    g.nx = x.size();
    g.ny = y.size();
    g.lat0 = r.lat0 ? *r.lat0 : y.coord.front();
    g.lon0 = r.lon0 ? *r.lon0 : x.coord.front();
    // The spacings the options give, else the file's. A latitude that the longitude's spacing
    // fits takes that spacing too, as grids of one spacing always have (so their models keep
    // their bits); one spaced otherwise has its own.
    const double lon_step = r.lon_step ? *r.lon_step : r.step ? *r.step : x.step();
    double lat_step = r.step ? *r.step : y.step();
    if (!r.step && first_misplaced(line_of(y), g.lat0, lon_step) == y.coord.size()) {
      lat_step = lon_step;
    }
    g.step = lat_step;
    if (lon_step != lat_step) g.lon_step = lon_step;
    const bool regular = first_misplaced(line_of(x), g.lon0, g.dlon()) == x.coord.size() &&
                         first_misplaced(line_of(y), g.lat0, g.dlat()) == y.coord.size();
    // Irregular coordinates make the N-D spline on the file's own, unless an option asked
    // for a regular grid: then the disagreement is refused.
    if (regular || options) {
      check_axis(r, x, false, g.lon0, g.dlon());
      check_axis(r, y, true, g.lat0, g.dlat());
      try {
        check_geometry(g, k[static_cast<std::size_t>(lon)], k[static_cast<std::size_t>(lat)]);
      } catch (const grid_file_error& e) {
        refuse(r.path, e.what());
      }
      f.regular = g;
    }
  }
  // A geographic grid's latitudes stop at the poles (a projected grid's northings do not).
  if (lat >= 0 && lon >= 0 && f.axes[static_cast<std::size_t>(lon)].geographic) {
    const std::vector<double>& y = f.axes[static_cast<std::size_t>(lat)].coord;
    try {
      check_latitudes(y.front(), y.back());
    } catch (const std::invalid_argument& e) {
      refuse(r.path, subject + ": " + e.what());
    }
  }
  if (!f.regular && f.pixel_registered) {
    refuse(r.path, subject + " is pixel-registered (node_offset = 1), which grideval reads for "
                             "regular 2-D latitude/longitude grids only");
  }
  return f;
}

}  // namespace

double grid_axis::step() const {
  const std::size_t n = coord.size();
  if (n < 2) return 0.0;
  return (coord[n - 1] - coord[0]) / static_cast<double>(n - 1);
}

int grid_file::axis_of(axis_role role) const {
  for (std::size_t a = 0; a < axes.size(); ++a) {
    if (axes[a].role == role) return static_cast<int>(a);
  }
  return -1;
}

std::vector<int> grid_file::option_order() const {
  std::vector<int> order;
  for (const axis_role r : {axis_role::longitude, axis_role::latitude}) {
    if (const int a = axis_of(r); a >= 0) order.push_back(a);
  }
  // The others as the variable lists its dimensions.
  std::vector<int> others;
  for (std::size_t a = 0; a < axes.size(); ++a) {
    if (axes[a].role == axis_role::other) others.push_back(static_cast<int>(a));
  }
  std::sort(others.begin(), others.end(), [&](int p, int q) {
    return axes[static_cast<std::size_t>(p)].dimension <
           axes[static_cast<std::size_t>(q)].dimension;
  });
  order.insert(order.end(), others.begin(), others.end());
  return order;
}

std::vector<int> grid_file::query_order(bool lon_lat) const {
  std::vector<int> order = option_order();
  const bool both = axis_of(axis_role::latitude) >= 0 && axis_of(axis_role::longitude) >= 0;
  // Option order is longitude first; a query is latitude first unless --lonlat.
  if (both && !lon_lat) std::swap(order[0], order[1]);
  return order;
}

std::string grid_file::shape() const {
  std::vector<int> n;
  for (int a : option_order()) n.push_back(axes[static_cast<std::size_t>(a)].size());
  return joined(n);
}

std::vector<int> axis_orders(const grid_file& g, const grid_request& r) {
  const std::string subject = "'" + g.variable + "'";
  const std::vector<int> given = option_orders(r, g.dims(), r.path, subject);
  const std::vector<int> order = g.option_order();
  std::vector<int> k(given.size());
  bool enough = true;
  for (std::size_t p = 0; p < order.size(); ++p) {
    const std::size_t a = static_cast<std::size_t>(order[p]);
    k[a] = given[p];
    enough = enough && g.axes[a].size() >= given[p];
  }
  if (!enough) {
    refuse(r.path, subject + " has " + g.shape() + " nodes, too few for orders " + joined(given));
  }
  return k;
}

grid_kind detect_grid_kind(const std::string& path) {
  if (is_netcdf_file(path)) return grid_kind::netcdf;
  return is_geotiff_file(path) ? grid_kind::geotiff : grid_kind::text;
}

grid_file read_grid_file(const grid_request& r) {
  switch (detect_grid_kind(r.path)) {
    case grid_kind::netcdf:
      return read_netcdf(r);
    case grid_kind::geotiff:
      return read_geotiff(r);
    case grid_kind::text:
      break;
  }
  return read_text(r);
}

}  // namespace gridspline::grid
