// The netCDF grid reader on small files written here with the netCDF library: the layouts GMT
// and xarray write, the signatures of the four formats, and each reason to refuse a file.
#include <gridspline/grid/netcdf_grid.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

#if GRID_HAVE_NETCDF
#include <netcdf.h>

using namespace gridspline;
#endif

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;
using ::testing::HasSubstr;

TEST(NetcdfSignature, TextMissingShortAndPipesAreNotNetcdf) {
  ScratchDir dir;
  write_file("grid.txt", "1.0\n2.0\n");
  write_file("short.nc", "CDF");
  write_file("wrong.nc", "CDF\x03rest");
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  EXPECT_FALSE(grid::is_netcdf_file("grid.txt"));
  EXPECT_FALSE(grid::is_netcdf_file("short.nc"));
  EXPECT_FALSE(grid::is_netcdf_file("wrong.nc"));
  EXPECT_FALSE(grid::is_netcdf_file("missing.nc"));
  EXPECT_FALSE(grid::is_netcdf_file("pipe"));  // opened without blocking, never read
  EXPECT_FALSE(grid::is_netcdf_file("."));
}

#if GRID_HAVE_NETCDF

void ok(int status) { ASSERT_EQ(status, NC_NOERR) << nc_strerror(status); }

// One small file: a 2-D variable on latitude and longitude coordinate variables.
struct nc_spec {
  int format = NC_CLOBBER;  // | NC_64BIT_OFFSET, NC_64BIT_DATA, NC_NETCDF4
  std::string lat_name = "lat";
  std::string lon_name = "lon";
  std::string lat_units = "degrees_north";
  std::string lon_units = "degrees_east";
  nc_type coord_type = NC_DOUBLE;
  std::vector<double> lat;
  std::vector<double> lon;
  bool lon_first = false;  // z(lon, lat) instead of z(lat, lon)
  std::string var = "z";
  nc_type var_type = NC_FLOAT;
  std::vector<double> values;  // in file order
  std::vector<std::pair<std::string, double>> attributes;  // numeric, of the variable's type
  std::string extra_var;       // a second 2-D variable on the same dimensions
};

void write_nc(const std::string& path, const nc_spec& s) {
  int nc = 0;
  ok(nc_create(path.c_str(), s.format, &nc));
  int dlat = 0, dlon = 0, vlat = 0, vlon = 0, vz = 0, vx = 0;
  ok(nc_def_dim(nc, s.lat_name.c_str(), s.lat.size(), &dlat));
  ok(nc_def_dim(nc, s.lon_name.c_str(), s.lon.size(), &dlon));
  ok(nc_def_var(nc, s.lat_name.c_str(), s.coord_type, 1, &dlat, &vlat));
  ok(nc_def_var(nc, s.lon_name.c_str(), s.coord_type, 1, &dlon, &vlon));
  if (!s.lat_units.empty()) {
    ok(nc_put_att_text(nc, vlat, "units", s.lat_units.size(), s.lat_units.c_str()));
  }
  if (!s.lon_units.empty()) {
    ok(nc_put_att_text(nc, vlon, "units", s.lon_units.size(), s.lon_units.c_str()));
  }
  const int dims[2] = {s.lon_first ? dlon : dlat, s.lon_first ? dlat : dlon};
  ok(nc_def_var(nc, s.var.c_str(), s.var_type, 2, dims, &vz));
  for (const auto& [name, value] : s.attributes) {
    // Fill values take the variable's type; scale and offset the unpacked one.
    const bool fill = name == "_FillValue" || name == "missing_value";
    ok(nc_put_att_double(nc, vz, name.c_str(), fill ? s.var_type : NC_DOUBLE, 1, &value));
  }
  if (!s.extra_var.empty()) ok(nc_def_var(nc, s.extra_var.c_str(), NC_DOUBLE, 2, dims, &vx));
  ok(nc_enddef(nc));
  ok(nc_put_var_double(nc, vlat, s.lat.data()));
  ok(nc_put_var_double(nc, vlon, s.lon.data()));
  ok(nc_put_var_double(nc, vz, s.values.data()));
  if (!s.extra_var.empty()) ok(nc_put_var_double(nc, vx, s.values.data()));
  ok(nc_close(nc));
}

std::vector<double> line(double first, double step, int n) {
  std::vector<double> v;
  for (int k = 0; k < n; ++k) v.push_back(first + k * step);
  return v;
}

// 3 latitudes by 4 longitudes; value 10 * row + column, rows south to north.
nc_spec small_grid() {
  nc_spec s;
  s.lat = line(40.0, 0.5, 3);
  s.lon = line(8.0, 0.5, 4);
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 4; ++i) s.values.push_back(10.0 * j + i);
  }
  return s;
}

std::vector<double> small_values() { return small_grid().values; }

TEST(NetcdfGrid, EveryFormatIsRecognisedAndReadAlike) {
  ScratchDir dir;
  const struct {
    const char* name;
    int format;
  } formats[] = {{"classic", NC_CLOBBER},
                 {"offset64", NC_CLOBBER | NC_64BIT_OFFSET},
                 {"data64", NC_CLOBBER | NC_64BIT_DATA},
                 {"netcdf4", NC_CLOBBER | NC_NETCDF4}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    nc_spec s = small_grid();
    s.format = f.format;
    const std::string path = std::string(f.name) + ".grid";  // no .nc: the content decides
    write_nc(path, s);
    EXPECT_TRUE(grid::is_netcdf_file(path));
    const grid::netcdf_grid g = grid::read_netcdf_grid(path, "");
    EXPECT_EQ(g.variable, "z");
    EXPECT_EQ(g.nx(), 4);
    EXPECT_EQ(g.ny(), 3);
    EXPECT_EQ(g.lat.coord, line(40.0, 0.5, 3));
    EXPECT_EQ(g.lon.coord, line(8.0, 0.5, 4));
    EXPECT_EQ(g.lat.step(), 0.5);
    EXPECT_EQ(g.lon.step(), 0.5);
    EXPECT_FALSE(g.lat_flipped);
    EXPECT_EQ(g.values, small_values());
  }
}

// Each layout gives the same grid: south to north, west to east.
TEST(NetcdfGrid, LayoutsOfGmtAndXarrayGiveTheSameGrid) {
  ScratchDir dir;
  struct layout {
    const char* name;
    void (*change)(nc_spec&);
  };
  const layout layouts[] = {
      {"decreasing latitude",
       [](nc_spec& s) {
         s.lat = line(41.0, -0.5, 3);
         std::vector<double> v;
         for (int jf = 0; jf < 3; ++jf) {
           for (int i = 0; i < 4; ++i) v.push_back(10.0 * (2 - jf) + i);
         }
         s.values = v;
       }},
      {"longitude first",
       [](nc_spec& s) {
         s.lon_first = true;
         std::vector<double> v;
         for (int i = 0; i < 4; ++i) {
           for (int j = 0; j < 3; ++j) v.push_back(10.0 * j + i);
         }
         s.values = v;
       }},
      {"x and y without units (GMT, Cartesian)",
       [](nc_spec& s) {
         s.lat_name = "y";
         s.lon_name = "x";
         s.lat_units.clear();
         s.lon_units.clear();
       }},
      {"unknown names, COARDS order",
       [](nc_spec& s) {
         s.lat_name = "row";
         s.lon_name = "col";
         s.lat_units.clear();
         s.lon_units.clear();
       }},
      {"units decide over names",
       [](nc_spec& s) {
         s.lat_name = "b";
         s.lon_name = "a";
         s.lon_first = true;
         std::vector<double> v;
         for (int i = 0; i < 4; ++i) {
           for (int j = 0; j < 3; ++j) v.push_back(10.0 * j + i);
         }
         s.values = v;
       }},
      {"short integers packed by scale and offset",
       [](nc_spec& s) {
         s.var_type = NC_SHORT;
         s.attributes = {{"scale_factor", 0.5}, {"add_offset", 100.0}};
         for (double& v : s.values) v = (v - 100.0) / 0.5;
       }},
      {"float coordinates", [](nc_spec& s) { s.coord_type = NC_FLOAT; }},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    nc_spec s = small_grid();
    l.change(s);
    write_nc("g.nc", s);
    const grid::netcdf_grid g = grid::read_netcdf_grid("g.nc", "");
    EXPECT_EQ(g.values, small_values());
    EXPECT_EQ(g.lat.coord, line(40.0, 0.5, 3));
    EXPECT_EQ(g.lon.coord, line(8.0, 0.5, 4));
  }
}

// Single-precision coordinates far from zero carry rounding well beyond a fraction of a small
// step; the allowance for their type must take it.
TEST(NetcdfGrid, FloatCoordinatesAtLargeLongitudesAreRegular) {
  ScratchDir dir;
  nc_spec s;
  s.coord_type = NC_FLOAT;
  s.lat = line(-10.0, 0.01, 5);
  s.lon = line(350.0, 0.01, 900);
  s.values.assign(5 * 900, 1.0);
  write_nc("f.nc", s);
  const grid::netcdf_grid g = grid::read_netcdf_grid("f.nc", "");
  EXPECT_EQ(g.nx(), 900);
  EXPECT_NEAR(g.lon.step(), 0.01, 1e-7);
}

TEST(NetcdfGrid, RefusalsNameTheFileAndTheCause) {
  ScratchDir dir;
  struct refusal {
    const char* name;
    void (*change)(nc_spec&);
    std::string var;
    std::string message;
  };
  const refusal cases[] = {
      {"fill value", [](nc_spec& s) {
         s.attributes = {{"_FillValue", -9999.0}};
         s.values[1 * 4 + 2] = -9999.0;
       }, "", "g.nc: node z[1][2] at latitude 40.5, longitude 9 is the _FillValue -9999; "
              "every node needs a value"},
      {"missing value", [](nc_spec& s) {
         s.attributes = {{"missing_value", 7.0}};
         s.values[3] = 7.0;
       }, "", "node z[0][3] at latitude 40, longitude 9.5 is the missing_value 7"},
      {"default fill (value never written)", [](nc_spec& s) {
         s.values[0] = NC_FILL_FLOAT;
       }, "", "node z[0][0] at latitude 40, longitude 8 is the default fill value"},
      {"NaN, position in the file's own order", [](nc_spec& s) {
         s.lat = line(41.0, -0.5, 3);
         s.values[0] = std::nan("");
       }, "", "node z[0][0] at latitude 41, longitude 8 is NaN"},
      {"infinity", [](nc_spec& s) {
         s.var_type = NC_DOUBLE;
         s.values[5] = HUGE_VAL;
       },
       "", "node z[1][1] at latitude 40.5, longitude 8.5 is not finite (inf)"},
      {"irregular latitude", [](nc_spec& s) { s.lat = {40.0, 40.6, 41.0}; },
       "", "latitude 'lat' is not regularly spaced: lat[1] = 40.6, a spacing of 0.5 puts it at "
           "40.5"},
      {"repeated longitude", [](nc_spec& s) { s.lon = {8.0, 8.0, 8.0, 8.0}; },
       "", "longitude 'lon' starts and ends at 8"},
      {"decreasing longitude", [](nc_spec& s) { s.lon = line(9.5, -0.5, 4); },
       "", "longitude 'lon' decreases; grideval needs it west to east"},
      {"two latitudes", [](nc_spec& s) { s.lon_units = "degrees_north"; },
       "", "both dimensions of 'z' are latitude"},
      {"several variables", [](nc_spec& s) { s.extra_var = "w"; },
       "", "holds several 2-D variables (z, w); pick one with --var"},
      {"no such variable", [](nc_spec&) {}, "depth",
       "has no variable 'depth' (2-D variables: z)"},
      {"a coordinate is not a grid", [](nc_spec&) {}, "lat",
       "variable 'lat' is not a 2-D numeric variable on two coordinate variables (it has 1 "
       "dimension)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nc_spec s = small_grid();
    c.change(s);
    write_nc("g.nc", s);
    try {
      grid::read_netcdf_grid("g.nc", c.var);
      ADD_FAILURE() << "accepted";
    } catch (const grid::grid_file_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), ::testing::StartsWith("g.nc: "));
    }
  }
}

TEST(NetcdfGrid, VarPicksOneOfSeveral) {
  ScratchDir dir;
  nc_spec s = small_grid();
  s.extra_var = "w";
  write_nc("g.nc", s);
  EXPECT_EQ(grid::read_netcdf_grid("g.nc", "w").variable, "w");
  EXPECT_EQ(grid::read_netcdf_grid("g.nc", "w").values, small_values());
}

TEST(NetcdfGrid, NoGridVariableAndBrokenFilesAreRefused) {
  ScratchDir dir;
  int nc = 0, d = 0, v = 0;
  ok(nc_create("one.nc", NC_CLOBBER, &nc));
  ok(nc_def_dim(nc, "t", 3, &d));
  ok(nc_def_var(nc, "t", NC_DOUBLE, 1, &d, &v));
  ok(nc_close(nc));
  EXPECT_THROW(
      {
        try {
          grid::read_netcdf_grid("one.nc", "");
        } catch (const grid::grid_file_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("holds no 2-D numeric variable"));
          throw;
        }
      },
      grid::grid_file_error);
  write_file("cut.nc", std::string("CDF\x01", 4) + "garbage");
  EXPECT_TRUE(grid::is_netcdf_file("cut.nc"));
  EXPECT_THROW(grid::read_netcdf_grid("cut.nc", ""), grid::grid_file_error);
}

// A longitude wraps when it is an angle on the globe: degrees east, or named as longitude
// without units of length; an x axis of a projection never does.
TEST(NetcdfGrid, TheLongitudeIsGeographicByItsUnitsOrName) {
  ScratchDir dir;
  const struct {
    const char* lat_name;
    const char* lat_units;
    const char* lon_name;
    const char* lon_units;
    bool geographic;
  } cases[] = {
      {"lat", "degrees_north", "lon", "degrees_east", true},
      {"y", "degrees_north", "x", "degrees_east", true},
      {"lat", "", "lon", "", true},
      {"lat", "", "Longitude", "degrees", true},
      {"y", "m", "x", "m", false},
      {"y", "", "x", "", false},
      {"northing", "km", "lon", "km", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lon_name << " in '" << c.lon_units << "'");
    nc_spec s = small_grid();
    s.lat_name = c.lat_name;
    s.lat_units = c.lat_units;
    s.lon_name = c.lon_name;
    s.lon_units = c.lon_units;
    write_nc("g.nc", s);
    const grid::netcdf_grid g = grid::read_netcdf_grid("g.nc", "");
    EXPECT_EQ(g.lon.coord, s.lon);
    EXPECT_EQ(g.lon_geographic, c.geographic);
  }
}

// The program reads a netCDF grid as it reads the same values as text, whatever the layout.
TEST(NetcdfGridProgram, SameValuesAsTheTextGrid) {
  ScratchDir dir;
  write_file("q.dat", "40 8\n40.3 8.9\n40.75 9.2\n41 9.5\n39 9\n40.5 9.6\n");
  std::string text;
  for (double v : small_values()) text += std::to_string(v * 123.25) + "\n";
  write_file("small.txt", text);
  nc_spec s = small_grid();
  for (double& v : s.values) v *= 123.25;
  s.var_type = NC_DOUBLE;
  write_nc("straight.nc", s);
  nc_spec flipped = s;
  flipped.lat = line(41.0, -0.5, 3);
  for (int jf = 0; jf < 3; ++jf) {
    for (int i = 0; i < 4; ++i) {
      flipped.values[static_cast<std::size_t>(jf * 4 + i)] =
          s.values[static_cast<std::size_t>((2 - jf) * 4 + i)];
    }
  }
  write_nc("flipped.nc", flipped);
  for (const char* format : {"fixed", "full"}) {
    SCOPED_TRACE(format);
    const std::vector<std::string> common = {"--input", "q.dat", "--output", "-", "--format",
                                             format};
    std::vector<std::string> from_text = {"--grid", "small.txt", "--nodes", "4", "3",
                                          "--origin", "40", "8", "--step", "0.5"};
    from_text.insert(from_text.end(), common.begin(), common.end());
    const auto t = testing_support::run_program(GRIDEVAL_EXE, from_text, dir.path());
    ASSERT_EQ(t.status, 0) << t.err;
    for (const char* nc : {"straight.nc", "flipped.nc"}) {
      std::vector<std::string> from_nc = {"--grid", nc};
      from_nc.insert(from_nc.end(), common.begin(), common.end());
      const auto n = testing_support::run_program(GRIDEVAL_EXE, from_nc, dir.path());
      EXPECT_EQ(n.status, 0) << n.err;
      EXPECT_EQ(n.out, t.out) << nc;
    }
  }
}

TEST(NetcdfGridProgram, OptionsMustAgreeWithTheFile) {
  ScratchDir dir;
  write_file("q.dat", "40 8\n");
  write_nc("g.nc", small_grid());
  nc_spec wide = small_grid();
  wide.lat = line(40.0, 0.25, 3);
  write_nc("wide.nc", wide);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--grid", "g.nc", "--nodes", "4", "3", "--origin", "40", "8", "--step", "0.5"}, 0, ""},
      // Within the tolerance; the query on the file's first node is then just outside.
      {{"--grid", "g.nc", "--origin", "40.00001", "8"}, 0,
       "grideval: 1 of 1 point was outside the grid (latitude 40.00001 to 41.00001, longitude 8 "
       "to 9.5)"},
      {{"--grid", "g.nc", "--nodes", "3", "4"}, 65,
       "grideval: g.nc: --nodes 3 4 contradicts the file: 'z' has 4 x 3 nodes"},
      {{"--grid", "g.nc", "--origin", "40", "8.25"}, 65,
       "grideval: g.nc: --origin LON0 8.25 contradicts the file: its first longitude is "
       "lon[0] = 8"},
      {{"--grid", "g.nc", "--origin", "39", "8"}, 65,
       "grideval: g.nc: --origin LAT0 39 contradicts the file: its first latitude is lat[0] = 40"},
      {{"--grid", "g.nc", "--step", "0.25"}, 65,
       "grideval: g.nc: --step 0.25 contradicts the file: its longitude spacing is 0.5 "
       "(lon[1] = 8.5)"},
      // Two spacings are the file's, or the options' where they agree with it.
      {{"--grid", "wide.nc"}, 0, ""},
      {{"--grid", "wide.nc", "--step", "0.25", "0.5"}, 0, ""},
      {{"--grid", "wide.nc", "--step", "0.5"}, 65,
       "grideval: wide.nc: --step 0.5 contradicts the file: its latitude spacing is 0.25 "
       "(lat[1] = 40.25)"},
      {{"--grid", "wide.nc", "--step", "0.25", "0.25"}, 65,
       "grideval: wide.nc: --step DLON 0.25 contradicts the file: its longitude spacing is 0.5 "
       "(lon[1] = 8.5)"},
      {{"--grid", "wide.nc", "--step", "0.5", "0.5"}, 65,
       "grideval: wide.nc: --step DLAT 0.5 contradicts the file: its latitude spacing is 0.25 "
       "(lat[1] = 40.25)"},
      {{"--grid", "g.nc", "--order", "5", "3"}, 65,
       "grideval: g.nc: 'z' has 4 x 3 nodes, too few for orders 5 x 3"},
      {{"--grid", "g.nc", "--var", "w"}, 65, "grideval: g.nc: has no variable 'w' (2-D "
                                             "variables: z)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--input", "q.dat", "--output", "out.txt"});
    SCOPED_TRACE(args[2]);
    const auto r = testing_support::run_program(GRIDEVAL_EXE, args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testing_support::first_line(r.err), c.err);
    EXPECT_EQ(testing_support::file_exists("out.txt"), c.status == 0);
    std::remove("out.txt");
  }
}

// A grid written by GMT itself, where GMT is installed.
TEST(NetcdfGrid, GmtGrdmathGrid) {
  if (std::system("command -v gmt >/dev/null 2>&1") != 0) GTEST_SKIP() << "gmt is not installed";
  ScratchDir dir;
  ASSERT_EQ(std::system("gmt grdmath -R6/7/37/38 -I0.25 X Y MUL = gmt.nc >/dev/null 2>&1"), 0);
  const grid::netcdf_grid g = grid::read_netcdf_grid("gmt.nc", "");
  ASSERT_EQ(g.nx(), 5);
  ASSERT_EQ(g.ny(), 5);
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 5; ++i) {
      const double lon = 6.0 + 0.25 * i, lat = 37.0 + 0.25 * j;
      EXPECT_FLOAT_EQ(static_cast<float>(g.values[static_cast<std::size_t>(j * 5 + i)]),
                      static_cast<float>(lon * lat));
    }
  }
}

#else

TEST(NetcdfGrid, BuiltWithoutNetcdf) {
  EXPECT_FALSE(grid::netcdf_supported());
  GTEST_SKIP() << "this build reads no netCDF grids";
}

#endif

}  // namespace
