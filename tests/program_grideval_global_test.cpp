// grideval on global grids (netCDF grids written by ncgen, and a text grid): the periodic
// spline answers every longitude, in either convention, with a repeated last column or without.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/netcdf_grid.h>
#include "support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr int kNy = 9;  // 30 N to 50 N by 2.5

double field(double lat, double lon) {
  const double r = lon * std::numbers::pi / 180.0;
  return 2000.0 + 300.0 * std::sin(r) * std::cos(lat * std::numbers::pi / 180.0) +
         50.0 * std::cos(3.0 * r) + lat;
}

// The value of the node at `lon`: a function of the point of the circle alone.
double node_value(double lat, double lon) { return field(lat, grid::wrap_longitude(lon, 0.0)); }

// z(lat, lon) on nx columns from lon0 by 5 degrees; `last_shift` is added to the last column.
std::string cdl(double lon0, int nx, double last_shift = 0.0, const std::string& extra = "") {
  std::ostringstream s;
  s.precision(17);
  s << "netcdf g {\ndimensions:\n lat = " << kNy << " ;\n lon = " << nx << " ;\nvariables:\n"
    << " double lat(lat) ;\n  lat:units = \"degrees_north\" ;\n"
    << " double lon(lon) ;\n  lon:units = \"degrees_east\" ;\n"
    << " double z(lat, lon) ;\n" << extra << "data:\n lat = ";
  for (int j = 0; j < kNy; ++j) s << (j ? ", " : "") << 30.0 + 2.5 * j;
  s << " ;\n lon = ";
  for (int i = 0; i < nx; ++i) s << (i ? ", " : "") << lon0 + 5.0 * i;
  s << " ;\n z = ";
  for (int j = 0; j < kNy; ++j) {
    for (int i = 0; i < nx; ++i) {
      s << (i || j ? ", " : "")
        << node_value(30.0 + 2.5 * j, lon0 + 5.0 * i) + (i == nx - 1 ? last_shift : 0.0);
    }
  }
  s << " ;\n}\n";
  return s.str();
}

bool make_netcdf(const std::string& name, const std::string& text) {
  write_file(name + ".cdl", text);
  const int st = std::system(("ncgen -o " + name + " " + name + ".cdl 2>/dev/null").c_str());
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void skip_without_netcdf() {
  if (!grid::netcdf_supported()) GTEST_SKIP() << "this build reads no netCDF grids";
  if (std::system("command -v ncgen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ncgen is missing";
}

// Queries round the circle several times, and near the seam of either convention.
std::string queries() {
  std::ostringstream q;
  q.precision(17);
  for (int i = 0; i < 400; ++i) q << 31.0 + (i % 37) * 0.5 << " " << -720.0 + i * 3.61 << "\n";
  for (const double lon : {-180.0, 180.0, -0.01, 0.0, 357.5, 359.99, 360.0, 179.99, -179.99}) {
    q << "40.2 " << lon << "\n";
  }
  return q.str();
}

std::vector<double> values_of(const std::string& full) {
  std::vector<double> v;
  std::istringstream in(full);
  std::string lat, lon, value;
  while (in >> lat >> lon >> value) v.push_back(value == "nan" ? NAN : std::stod(value));
  return v;
}

}  // namespace

TEST(GridevalGlobal, EveryLongitudeIsAnsweredAlikeInEitherConventionAndLayout) {
  skip_without_netcdf();
  if (IsSkipped()) return;
  ScratchDir dir;
  ASSERT_TRUE(make_netcdf("east.nc", cdl(0.0, 72)));
  ASSERT_TRUE(make_netcdf("west.nc", cdl(-180.0, 72)));
  ASSERT_TRUE(make_netcdf("repeat.nc", cdl(0.0, 73)));  // a last column on 360
  write_file("q.txt", queries());
  auto run = [&](const std::vector<std::string>& grid_args) {
    std::vector<std::string> args = grid_args;
    for (const char* a : {"--input", "q.txt", "--output", "-", "--format", "full"}) args.push_back(a);
    return run_program(GRIDEVAL_EXE, args, dir.path());
  };
  const auto east = run({"--grid", "east.nc"});
  ASSERT_EQ(east.status, 0) << east.err;
  EXPECT_EQ(east.err, "");  // nothing outside: no closing line
  const std::vector<double> v = values_of(east.out);
  ASSERT_EQ(v.size(), 409u);
  for (std::size_t i = 0; i < v.size(); ++i) {
    ASSERT_FALSE(std::isnan(v[i])) << i;
  }
  // Close to the field everywhere, the seam included.
  std::istringstream in(east.out);
  double lat = 0, lon = 0, value = 0;
  while (in >> lat >> lon >> value) EXPECT_NEAR(value, field(lat, lon), 2.0) << lat << " " << lon;

  for (const char* other : {"west.nc", "repeat.nc"}) {
    const auto r = run({"--grid", other});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, east.out) << other;
  }
  // A text grid of the same geometry is global too.
  std::ostringstream text;
  text.precision(17);
  for (int j = 0; j < kNy; ++j) {
    for (int i = 0; i < 72; ++i) text << node_value(30.0 + 2.5 * j, 5.0 * i) << "\n";
  }
  write_file("east.txt", text.str());
  const auto t = run({"--grid", "east.txt", "--nodes", "72", "9", "--origin", "30", "0", "--step",
                      "2.5", "5"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, east.out);

  // Latitudes never wrap: a point north of the grid is outside, and the closing line says so.
  write_file("north.txt", "51.0 10.0\n");
  const auto north = run_program(GRIDEVAL_EXE, {"--grid", "east.nc", "--input", "north.txt",
                                                "--output", "-", "--format", "full"}, dir.path());
  ASSERT_EQ(north.status, 0);
  EXPECT_EQ(north.out, "51 10 nan\n");
  EXPECT_NE(north.err.find("outside the grid (latitude 30 to 50, longitude 0 to 360)"),
            std::string::npos) << north.err;
}

// A last column on 360 whose values differ from the first column's is data of its own: the
// grid is kept whole, not periodic, and still answers every longitude (its window spans the
// turn), with the seam where the file puts it.
TEST(GridevalGlobal, ARepeatedColumnThatDiffersKeepsTheGridWhole) {
  skip_without_netcdf();
  if (IsSkipped()) return;
  ScratchDir dir;
  ASSERT_TRUE(make_netcdf("repeat.nc", cdl(0.0, 73)));
  ASSERT_TRUE(make_netcdf("differs.nc", cdl(0.0, 73, 0.5)));
  write_file("q.txt", "40.0 357.5\n40.0 2.5\n40.0 180.0\n40.0 -2.5\n");
  auto full = [&](const char* grid) {
    return run_program(GRIDEVAL_EXE, {"--grid", grid, "--input", "q.txt", "--output", "-",
                                      "--format", "full"}, dir.path());
  };
  const auto periodic = full("repeat.nc");
  const auto whole = full("differs.nc");
  ASSERT_EQ(periodic.status, 0) << periodic.err;
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  const std::vector<double> p = values_of(periodic.out);
  const std::vector<double> w = values_of(whole.out);
  ASSERT_EQ(w.size(), 4u);
  for (const double x : w) EXPECT_FALSE(std::isnan(x));
  EXPECT_NE(p[0], w[0]);  // next to the differing column
  EXPECT_NEAR(p[2], w[2], 1e-3);  // half a turn away it hardly matters
  EXPECT_EQ(w[3], w[0]);  // -2.5 is 357.5
}

// A pixel-registered global grid (cell centres 2.5 .. 357.5) goes round the circle too: every
// longitude answers, and latitudes reach half a cell beyond the outer rows.
TEST(GridevalGlobal, PixelRegisteredGlobalGridAnswersEveryLongitude) {
  skip_without_netcdf();
  if (IsSkipped()) return;
  ScratchDir dir;
  ASSERT_TRUE(make_netcdf("cells.nc", cdl(2.5, 72, 0.0, " :node_offset = 1 ;\n")));
  write_file("q.txt", "29.0 0.0\n51.0 -0.5\n40.0 359.9\n40.0 -720.1\n51.5 10.0\n");
  const auto r = run_program(GRIDEVAL_EXE, {"--grid", "cells.nc", "--input", "q.txt", "--output",
                                            "-", "--format", "full"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<double> v = values_of(r.out);
  ASSERT_EQ(v.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(std::isnan(v[i])) << i;
  }
  EXPECT_TRUE(std::isnan(v[4]));  // beyond the half cell north of the last row
  EXPECT_NEAR(v[2], v[3], 1e-9);   // 359.9 and -720.1 are one meridian
}
