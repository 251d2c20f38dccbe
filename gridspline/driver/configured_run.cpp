// The configured run: the grid from a text or netCDF file, read and agreed with the options by
// the grid layer, then the 2-D model of a regular latitude/longitude grid or the N-D spline of
// any other, and one record per query in the chosen format.
#include <gridspline/driver/configured_run.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gridspline/driver/query_loop.h>
#include <gridspline/driver/run_summary.h>
#include <gridspline/grid/holes.h>
#include <gridspline/grid/global.h>
#include <gridspline/grid/message_records.h>
#include <gridspline/grid/model.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/nd_spline.h>
#include <gridspline/spline/thread_pool.h>

namespace gridspline::driver {

namespace {

constexpr int kGridUnit = 1;
constexpr int kInputUnit = 1;
constexpr int kOutputUnit = 2;

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw grid::grid_file_error(path + ": " + why);
}

// Under --holes mask, the NaN nodes the reader kept: remembered, then filled for the build.
grid::hole_mask fill_and_mask(const run_config& c, grid::grid_file& g) {
  if (c.holes != grid::hole_policy::mask) return {};
  const int nx = g.regular->nx;
  const int ny = g.regular->ny;
  const std::span<double> v(g.values.data(), g.values.size());
  grid::hole_mask holes = grid::hole_mask::of(nx, ny, v);
  try {
    grid::fill_holes(nx, ny, v);
  } catch (const std::invalid_argument& e) {
    refuse(c.grid, e.what());
  }
  return holes;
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

// Connects the query and record files, runs `loop` over them (it returns the run's closing
// line for its tally), then closes them and writes that line.
template <class Loop>
void answer_queries(const run_config& c, Loop&& loop) {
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
  const std::string line =
      loop(query_streams{rec::default_units(), kInputUnit, out, c.format, end, c.lon_lat, false,
                         &tally},
           tally);
  rec::close(kInputUnit);
  if (!to_stdout) {
    rec::close(kOutputUnit);
  } else if (c.flush == flush_mode::block) {
    // Standard output stays connected (the runner's end closes it); what it kept back has been
    // written, and the run's later messages need no block.
    rec::default_units().set_block_writes(out, false);
  }
  // After the records are all in place: the line tells what they hold, once they do.
  if (!line.empty()) write_stderr("grideval: " + line + "\n");
}

// The 2-D model of a regular latitude/longitude grid: the bits grideval has always given.
void run_plane(const run_config& c, grid::grid_file& g, const spline::message_sink& sink) {
  grid::hole_mask holes = fill_and_mask(c, g);
  grid::geometry geom = *g.regular;
  const std::vector<int> k = grid::axis_orders(g, grid_request_of(c));
  const bool lon_wraps = g.axes[0].geographic;
  // A geographic longitude going round the whole circle makes the periodic spline (a repeated
  // last column dropped first, holes and all).
  const bool periodic = lon_wraps && grid::make_global(geom, g.values, holes, k[0]);
  grid::model model;
  // The values are not needed after the build: their storage becomes the coefficients'. The
  // pool lives for the build alone: the queries are answered one at a time, in order.
  {
    spline::thread_pool pool(c.threads);
    grid::end_run_on_kernel_error(
        periodic ? grid::model::build_periodic(geom, std::move(g.values), k[0], k[1], sink,
                                               model, &pool)
                 : grid::model::build(geom, std::move(g.values), k[0], k[1], sink, model,
                                      &pool));
  }
  if (!holes.empty()) model = model.with_holes(std::move(holes));
  if (g.pixel_registered) model = model.pixel_registered();
  answer_queries(c, [&](query_streams s, query_tally& tally) {
    s.wrap_longitude = lon_wraps;
    driver::answer_queries(model, s);
    return run_summary(tally, model.window());
  });
}

// Drops the last node of axis `axis` (values and `nodes`) when the values on it repeat those
// on the first node (NaN alike); returns whether it did.
bool drop_repeated_node(grid::grid_file& g, int axis, std::vector<double>& nodes) {
  std::size_t inner = 1;
  std::size_t outer = 1;
  for (int a = 0; a < g.dims(); ++a) {
    const std::size_t n = static_cast<std::size_t>(g.axes[static_cast<std::size_t>(a)].size());
    if (a < axis) inner *= n;
    if (a > axis) outer *= n;
  }
  const std::size_t n = nodes.size();
  double* v = g.values.data();
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  for (std::size_t o = 0; o < outer; ++o) {
    const double* first = v + o * n * inner;
    const double* last = first + (n - 1) * inner;
    for (std::size_t i = 0; i < inner; ++i) {
      if (!same(first[i], last[i])) return false;
    }
  }
  // Compacted in place, front to back: every destination lies at or before its source.
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t j = 0; j + 1 < n; ++j) {
      const double* from = v + (o * n + j) * inner;
      double* to = v + (o * (n - 1) + j) * inner;
      if (to != from) std::copy(from, from + inner, to);
    }
  }
  g.values.grow_in_place(outer * (n - 1) * inner);  // shorter: always in place
  nodes.pop_back();
  g.axes[static_cast<std::size_t>(axis)].coord.pop_back();
  return true;
}

// Any other grid, or any grid with --derivatives: the N-D spline on its axes.
void run_nd(const run_config& c, grid::grid_file& g, const spline::message_sink& sink) {
  const int dims = g.dims();
  const std::string subject = g.kind == grid::grid_kind::text ? "the grid" : "'" + g.variable + "'";
  if (c.format == record_format::fixed && dims != 2) {
    throw rec::RunAbort(kUsageStatus, "grideval: --format fixed writes records of 2-D grids, "
                                      "but " + rec::escaped(subject) + " has " +
                                      std::to_string(dims) + (dims == 1 ? " axis" : " axes") +
                                      " (use --format full); " + std::string(usage_line()));
  }
  const int lat = g.axis_of(grid::axis_role::latitude);
  const int lon = g.axis_of(grid::axis_role::longitude);
  if (c.lon_lat && (lat < 0 || lon < 0)) {
    refuse(c.grid, "--lonlat swaps latitude and longitude, but " + subject + " has not both");
  }
  if (g.pixel_registered) {
    refuse(c.grid, "a pixel-registered grid does not go with --derivatives yet");
  }
  const std::vector<int> k = grid::axis_orders(g, grid_request_of(c));
  // A regular grid's spline stands on the nodes its geometry places, as the 2-D model's does,
  // so that its values are that model's.
  std::vector<std::vector<double>> nodes(static_cast<std::size_t>(dims));
  for (std::size_t a = 0; a < nodes.size(); ++a) nodes[a] = g.axes[a].coord;
  if (g.regular) {
    nodes[static_cast<std::size_t>(lon)] = g.regular->lon_nodes();
    nodes[static_cast<std::size_t>(lat)] = g.regular->lat_nodes();
  }
  // A geographic longitude going round the whole circle: the spline is periodic along it, a
  // last node on the first plus 360 dropped when the values on it repeat the first node's.
  std::vector<double> periods(static_cast<std::size_t>(dims), 0.0);
  if (lon >= 0 && g.axes[static_cast<std::size_t>(lon)].geographic) {
    const std::size_t a = static_cast<std::size_t>(lon);
    const grid::longitude_layout layout = grid::axis_layout(nodes[a], k[a]);
    bool periodic = layout.periodic;
    if (layout.drop_last) periodic = drop_repeated_node(g, lon, nodes[a]);
    if (periodic) {
      if (c.holes == grid::hole_policy::mask) {
        refuse(c.grid, "--holes mask does not go with a longitude that goes round the circle "
                       "on this grid yet");
      }
      periods[a] = grid::full_turn;
    }
  }
  std::vector<std::span<const double>> axes(nodes.begin(), nodes.end());
  // Under --holes mask, the NaN nodes the reader kept: remembered, then filled for the build.
  grid::nd_hole_mask holes;
  if (c.holes == grid::hole_policy::mask) {
    std::vector<int> counts;
    for (const grid::grid_axis& a : g.axes) counts.push_back(a.size());
    const std::span<double> v(g.values.data(), g.values.size());
    holes = grid::nd_hole_mask::of(counts, v);
    try {
      grid::fill_holes(counts, v);
    } catch (const std::invalid_argument& e) {
      refuse(c.grid, e.what());
    }
  }
  spline::nd_spline s;
  {
    spline::thread_pool pool(c.threads);
    grid::end_run_on_kernel_error(
        spline::nd_spline::build(axes, std::move(g.values), k, sink, s, &pool, periods));
  }
  nd_queries m{s, g.query_order(c.lon_lat)};
  m.derivatives = c.derivatives;
  if (!holes.empty()) m.holes = &holes;
  if (lon >= 0 && g.axes[static_cast<std::size_t>(lon)].geographic) {
    m.wrap_axis = lon;
    m.wrap_from = nodes[static_cast<std::size_t>(lon)].front();
  }
  for (std::size_t i = 0; i < m.axes.size(); ++i) {
    if (m.axes[i] == lat) m.latitude = static_cast<int>(i);
    if (m.axes[i] == lon) m.longitude = static_cast<int>(i);
  }
  std::vector<axis_range> ranges;
  for (const int a : m.axes) {
    const grid::grid_axis& x = g.axes[static_cast<std::size_t>(a)];
    // The nodes' range: the spline's reaches beyond the last node by a few rounding errors.
    const std::vector<double>& n = nodes[static_cast<std::size_t>(a)];
    ranges.push_back({x.role == grid::axis_role::latitude    ? std::string("latitude")
                      : x.role == grid::axis_role::longitude ? std::string("longitude")
                                                             : x.name,
                      n.front(), n.back()});
  }
  answer_queries(c, [&](const query_streams& st, query_tally& tally) {
    answer_nd_queries(m, st);
    return run_summary(tally, ranges);
  });
}

}  // namespace

grid::grid_request grid_request_of(const run_config& c) {
  grid::grid_request r;
  r.path = c.grid;
  r.variable = c.var;
  r.band = c.band;
  if (c.nodes) {
    r.nx = c.nodes->nx;
    r.ny = c.nodes->ny;
  }
  if (c.origin) {
    r.lat0 = c.origin->lat0;
    r.lon0 = c.origin->lon0;
  }
  r.step = c.step;
  r.lon_step = c.lon_step;
  r.orders = c.orders;
  r.keep_holes = c.holes == grid::hole_policy::mask;
  return r;
}

grid::grid_file load_grid(const run_config& c) {
  const grid::grid_kind kind = grid::detect_grid_kind(c.grid);
  if (kind != grid::grid_kind::text) {
    // The library opens the file itself: it is an input of the run all the same, which no
    // output may overwrite.
    rec::default_units().note_input(kGridUnit, c.grid);
  }
  grid::grid_request r = grid_request_of(c);
  // The threads the build will have prepare a netCDF grid's storage while the file is read.
  std::optional<spline::thread_pool> pool;
  if (kind == grid::grid_kind::netcdf) {
    pool.emplace(c.threads);
    r.pool = &*pool;
  }
  return grid::read_grid_file(r);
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
  const spline::message_sink sink =
      c.output == "-" ? spline::message_sink(print_on_stderr)
                      : grid::unit_sink(rec::default_units(), rec::kConsoleUnit);
  try {
    grid::grid_file g = load_grid(c);
    if (g.regular && !c.derivatives) {
      run_plane(c, g, sink);
    } else {
      run_nd(c, g, sink);
    }
  } catch (const grid::grid_file_error& e) {
    throw rec::RunAbort(kGridRefusedStatus, "grideval: " + rec::escaped(e.what()));
  }
}

}  // namespace gridspline::driver
