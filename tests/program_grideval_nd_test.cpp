// grideval on netCDF grids of one, three and four dimensions, written by ncgen from small CDL
// texts: the records, the derivatives, the orders per axis and what is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gridspline/grid/netcdf_grid.h>
#include "support/test_support.h"

using namespace gridspline;
using ::testing::StartsWith;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

struct axis {
  std::string name;
  std::string units;
  std::vector<double> coord;
};

// A CDL file of one variable `v` on `axes` (in that dimension order) of values f(coordinates).
std::string cdl(const std::vector<axis>& axes,
                const std::function<double(const std::vector<double>&)>& f) {
  std::ostringstream s;
  s.precision(17);
  s << "netcdf g {\ndimensions:\n";
  for (const axis& a : axes) s << " " << a.name << " = " << a.coord.size() << " ;\n";
  s << "variables:\n";
  for (const axis& a : axes) {
    s << " double " << a.name << "(" << a.name << ") ;\n  " << a.name << ":units = \"" << a.units
      << "\" ;\n";
  }
  s << " double v(";
  for (std::size_t k = 0; k < axes.size(); ++k) s << (k ? ", " : "") << axes[k].name;
  s << ") ;\ndata:\n";
  for (const axis& a : axes) {
    s << " " << a.name << " = ";
    for (std::size_t k = 0; k < a.coord.size(); ++k) s << (k ? ", " : "") << a.coord[k];
    s << " ;\n";
  }
  s << " v = ";
  std::vector<std::size_t> i(axes.size(), 0);
  for (bool first = true;; first = false) {
    std::vector<double> c;
    for (std::size_t k = 0; k < axes.size(); ++k) c.push_back(axes[k].coord[i[k]]);
    s << (first ? "" : ", ") << f(c);
    std::size_t k = axes.size();
    while (k-- > 0 && ++i[k] == axes[k].coord.size()) i[k] = 0;
    if (k == static_cast<std::size_t>(-1)) break;
  }
  s << " ;\n}\n";
  return s.str();
}

void make(const std::string& dir, const std::string& name, const std::string& text) {
  write_file(dir + "/" + name + ".cdl", text);
  const std::string cmd = "cd '" + dir + "' && ncgen -o " + name + " " + name + ".cdl";
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
}

bool skipped() {
  return !grid::netcdf_supported() || std::system("command -v ncgen >/dev/null 2>&1") != 0;
}

const axis kLat{"lat", "degrees_north", {40.0, 41.0, 42.0}};
const axis kLon{"lon", "degrees_east", {8.0, 9.0, 10.0, 11.0}};
const axis kDepth{"depth", "km", {0.0, 10.0, 30.0}};

// Linear in every coordinate: the order-2 spline is the node values' interpolation, exact at
// these dyadic points.
double linear(const std::vector<double>& c) { return c[0] + 2.0 * c[1] + 0.5 * c[2]; }

testing_support::ProcResult grideval(const std::string& dir, std::vector<std::string> args,
                                     const std::string& queries) {
  write_file(dir + "/q.dat", queries);
  args.insert(args.end(), {"--input", "q.dat", "--output", "-"});
  return run_program(GRIDEVAL_EXE, args, dir);
}

std::vector<std::vector<double>> numbers(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<double> row;
    for (std::string f; fields >> f;) row.push_back(f == "nan" ? NAN : std::stod(f));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// A query is latitude, longitude, then the other coordinates in the variable's order (--lonlat
// swaps the first two); a full record gives them as read, then the value, nan outside; the
// closing line names each axis's range.
TEST(GridevalNd, FullRecordsOfAThreeDimensionalGrid) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  make(dir.path(), "g.nc", cdl({kLat, kLon, kDepth}, linear));
  const std::string queries = "40.5 8.25 5\n# a comment\n41.25 10.5 +2e1\n43 9 5\n";
  auto r = grideval(dir.path(), {"--grid", "g.nc", "--order", "2", "--format", "full"}, queries);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "40.5 8.25 5 59.5\n41.25 10.5 20 72.25\n43 9 5 nan\n");
  EXPECT_EQ(r.err, "grideval: 1 of 3 points was outside the grid (latitude 40 to 42, longitude 8 "
                   "to 11, depth 0 to 30)\n");
  r = grideval(dir.path(), {"--grid", "g.nc", "--order", "2", "--format", "full", "--lonlat"},
               "8.25 40.5 5\n");
  EXPECT_EQ(r.out, "8.25 40.5 5 59.5\n");
  EXPECT_EQ(r.err, "");
  // The dimension order of the variable decides the query's order after latitude, longitude.
  make(dir.path(), "d.nc", cdl({kDepth, kLat, kLon}, [](const std::vector<double>& c) {
         return linear({c[1], c[2], c[0]});
       }));
  r = grideval(dir.path(), {"--grid", "d.nc", "--order", "2", "--format", "full"},
               "40.5 8.25 5\n");
  EXPECT_EQ(r.out, "40.5 8.25 5 59.5\n");
}

// --derivatives appends d/dlat, d/dlon, d/ddepth per unit of each coordinate; on a polynomial
// of degree below each axis's order (irregular depths) the spline is the polynomial.
TEST(GridevalNd, DerivativesOfAPolynomialGrid) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  const auto p = [](const std::vector<double>& c) {
    const double y = c[0] - 40.0, x = c[1] - 8.0, z = c[2];
    return 1.0 + 0.5 * y * y - 0.25 * x * y + 0.1 * x * x * x + 0.02 * z * z * y - 0.003 * z;
  };
  const axis depth{"depth", "m", {0.0, 3.0, 7.0, 15.0, 31.0, 50.0}};
  const axis lat{"lat", "degrees_north", {40.0, 40.5, 41.0, 41.5, 42.0}};
  const axis lon{"lon", "degrees_east", {8.0, 8.5, 9.0, 9.5, 10.0, 10.5}};
  make(dir.path(), "p.nc", cdl({lat, lon, depth}, p));
  const std::vector<std::vector<double>> points = {
      {40.3, 8.7, 4.0}, {41.9, 10.2, 45.0}, {41.0, 9.25, 20.0}};
  std::ostringstream q;
  q.precision(17);
  for (const auto& c : points) q << c[0] << " " << c[1] << " " << c[2] << "\n";
  const auto r = grideval(dir.path(), {"--grid", "p.nc", "--order", "4", "--format", "full",
                                       "--derivatives"},
                          q.str());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = numbers(r.out);
  ASSERT_EQ(rows.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    const double y = points[i][0] - 40.0, x = points[i][1] - 8.0, z = points[i][2];
    ASSERT_EQ(rows[i].size(), 7u);
    EXPECT_NEAR(rows[i][3], p(points[i]), 1e-11);
    EXPECT_NEAR(rows[i][4], y - 0.25 * x + 0.02 * z * z, 1e-10);
    EXPECT_NEAR(rows[i][5], -0.25 * y + 0.3 * x * x, 1e-10);
    EXPECT_NEAR(rows[i][6], 0.04 * z * y - 0.003, 1e-10);
  }
}

// One and four dimensions, orders per axis, a 2-D grid of irregular latitudes (answered by
// the N-D spline, the fixed record too), and what the command line refuses: each case its
// status and the first line on standard error.
TEST(GridevalNd, ShapesOrdersAndRefusals) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  make(dir.path(), "g.nc", cdl({kLat, kLon, kDepth}, linear));
  make(dir.path(), "one.nc", cdl({kDepth}, [](const std::vector<double>& c) { return 2 * c[0]; }));
  const axis time{"time", "days", {0.0, 1.0, 2.0}};
  make(dir.path(), "four.nc", cdl({time, kDepth, kLat, kLon}, [](const std::vector<double>& c) {
         return c[0] + linear({c[2], c[3], c[1]});
       }));
  const axis uneven{"lat", "degrees_north", {40.0, 40.5, 41.5, 42.0}};
  make(dir.path(), "uneven.nc", cdl({uneven, kLon}, [](const std::vector<double>& c) {
         return c[0] + 2.0 * c[1];
       }));
  make(dir.path(), "holes.nc", cdl({kLat, kLon, kDepth}, [](const std::vector<double>& c) {
         return c[0] == 42.0 && c[1] == 11.0 && c[2] == 30.0 ? std::nan("") : linear(c);
       }));
  const axis west{"lon", "degrees_east", {11.0, 10.0, 9.0, 8.0}};
  make(dir.path(), "west.nc", cdl({kLat, west}, [](const std::vector<double>& c) {
         return c[0] + 2.0 * c[1];
       }));
  struct run_case {
    std::vector<std::string> args;
    std::string queries;
    int status;
    std::string out;
    std::string err;  // first line, or a start of it ending in "..."
  };
  // The fixed record keeps its columns: latitude, longitude, value.
  const std::string fixed_line = "40.50000000     8.25000000   57.000\r\n";
  const run_case cases[] = {
      {{"--grid", "one.nc", "--order", "2", "--format", "full"}, "5\n", 0, "5 10\n", ""},
      {{"--grid", "four.nc", "--order", "2", "--format", "full"}, "40.5 8.25 1.5 5\n", 0,
       "40.5 8.25 1.5 5 61\n", ""},
      // Order 3 along longitude: the record is no longer the linear interpolation's exact one.
      {{"--grid", "g.nc", "--order", "2", "3", "2", "--format", "full"}, "40.5 8.25 5\n", 0,
       "40.5 8.25 5 59.49999999999999\n", ""},
      {{"--grid", "uneven.nc", "--order", "2"}, "40.5 8.25\n43 9\n", 0,
       fixed_line + "43.00000000     9.00000000   ******\r\n", "grideval: 1 of 2 points..."},
      // A longitude stored east to west is turned around with the values.
      {{"--grid", "west.nc", "--order", "2", "--format", "full"}, "40.5 8.25\n", 0,
       "40.5 8.25 57\n", ""},
      {{"--grid", "g.nc"}, "40.5 8.25 5\n", 2, "",
       "grideval: --format fixed writes records of 2-D grids, but 'v' has 3 axes (use --format "
       "full); usage: grideval ..."},
      {{"--grid", "g.nc", "--derivatives"}, "", 2, "",
       "grideval: --derivatives needs --format full (the fixed record has no room for them); "
       "usage: grideval ..."},
      // A hole at the far corner: a point whose support (two nodes an axis) reaches it is
      // NaN, one farther away is the linear field exactly; refused without --holes mask.
      {{"--grid", "holes.nc", "--format", "full", "--order", "2", "--holes", "mask"},
       "40.5 8.25 5\n41.5 10.5 20\n", 0, "40.5 8.25 5 59.5\n41.5 10.5 20 nan\n",
       "grideval: 1 of 2 points answered NaN for holes"},
      {{"--grid", "holes.nc", "--format", "full", "--order", "2", "--holes", "mask",
        "--derivatives"},
       "40.5 8.25 5\n", 0, "40.5 8.25 5 59.5 1 2 0.5\n", ""},
      {{"--grid", "holes.nc", "--format", "full"}, "", 65, "", "grideval: holes.nc: ..."},
      {{"--grid", "g.nc", "--format", "full", "--order", "3", "3"}, "", 65, "",
       "grideval: g.nc: --order gives 2 orders, but 'v' has 3 axes (give one order, or one per "
       "axis)"},
      {{"--grid", "one.nc", "--format", "full", "--lonlat"}, "", 65, "",
       "grideval: one.nc: --lonlat swaps latitude and longitude, but 'v' has not both"},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = grideval(dir.path(), c.args, c.queries);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    const std::string first = testing_support::first_line(r.err);
    if (c.err.ends_with("...")) {
      EXPECT_THAT(first, StartsWith(c.err.substr(0, c.err.size() - 3)));
    } else {
      EXPECT_EQ(first, c.err);
    }
  }
}

// A 3-D grid whose geographic longitudes go round the circle is periodic along them: a
// longitude in either convention, or past the last node, answers with the same bits, and a
// repeated last node at the first plus 360 is dropped when its values repeat the first's.
TEST(GridevalNd, GlobalLongitudesArePeriodic) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  std::vector<double> lon;
  for (int i = 0; i < 12; ++i) lon.push_back(30.0 * i);
  const auto field = [](const std::vector<double>& c) {
    return c[0] + std::sin(c[1] * M_PI / 180.0) + 0.01 * c[2];  // lat, lon, depth
  };
  make(dir.path(), "globe.nc", cdl({kLat, {"lon", "degrees_east", lon}, kDepth}, field));
  lon.push_back(360.0);
  make(dir.path(), "closed.nc", cdl({kLat, {"lon", "degrees_east", lon}, kDepth}, field));
  const std::string queries = "41 -15 5\n41 345 5\n41 705 5\n41 0 5\n41 360 5\n";
  std::vector<std::string> values;
  for (const char* grid : {"globe.nc", "closed.nc"}) {
    const auto r = grideval(dir.path(), {"--grid", grid, "--format", "full"}, queries);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> v;
    while (std::getline(lines, line)) v.push_back(line.substr(line.rfind(' ') + 1));
    ASSERT_EQ(v.size(), 5u) << r.out;
    EXPECT_EQ(v[0], v[1]);
    EXPECT_EQ(v[1], v[2]);
    EXPECT_NE(v[0], "nan");
    EXPECT_EQ(v[3], v[4]);
    values.insert(values.end(), v.begin(), v.end());
  }
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 5),
            std::vector<std::string>(values.begin() + 5, values.end()));
}
