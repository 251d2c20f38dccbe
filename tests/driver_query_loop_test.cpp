// The behaviours the evaluation's three faces share: which points a model answers and the record
// of one it does not, the query loop over any unit table (two tables on two threads at once),
// the grid load on a table of its own, and the kernel's messages and conditions as records.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/driver/full_record.h>
#include <gridspline/driver/query_loop.h>
#include <gridspline/grid/geometry.h>
#include <gridspline/grid/message_records.h>
#include <gridspline/grid/model.h>
#include <gridspline/records/records.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Its window's upper longitude bound, rounded to single, lies beyond the last node: it has a strip.
const grid::geometry kGeometry{41, 33, -10.5, 120.3, 0.1};

double node_value(int i, int j) { return std::sin(0.4 * i) + 0.3 * std::cos(0.7 * j) + 2.0; }

grid::model small_model() {
  std::vector<double> values;
  for (int j = 0; j < kGeometry.ny; ++j)
    for (int i = 0; i < kGeometry.nx; ++i) values.push_back(node_value(i, j));
  grid::model m;
  if (grid::model::build(kGeometry, values, 3, 3, nullptr, m) == spline::build_status::error) {
    ADD_FAILURE() << "the model does not build";
  }
  return m;
}

std::string number(double x) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// One point on each side of each bound, the bounds themselves, the strip beyond the last knot
// and NaN coordinates: the rule's edges.
struct point {
  const char* what;
  double lat, lon;
  bool answered;
};

std::vector<point> edge_points(const grid::model& m) {
  const grid::geometry::bounds w = m.window();
  const double lat_lo = w.lat_lo, lat_hi = w.lat_hi, lon_lo = w.lon_lo, lon_hi = w.lon_hi;
  const double last_knot = m.spline().x_knots()[static_cast<std::size_t>(m.spline().nx())];
  EXPECT_LT(last_knot, lon_hi) << "the geometry must have a strip";
  return {
      {"interior", -9.1, 121.3, true},
      {"lower latitude bound", lat_lo, 121.3, true},
      {"below it", std::nextafter(lat_lo, -99.0), 121.3, false},
      {"upper latitude bound", lat_hi, 121.3, true},
      {"above it", std::nextafter(lat_hi, 99.0), 121.3, false},
      {"lower longitude bound", -9.1, lon_lo, true},
      {"below it", -9.1, std::nextafter(lon_lo, 0.0), false},
      {"the strip beyond the last knot", -9.1, (last_knot + lon_hi) / 2, true},
      {"upper longitude bound", -9.1, lon_hi, true},
      {"above it", -9.1, std::nextafter(lon_hi, 999.0), false},
      {"NaN latitude", kNaN, 121.3, false},
      {"NaN longitude", -9.1, kNaN, false},
      {"both NaN", kNaN, kNaN, false},
      {"infinite latitude", -std::numeric_limits<double>::infinity(), 121.3, false},
  };
}

// Every way of asking follows the one rule: value, values, the record's value field.
TEST(WindowRule, EveryAnswerFollowsIt) {
  const grid::model m = small_model();
  const std::vector<point> points = edge_points(m);
  std::vector<double> lat, lon;
  for (const point& p : points) {
    lat.push_back(p.lat);
    lon.push_back(p.lon);
  }
  std::vector<double> batch(points.size());
  m.values(lat, lon, batch);
  for (std::size_t k = 0; k < points.size(); ++k) {
    const point& p = points[k];
    SCOPED_TRACE(std::string(p.what) + " (" + number(p.lat) + ", " + number(p.lon) + ")");
    EXPECT_EQ(m.answers(p.lat, p.lon), p.answered);
    spline::interval_hint hint;
    const double v = m.value(p.lat, p.lon, hint);
    EXPECT_EQ(std::isnan(v), !p.answered);
    EXPECT_EQ(std::isnan(batch[k]), !p.answered);
    if (p.answered) {
      EXPECT_EQ(batch[k], v);
    }
    const float field = driver::record_value(m, p.lat, p.lon, hint);
    EXPECT_EQ(field, p.answered ? static_cast<float>(v) : driver::kSentinel);
    EXPECT_EQ(driver::record_value(m, p.lat, p.lon, v), field);
  }
  // A model without a spline answers nowhere.
  const grid::model none;
  EXPECT_FALSE(none.answers(-9.1, 121.3));
  spline::interval_hint hint;
  EXPECT_EQ(driver::record_value(none, -9.1, 121.3, hint), driver::kSentinel);
}

// A query file with the free-form forms a loop must carry through (a null value keeping the
// previous coordinate, a comma, a repeat count), points inside and outside, and a last record
// without a line end.
const char* const kQueries =
    "-9.1 121.3\n"
    "-10.5, 120.3\n"
    ", 122.05\n"
    "-11.0 121.0\n"
    "2*-8.25\n"
    "-8.0 125.0\n"
    "-7.75 123.5";

struct query {
  double lat, lon;
};
const query kQueryPoints[] = {{-9.1, 121.3},  {-10.5, 120.3}, {-10.5, 122.05}, {-11.0, 121.0},
                              {-8.25, -8.25}, {-8.0, 125.0},  {-7.75, 123.5}};

std::string expected_records(const grid::model& m, driver::record_format format,
                             const char* line_end) {
  std::string out;
  spline::interval_hint hint;
  for (const query& q : kQueryPoints) {
    if (format == driver::record_format::fixed) {
      char text[driver::kRecordLength];
      driver::format_record(q.lat, q.lon, driver::record_value(m, q.lat, q.lon, hint), text);
      out.append(text, driver::kRecordLength);
    } else {
      char text[driver::kFullRecordCapacity];
      const std::size_t n =
          driver::format_full_record(q.lat, q.lon, m.value(q.lat, q.lon, hint), text);
      out.append(text, n - 1);
    }
    out += line_end;
  }
  return out;
}

std::size_t run_loop(rec::UnitTable& units, const grid::model& m, const std::string& input,
                     const std::string& output, driver::record_format format,
                     rec::LineEnd line_end) {
  units.open(3, input, rec::OpenStatus::Old);
  units.open(7, output, rec::OpenStatus::Unknown);
  const std::size_t n = driver::answer_queries(m, {units, 3, 7, format, line_end});
  units.close(3);
  units.close(7);
  return n;
}

// Each format and line end on a table of its own, two loops on two threads at once over one
// model, and on the default table, all giving the records made one by one.
TEST(QueryLoop, TablesOfTheirOwnOnTwoThreadsAndTheDefaultTable) {
  ScratchDir dir;
  const grid::model m = small_model();
  write_file("queries.dat", kQueries);
  struct Case {
    driver::record_format format;
    rec::LineEnd line_end;
    const char* end_text;
  };
  for (const Case& c : {Case{driver::record_format::fixed, rec::LineEnd::CrLf, "\r\n"},
                        Case{driver::record_format::full, rec::LineEnd::Lf, "\n"},
                        Case{driver::record_format::fixed, rec::LineEnd::Lf, "\n"}}) {
    const std::string want = expected_records(m, c.format, c.end_text);
    std::size_t counts[2] = {};
    {
      std::thread a([&] {
        rec::UnitTable units;
        counts[0] = run_loop(units, m, "queries.dat", "a.dat", c.format, c.line_end);
      });
      std::thread b([&] {
        rec::UnitTable units;
        counts[1] = run_loop(units, m, "queries.dat", "b.dat", c.format, c.line_end);
      });
      a.join();
      b.join();
    }
    EXPECT_EQ(counts[0], std::size(kQueryPoints));
    EXPECT_EQ(counts[1], std::size(kQueryPoints));
    EXPECT_EQ(read_file("a.dat"), want);
    EXPECT_EQ(read_file("b.dat"), want);
    EXPECT_EQ(run_loop(rec::default_units(), m, "queries.dat", "c.dat", c.format, c.line_end),
              std::size(kQueryPoints));
    EXPECT_EQ(read_file("c.dat"), want);
  }
}

// A stop inside the loop is raised on the loop's table, naming its unit and file; the records
// before it stay written, and the default table is not touched.
TEST(QueryLoop, StopsOnItsOwnTable) {
  ScratchDir dir;
  const grid::model m = small_model();
  write_file("queries.dat", "-9.1 121.3\n-9.5 x\n");
  rec::UnitTable units;
  units.open(3, "queries.dat", rec::OpenStatus::Old);
  units.open(7, "out.dat", rec::OpenStatus::Unknown);
  try {
    driver::answer_queries(m, {units, 3, 7});
    ADD_FAILURE() << "no stop";
  } catch (const rec::Stop& s) {
    EXPECT_EQ(s.number(), rec::kSyntaxStop);
    EXPECT_EQ(s.unit(), 3);
    EXPECT_EQ(s.path(), dir.file("queries.dat"));
  }
  units.close_all();
  EXPECT_EQ(read_file("out.dat").size(), driver::kRecordLength + 2);
  EXPECT_EQ(rec::default_units().unit_path(3), "");
}

// Loads on tables of their own from several threads at once each give the values, and a stop
// stays on its table.
TEST(GridLoad, OnTablesOfTheirOwn) {
  ScratchDir dir;
  const grid::geometry g{5, 4, 0.0, 0.0, 1.0};
  std::vector<double> want;
  std::string text;
  for (int k = 0; k < g.nx * g.ny; ++k) {
    want.push_back(0.125 * k - 1.0);
    text += number(want.back()) + "\n";
  }
  write_file("grid.dat", text);
  std::vector<std::vector<double>> got(4);
  {
    std::vector<std::thread> threads;
    for (std::vector<double>& v : got) {
      threads.emplace_back([&v, &g] {
        rec::UnitTable units;
        v = grid::load_values(units, "grid.dat", g);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const std::vector<double>& v : got) EXPECT_EQ(v, want);

  write_file("short.dat", "1\n2\n");
  rec::UnitTable units;
  try {
    grid::load_values(units, "short.dat", g);
    ADD_FAILURE() << "no stop";
  } catch (const rec::Stop& s) {
    EXPECT_EQ(s.number(), rec::kEndOfFileStop);
    EXPECT_EQ(s.path(), dir.file("short.dat"));
  }
  EXPECT_EQ(units.unit_path(1), dir.file("short.dat"));  // left to the table's owner
  EXPECT_EQ(rec::default_units().unit_path(1), "");
}

// A message's records, in order, as records of the chosen unit; the build's fatal status as the
// run's end, every other status passed on.
TEST(KernelMessages, RecordsOnAUnitAndTheRunsEnd) {
  ScratchDir dir;
  {
    rec::UnitTable units;
    units.open(2, "messages.dat", rec::OpenStatus::Unknown);
    const spline::message_sink sink = grid::unit_sink(units, 2);
    sink(spline::message{1, 3, {"first record", " second"}});
    sink(spline::message{2, 5, {}});
    sink(spline::message{1, 4, {"third"}});
    units.close(2);
  }
  EXPECT_EQ(read_file("messages.dat"), "first record\r\n second\r\nthird\r\n");

  EXPECT_EQ(grid::end_run_on_kernel_error(spline::build_status::ok), spline::build_status::ok);
  EXPECT_EQ(grid::end_run_on_kernel_error(spline::build_status::warning),
            spline::build_status::warning);
  try {
    grid::end_run_on_kernel_error(spline::build_status::error);
    ADD_FAILURE() << "the run goes on";
  } catch (const rec::RunAbort& a) {
    EXPECT_EQ(a.exit_status(), rec::kKernelErrorStatus);
    EXPECT_EQ(a.message(), "");
  }
}

}  // namespace
