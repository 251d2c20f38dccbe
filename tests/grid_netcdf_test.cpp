// The netCDF grid reader on small files written here with the netCDF library: the layouts GMT
// and xarray write, the signatures of the four formats, and each reason to refuse a file.
#include <gridspline/grid/detail/netcdf_classic.h>
#include <gridspline/grid/netcdf_grid.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

#if GRID_HAVE_NETCDF
#include <netcdf.h>

#include "support/netcdf_fixture.h"
#endif

using namespace gridspline;

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;
using ::testing::HasSubstr;

// Six paths that must all answer false, and none may throw or hang: plain text, a file shorter
// than the signature, a wrong version byte, a path that does not exist, a FIFO and a directory.
TEST(NetcdfSignature, TextMissingShortAndPipesAreNotNetcdf) {
  ScratchDir dir;
  write_file("grid.txt", "1.0\n2.0\n");
  // Three bytes match the start of the signature but leave out the version byte that completes it.
  write_file("short.nc", "CDF");
  // The version byte is 3, while the netCDF-3 family uses 1, 2 and 5, so the first three letters
  // alone must not be enough.
  write_file("wrong.nc", "CDF\x03rest");
  // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would hang
  // the whole test run. ASSERT, because without the FIFO the check on "pipe" below would pass as
  // one more missing file.
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  EXPECT_FALSE(grid::is_netcdf_file("grid.txt"));
  EXPECT_FALSE(grid::is_netcdf_file("short.nc"));
  EXPECT_FALSE(grid::is_netcdf_file("wrong.nc"));
  EXPECT_FALSE(grid::is_netcdf_file("missing.nc"));
  EXPECT_FALSE(grid::is_netcdf_file("pipe"));  // opened without blocking, never read
  // A directory can be opened read-only on POSIX, but reading it fails, so a successful open must
  // not be taken for a file.
  EXPECT_FALSE(grid::is_netcdf_file("."));
}

#if GRID_HAVE_NETCDF

using netcdf_fixture::line;
using netcdf_fixture::nc_spec;
using netcdf_fixture::ok;
using netcdf_fixture::small_grid;
using netcdf_fixture::small_values;
using netcdf_fixture::write_nc;

// Writes the same small grid once per entry of kFormats and expects identical results, so a
// difference between the classic parser and the netCDF-4 path shows up under the format's name.
TEST(NetcdfGrid, EveryFormatIsRecognisedAndReadAlike) {
  ScratchDir dir;
  for (const auto& f : netcdf_fixture::kFormats) {
    SCOPED_TRACE(f.name);
    nc_spec s = small_grid();
    s.format = f.format;
    const std::string path = std::string(f.name) + ".grid";  // no .nc: the content decides
    write_nc(path, s);
    EXPECT_TRUE(grid::is_netcdf_file(path));
    // An empty variable name asks the reader to choose; it can here because z is the one 2-D
    // variable.
    const grid::netcdf_grid g = grid::read_netcdf_grid(path, "");
    EXPECT_EQ(g.variable, "z");
    EXPECT_EQ(g.nx(), 4);
    EXPECT_EQ(g.ny(), 3);
    // Exact comparison is sound because multiples of 0.5 have exact binary forms: the latitudes
    // are 40, 40.5 and 41, and the longitudes run from 8 to 9.5.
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
    // Each change starts from a fresh small_grid() and rewrites what the file stores, never what
    // the test expects. The expected node in row j, column i is 10 * j + i, stored row by row from
    // the south.
    const char* name;
    void (*change)(nc_spec&);
  };
  const layout layouts[] = {
      {"decreasing latitude",
       [](nc_spec& s) {
         s.lat = line(41.0, -0.5, 3);
         std::vector<double> v;
         // File row jf holds grid row 2 - jf: the first row written is 20 to 23 at latitude 41,
         // and the last is 0 to 3 at latitude 40. The reader has to turn the rows as well as the
         // axis.
         for (int jf = 0; jf < 3; ++jf) {
           for (int i = 0; i < 4; ++i) v.push_back(10.0 * (2 - jf) + i);
         }
         s.values = v;
       }},
      {"longitude first",
       [](nc_spec& s) {
         // With longitude as the outer dimension the file holds the transposed grid, starting 0,
         // 10, 20, 1, 11, 21. A reader that took the order as given would put 10 where 1 belongs.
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
         // Without units the reader has just the names x and y to tell the axes apart.
         s.lat_units.clear();
         s.lon_units.clear();
       }},
      {"unknown names, COARDS order",
       [](nc_spec& s) {
         s.lat_name = "row";
         s.lon_name = "col";
         // Neither units nor names help here, so the position of the dimensions decides: latitude
         // first, longitude second.
         s.lat_units.clear();
         s.lon_units.clear();
       }},
      {"units decide over names",
       [](nc_spec& s) {
         s.lat_name = "b";
         s.lon_name = "a";
         // Longitude comes first here, so a fallback to dimension order would swap the axes; the
         // units are the one clue that gives the right answer.
         s.lon_first = true;
         std::vector<double> v;
         for (int i = 0; i < 4; ++i) {
           for (int j = 0; j < 3; ++j) v.push_back(10.0 * j + i);
         }
         s.values = v;
       }},
      {"short integers packed by scale and offset",
       [](nc_spec& s) {
         // s.values are the raw numbers stored, so they are packed by hand: 0 becomes (0 - 100) /
         // 0.5 = -200 and 23 becomes -154. All are whole numbers that fit a short, and 0.5 * -200
         // + 100 gives back exactly 0.
         s.var_type = NC_SHORT;
         s.attributes = {{"scale_factor", 0.5}, {"add_offset", 100.0}};
         for (double& v : s.values) v = (v - 100.0) / 0.5;
       }},
      {"float coordinates", [](nc_spec& s) { s.coord_type = NC_FLOAT; }},
  };
  // Each pass overwrites g.nc, and the trace names the layout that failed.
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
  // The axis ends at 350 + 899 * 0.01 = 358.99. Between 256 and 512 neighbouring floats are 2^-15,
  // about 3.1e-5, apart, so each longitude can be off by about 1.5e-5, or 0.15% of the step.
  s.lon = line(350.0, 0.01, 900);
  s.values.assign(5 * 900, 1.0);
  write_nc("f.nc", s);
  const grid::netcdf_grid g = grid::read_netcdf_grid("f.nc", "");
  EXPECT_EQ(g.nx(), 900);
  // The bound is tighter than the rounding of a single coordinate. Two end points each off by
  // 1.5e-5 over 899 intervals move the step by at most about 3.4e-8, whereas a step taken from the
  // first two longitudes would miss by about 1e-5.
  EXPECT_NEAR(g.lon.step(), 0.01, 1e-7);
}

// Each case spoils small_grid() in one way, or asks for an unsuitable variable, and must raise
// grid_file_error with text that lets a user find the place in the file.
TEST(NetcdfGrid, RefusalsNameTheFileAndTheCause) {
  ScratchDir dir;
  struct refusal {
    const char* name;
    void (*change)(nc_spec&);
    // The variable asked for; empty lets the reader choose. The message is a fragment that must
    // occur somewhere in the error text.
    std::string var;
    std::string message;
  };
  const refusal cases[] = {
      {"fill value", [](nc_spec& s) {
         s.attributes = {{"_FillValue", -9999.0}};
         // Index 1 * 4 + 2 = 6 is row 1, column 2 of the 3 x 4 grid, hence latitude 40 + 0.5 =
         // 40.5 and longitude 8 + 2 * 0.5 = 9 in the message.
         s.values[1 * 4 + 2] = -9999.0;
       }, "", "g.nc: node z[1][2] at latitude 40.5, longitude 9 is the _FillValue -9999; "
              "every node needs a value"},
      {"missing value", [](nc_spec& s) {
         s.attributes = {{"missing_value", 7.0}};
         // The grid has no 7 of its own (its values are 0 to 3, 10 to 13 and 20 to 23), so the
         // node at index 3 is the one match.
         s.values[3] = 7.0;
       }, "", "node z[0][3] at latitude 40, longitude 9.5 is the missing_value 7"},
      {"default fill (value never written)", [](nc_spec& s) {
         // This case sets no _FillValue, so the reader has to know the library's default fill for
         // the variable's type.
         s.values[0] = NC_FILL_FLOAT;
       }, "", "node z[0][0] at latitude 40, longitude 8 is the default fill value"},
      {"NaN, position in the file's own order", [](nc_spec& s) {
         // The rows are turned to south first on reading, but the message must still say z[0][0]
         // at latitude 41, where the node stands in the file, rather than its place in the turned
         // grid.
         s.lat = line(41.0, -0.5, 3);
         s.values[0] = std::nan("");
       }, "", "node z[0][0] at latitude 41, longitude 8 is NaN"},
      {"infinity", [](nc_spec& s) {
         s.var_type = NC_DOUBLE;
         // Index 5 is row 1, column 1. Infinity is neither NaN nor a fill value, so it needs a
         // check and a message of its own.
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
      // Returning normally reaches ADD_FAILURE. An exception of another type is not caught here
      // and fails the test through the framework.
      grid::read_netcdf_grid("g.nc", c.var);
      ADD_FAILURE() << "accepted";
    } catch (const grid::grid_file_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // Most expected fragments leave out the file name, so the prefix is checked separately for
      // all cases.
      EXPECT_THAT(e.what(), ::testing::StartsWith("g.nc: "));
    }
  }
}

// The file that is refused as ambiguous with an empty name is accepted once the caller names the
// variable.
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
  // Built with the library directly because the fixture writes a 2-D grid: this file has a single
  // 1-D variable on its own dimension.
  ok(nc_create("one.nc", NC_CLOBBER, &nc));
  ok(nc_def_dim(nc, "t", 3, &d));
  ok(nc_def_var(nc, "t", NC_DOUBLE, 1, &d, &v));
  ok(nc_close(nc));
  // The inner catch checks the text and rethrows; without the rethrow EXPECT_THROW would see no
  // exception and fail.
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
  // Four correct signature bytes followed by rubbish. Recognition looks at the signature, so it
  // says yes, and the damage must come out as grid_file_error from the reader.
  write_file("cut.nc", std::string("CDF\x01", 4) + "garbage");
  EXPECT_TRUE(grid::is_netcdf_file("cut.nc"));
  EXPECT_THROW(grid::read_netcdf_grid("cut.nc", ""), grid::grid_file_error);
}

// The program reads a netCDF grid as it reads the same values as text, whatever the layout.
TEST(NetcdfGridProgram, SameValuesAsTheTextGrid) {
  ScratchDir dir;
  // The points cover a node (40 8), points between nodes, the far corner (41 9.5) and two outside
  // the grid: 39 9 lies south of it and 40.5 9.6 east of it. The treatment of outside points is
  // therefore compared too.
  write_file("q.dat", "40 8\n40.3 8.9\n40.75 9.2\n41 9.5\n39 9\n40.5 9.6\n");
  std::string text;
  // std::to_string keeps six decimals, and multiples of 123.25 need at most two, such as 23 *
  // 123.25 = 2834.75. The text grid thus loses nothing and the outputs can match exactly.
  for (double v : small_values()) text += std::to_string(v * 123.25) + "\n";
  write_file("small.txt", text);
  nc_spec s = small_grid();
  for (double& v : s.values) v *= 123.25;
  s.var_type = NC_DOUBLE;
  write_nc("straight.nc", s);
  // Copied after the values are scaled and the type is set, so both files hold the same data and
  // differ in row order alone.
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
    // A text grid carries no shape or position, so nodes, origin and step come from the command
    // line; the netCDF runs below take them from the file.
    std::vector<std::string> from_text = {"--grid", "small.txt", "--nodes", "4", "3",
                                          "--origin", "40", "8", "--step", "0.5"};
    from_text.insert(from_text.end(), common.begin(), common.end());
    const auto t = testing_support::run_program(GRIDEVAL_EXE, from_text, dir.path());
    // ASSERT, since without a good reference output the comparisons below would mean nothing.
    ASSERT_EQ(t.status, 0) << t.err;
    for (const char* nc : {"straight.nc", "flipped.nc"}) {
      std::vector<std::string> from_nc = {"--grid", nc};
      from_nc.insert(from_nc.end(), common.begin(), common.end());
      const auto n = testing_support::run_program(GRIDEVAL_EXE, from_nc, dir.path());
      EXPECT_EQ(n.status, 0) << n.err;
      // The printed output must be the same text, not merely close numbers, in both formats.
      EXPECT_EQ(n.out, t.out) << nc;
    }
  }
}

// Options that repeat what the file says are allowed within a tolerance. A contradiction ends with
// status 65 and a message giving both sides, so a wrong grid is not evaluated silently.
TEST(NetcdfGridProgram, OptionsMustAgreeWithTheFile) {
  ScratchDir dir;
  write_file("q.dat", "40 8\n");
  write_nc("g.nc", small_grid());
  nc_spec wide = small_grid();
  // Latitude now steps by 0.25 and longitude still by 0.5, which the reader accepts but the
  // program, with one step for both axes, does not.
  wide.lat = line(40.0, 0.25, 3);
  write_nc("wide.nc", wide);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--grid", "g.nc", "--nodes", "4", "3", "--origin", "40", "8", "--step", "0.5"}, 0, ""},
      {{"--grid", "g.nc", "--origin", "40.00001", "8"}, 0, ""},  // within the tolerance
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
      {{"--grid", "wide.nc"}, 65,
       "grideval: wide.nc: latitude spacing 0.25 differs from longitude spacing 0.5; grideval "
       "needs one spacing for both axes"},
      {{"--grid", "g.nc", "--order", "5", "3"}, 65,
       "grideval: g.nc: 'z' has 4 x 3 nodes, too few for orders 5 x 3"},
      {{"--grid", "g.nc", "--var", "w"}, 65, "grideval: g.nc: has no variable 'w' (2-D "
                                             "variables: z)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--input", "q.dat", "--output", "out.txt"});
    // The index is valid because the common arguments are already appended: the case with just
    // "--grid wide.nc" has "--input" in this place.
    SCOPED_TRACE(args[2]);
    const auto r = testing_support::run_program(GRIDEVAL_EXE, args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testing_support::first_line(r.err), c.err);
    // The output file must exist exactly when the run succeeded; a refused grid leaves none
    // behind.
    EXPECT_EQ(testing_support::file_exists("out.txt"), c.status == 0);
    // Removed so that the output of a successful case cannot be mistaken for one left by the next,
    // refused case.
    std::remove("out.txt");
  }
}

// A grid written by GMT itself, where GMT is installed.
TEST(NetcdfGrid, GmtGrdmathGrid) {
  if (std::system("command -v gmt >/dev/null 2>&1") != 0) GTEST_SKIP() << "gmt is not installed";
  ScratchDir dir;
  // One degree at 0.25 spacing gives 1 / 0.25 + 1 = 5 nodes per axis. The expression is in reverse
  // Polish order, so each node holds longitude times latitude.
  ASSERT_EQ(std::system("gmt grdmath -R6/7/37/38 -I0.25 X Y MUL = gmt.nc >/dev/null 2>&1"), 0);
  const grid::netcdf_grid g = grid::read_netcdf_grid("gmt.nc", "");
  ASSERT_EQ(g.nx(), 5);
  ASSERT_EQ(g.ny(), 5);
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 5; ++i) {
      const double lon = 6.0 + 0.25 * i, lat = 37.0 + 0.25 * j;
      // Row 0 must be latitude 37, the southern edge, whatever order GMT stored. Both sides are
      // narrowed to float because GMT writes single precision by default.
      EXPECT_FLOAT_EQ(static_cast<float>(g.values[static_cast<std::size_t>(j * 5 + i)]),
                      static_cast<float>(lon * lat));
    }
  }
}

// The library's own netCDF-3 files end where their header says their last value ends (padding
// to 4 bytes aside), with and without record variables.
TEST(NetcdfClassicLayout, DataEndIsWhereTheLibrarysFilesEnd) {
  ScratchDir dir;
  struct shape {
    const char* name;
    nc_type type;
    int record_vars;  // variables on an unlimited dimension of 3 records, after the grid
  };
  // The byte grid has 3 * 5 = 15 bytes and so needs one byte of padding. A lone record variable of
  // shorts is the special case of the classic format: its 6-byte records are packed without
  // padding, while two record variables are each padded to 4 bytes within a record.
  const shape shapes[] = {{"float grid", NC_FLOAT, 0}, {"byte grid", NC_BYTE, 0},
                          {"one short record variable", NC_FLOAT, 1},
                          {"two record variables", NC_SHORT, 2}};
  for (const auto& f : {netcdf_fixture::kFormats[0], netcdf_fixture::kFormats[1],
                        netcdf_fixture::kFormats[2]}) {
    for (const shape& s : shapes) {
      SCOPED_TRACE(std::string(f.name) + ", " + s.name);
      int nc = 0, dlat = 0, dlon = 0, dt = 0, v = 0;
      ok(nc_create("l.nc", f.format, &nc));
      ok(nc_def_dim(nc, "lat", 3, &dlat));
      ok(nc_def_dim(nc, "lon", 5, &dlon));
      // The unlimited dimension is defined in all shapes, even those with no variable on it; these
      // must report zero records.
      ok(nc_def_dim(nc, "time", NC_UNLIMITED, &dt));
      const int dims[2] = {dlat, dlon};
      ok(nc_def_var(nc, "z", s.type, 2, dims, &v));
      for (int r = 0; r < s.record_vars; ++r) {
        int rv = 0;
        const int rdims[2] = {dt, dlat};
        // Variable a lies on time and latitude, so a record holds three shorts; b uses the first
        // entry of rdims alone and holds one short per record.
        ok(nc_def_var(nc, r == 0 ? "a" : "b", NC_SHORT, r == 0 ? 2 : 1, rdims, &rv));
      }
      // The netCDF-3 formats need define mode to end before any data is written.
      ok(nc_enddef(nc));
      // Despite its name the buffer holds ones. Its 15 elements match the grid exactly and exceed
      // the 9 and 3 values the record variables take.
      const std::vector<double> zeros(15, 1.0);
      ok(nc_put_var_double(nc, v, zeros.data()));
      for (int r = 0; r < s.record_vars; ++r) {
        const std::size_t start[2] = {0, 0}, count[2] = {3, 3};
        // Variable ids follow the order of definition: z is 0, so a is 1 and b is 2. Writing three
        // records is what makes the record count 3; for b the second entries of start and count
        // are not used.
        ok(nc_put_vara_double(nc, 1 + r, start, count, zeros.data()));
      }
      ok(nc_close(nc));
      const int fd = ::open("l.nc", O_RDONLY);
      ASSERT_GE(fd, 0);
      grid::classic_layout layout;
      std::string why;
      // EXPECT rather than ASSERT, so that a failure still reaches the close: the test owns the
      // descriptor.
      EXPECT_TRUE(grid::read_classic_layout(fd, layout, why)) << why;
      ::close(fd);
      // The version is the fourth signature byte: 5 for 64-bit data, 2 for 64-bit offsets, 1 for
      // the classic format.
      EXPECT_EQ(layout.version, f.format & NC_64BIT_DATA ? 5 : f.format & NC_64BIT_OFFSET ? 2 : 1);
      EXPECT_EQ(layout.records, s.record_vars > 0 ? 3u : 0u);
      EXPECT_LE(layout.data_end, layout.file_size);
      EXPECT_LT(layout.file_size - layout.data_end, 4u);
    }
  }
}

// A copy cut short would read zeros for the missing values: each netCDF-3 format is refused
// whatever it lost, down to its header.
TEST(NetcdfGrid, TruncatedNetcdf3FilesAreRefused) {
  ScratchDir dir;
  for (const auto& f : {netcdf_fixture::kFormats[0], netcdf_fixture::kFormats[1],
                        netcdf_fixture::kFormats[2]}) {
    nc_spec s = small_grid();
    s.format = f.format;
    write_nc("whole.nc", s);
    const std::string whole = netcdf_fixture::file_bytes("whole.nc");
    EXPECT_EQ(grid::read_netcdf_grid("whole.nc", "").values, small_values());
    // Losing a single byte must be enough for refusal; the larger cuts take away whole values.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{8}, std::size_t{40}}) {
      SCOPED_TRACE(std::string(f.name) + ", less " + std::to_string(cut));
      netcdf_fixture::put_bytes("cut.nc", whole.substr(0, whole.size() - cut));
      try {
        grid::read_netcdf_grid("cut.nc", "");
        ADD_FAILURE() << "accepted";
      } catch (const grid::grid_file_error& e) {
        // The message is compared in full, with whole.size() as the end of the data. That holds
        // because this grid needs no padding at the end of the file.
        EXPECT_EQ(std::string(e.what()),
                  "cut.nc: is cut short: its header places data up to byte " +
                      std::to_string(whole.size()) + ", but the file has " +
                      std::to_string(whole.size() - cut) + " bytes (a truncated copy?)");
      }
    }
    // Thirty bytes end within the dimension list in all three formats. In versions 1 and 2 the
    // first dimension ends at byte 28; in version 5 the list starts at byte 24 and its first name
    // length runs to byte 32.
    netcdf_fixture::put_bytes("cut.nc", whole.substr(0, 30));
    EXPECT_THROW(
        {
          try {
            grid::read_netcdf_grid("cut.nc", "");
          } catch (const grid::grid_file_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("cut.nc: is cut short inside its header"));
            throw;
          }
        },
        grid::grid_file_error);
  }
  // HDF5 checks a netCDF-4 file's length against its superblock itself.
  nc_spec s = small_grid();
  s.format = NC_CLOBBER | NC_NETCDF4;
  write_nc("whole.nc", s);
  const std::string whole = netcdf_fixture::file_bytes("whole.nc");
  netcdf_fixture::put_bytes("cut.nc", whole.substr(0, whole.size() - 1));
  // Here the exception type alone is checked, since the length check, and so its wording, is the
  // library's.
  EXPECT_THROW(grid::read_netcdf_grid("cut.nc", ""), grid::grid_file_error);
}

// Lengths patched into a 64-bit data header: a negative one is a damaged header, a huge one
// places data far past the end of the file. Neither reaches an allocation.
TEST(NetcdfGrid, PatchedDimensionLengthsAreRefused) {
  ScratchDir dir;
  nc_spec s = small_grid();
  s.format = NC_CLOBBER | NC_64BIT_DATA;
  write_nc("g.nc", s);
  const std::string whole = netcdf_fixture::file_bytes("g.nc");
  // magic 4, numrecs 8, tag 4, count 8, then "lat": name length 8, name 4, length 8, and
  // "lon": name length 8, name 4; its length is at byte 56.
  ASSERT_EQ(whole.substr(52, 3), "lon");
  // The field is read as a signed number: 2^63 is the most negative value and all ones is -1. 2^40
  // columns still give a representable byte count, so the file merely looks short. 2^62 columns
  // times 3 rows already exceed the signed 64-bit range and must be caught before the product is
  // used.
  const struct {
    std::uint64_t length;
    const char* message;
  } cases[] = {
      {std::uint64_t{1} << 63, "g2.nc: has a damaged netCDF header (a negative dimension length"},
      {~std::uint64_t{0}, "g2.nc: has a damaged netCDF header (a negative dimension length"},
      {std::uint64_t{1} << 40, "g2.nc: is cut short: its header places data up to byte"},
      {std::uint64_t{1} << 62, "g2.nc: has a damaged netCDF header (a variable of more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string bytes = whole;
    // Header numbers are big-endian, so k = 0 takes the top byte with a shift of 56. For 2^40 the
    // single 1 lands at k = 2, byte 58 of the file.
    for (int k = 0; k < 8; ++k) bytes[56 + k] = static_cast<char>(c.length >> (8 * (7 - k)));
    netcdf_fixture::put_bytes("g2.nc", bytes);
    try {
      grid::read_netcdf_grid("g2.nc", "");
      ADD_FAILURE() << "accepted";
    } catch (const grid::grid_file_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
    }
  }
}

// Packed and unsigned storage, on the values and on the coordinates: each gives the grid the
// writer meant; a packing attribute that is not a number is refused.
TEST(NetcdfGrid, PackingConventionsApplyToValuesAndCoordinates) {
  ScratchDir dir;
  struct packed {
    const char* name;
    void (*change)(nc_spec&);
    // What the reader must return after unpacking, while change sets the raw numbers that are
    // stored.
    std::vector<double> lat, lon, values;
  };
  const std::vector<double> plain = small_values();
  std::vector<double> high;  // 190 and up: above a signed byte's range
  for (double v : plain) high.push_back(v + 190.0);
  const packed cases[] = {
      {"short coordinates, scale and offset",
       [](nc_spec& s) {
         s.coord_type = NC_SHORT;
         s.coord_attributes = {{"scale_factor", 0.5}, {"add_offset", 30.0}};
         s.lat = line(20.0, 1.0, 3);   // 30 + 0.5 * 20 = 40
         s.lon = line(-44.0, 1.0, 4);  // 30 + 0.5 * -44 = 8
       },
       line(40.0, 0.5, 3), line(8.0, 0.5, 4), plain},
      {"short coordinates in hundredths",
       [](nc_spec& s) {
         s.coord_type = NC_SHORT;
         s.coord_attributes = {{"scale_factor", 0.01}};
         // The expected axis is spelled 4000 * 0.01 rather than 40.0 because the comparison is
         // exact: both sides must go through the same rounded multiplication.
         s.lat = line(4000.0, 50.0, 3);
         s.lon = line(800.0, 50.0, 4);
       },
       {4000 * 0.01, 4050 * 0.01, 4100 * 0.01}, {800 * 0.01, 850 * 0.01, 900 * 0.01, 950 * 0.01},
       plain},
      {"unsigned bytes (xarray's uint8 in a classic file)",
       [](nc_spec& s) {
         s.var_type = NC_BYTE;
         s.text_attributes = {{"_Unsigned", "true"}};
         // An unsigned byte above 127 is stored as the signed byte with the same bits, 256 lower:
         // grid value 0 means 190 and is stored as -66, and 23 means 213 and is stored as -43.
         for (double& v : s.values) v = v + 190.0 > 127.0 ? v + 190.0 - 256.0 : v + 190.0;
       },
       line(40.0, 0.5, 3), line(8.0, 0.5, 4), high},
      {"unsigned bytes, packed",
       [](nc_spec& s) {
         s.var_type = NC_BYTE;
         s.text_attributes = {{"_Unsigned", "TRUE"}};
         // The unsigned reading must come before the scaling: 2 * 190 - 380 = 0, whereas the
         // signed -66 would give -512. The upper-case TRUE must count as true.
         s.attributes = {{"scale_factor", 2.0}, {"add_offset", -380.0}};
         for (double& v : s.values) v = v + 190.0 > 127.0 ? v + 190.0 - 256.0 : v + 190.0;
       },
       line(40.0, 0.5, 3), line(8.0, 0.5, 4),
       [] {
         std::vector<double> v;
         for (double x : small_values()) v.push_back(2.0 * (x + 190.0) - 380.0);
         return v;
       }()},
      {"signed bytes said so",
       [](nc_spec& s) {
         s.var_type = NC_BYTE;
         s.text_attributes = {{"_Unsigned", "false"}};
         // With "false" the stored sign stands: 0 is stored and read back as -100, not as 156.
         for (double& v : s.values) v -= 100.0;
       },
       line(40.0, 0.5, 3), line(8.0, 0.5, 4),
       [] {
         std::vector<double> v;
         for (double x : small_values()) v.push_back(x - 100.0);
         return v;
       }()},
      {"unsigned byte coordinates",
       [](nc_spec& s) {
         s.coord_type = NC_BYTE;
         s.coord_text_attributes = {{"_Unsigned", "true"}};
         // Reading -126 as unsigned gives 130. That is no real latitude, so this case also depends
         // on the reader not limiting latitudes to 90 degrees.
         s.lat = {-126.0, -125.0, -124.0};        // 130..132
         s.lon = {-56.0, -55.0, -54.0, -53.0};    // 200..203
       },
       line(130.0, 1.0, 3), line(200.0, 1.0, 4), plain},
  };
  // The classic format and netCDF-4 stand for the two storage families; the conventions are
  // attributes and must work the same in both.
  for (const auto& f : {netcdf_fixture::kFormats[0], netcdf_fixture::kFormats[3]}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      nc_spec s = small_grid();
      s.format = f.format;
      c.change(s);
      write_nc("p.nc", s);
      const grid::netcdf_grid g = grid::read_netcdf_grid("p.nc", "");
      EXPECT_EQ(g.lat.coord, c.lat);
      EXPECT_EQ(g.lon.coord, c.lon);
      EXPECT_EQ(g.values, c.values);
    }
  }
}

// A text "0.5" must not be converted or ignored, since either would change the grid's values
// without a word. The message names the attribute and the variable that carries it.
TEST(NetcdfGrid, PackingAttributesThatAreNotNumbersAreRefused) {
  ScratchDir dir;
  const struct {
    const char* name;
    void (*change)(nc_spec&);
    const char* message;
  } cases[] = {
      {"scale_factor as text", [](nc_spec& s) { s.text_attributes = {{"scale_factor", "0.5"}}; },
       "p.nc: the scale_factor of 'z' is text; it must be a number"},
      {"add_offset as text on the coordinates",
       [](nc_spec& s) { s.coord_text_attributes = {{"add_offset", "10"}}; },
       "p.nc: the add_offset of 'lat' is text; it must be a number"},
      {"missing_value as text",
       [](nc_spec& s) { s.text_attributes = {{"missing_value", "-9999"}}; },
       "p.nc: the missing_value of 'z' is text; it must be a number"},
      {"_Unsigned neither true nor false",
       [](nc_spec& s) {
         s.var_type = NC_BYTE;
         s.text_attributes = {{"_Unsigned", "yes"}};
       },
       "p.nc: the _Unsigned of 'z' is neither \"true\" nor \"false\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nc_spec s = small_grid();
    c.change(s);
    write_nc("p.nc", s);
    try {
      grid::read_netcdf_grid("p.nc", "");
      ADD_FAILURE() << "accepted";
    } catch (const grid::grid_file_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A small netCDF-4 file may declare any length: the per-axis limit is checked before a
// coordinate or a value is allocated.
TEST(NetcdfGridProgram, HugeDeclaredAxisGivesTheLimitNotMemory) {
  ScratchDir dir;
  int nc = 0, dlat = 0, dlon = 0, vlat = 0, vlon = 0, vz = 0;
  // 2^40 is 1099511627776, the count in the expected message. Doubles for that axis alone would
  // take 8 TiB, so reading before checking could not succeed.
  const std::size_t huge = std::size_t{1} << 40;
  ok(nc_create("huge.nc", NC_CLOBBER | NC_NETCDF4, &nc));
  ok(nc_def_dim(nc, "lat", 3, &dlat));
  ok(nc_def_dim(nc, "lon", huge, &dlon));
  ok(nc_def_var(nc, "lat", NC_DOUBLE, 1, &dlat, &vlat));
  ok(nc_def_var(nc, "lon", NC_DOUBLE, 1, &dlon, &vlon));
  // Chunks take up space as data is written to them, and none is written, so the file stays small
  // whatever length it declares.
  const std::size_t lon_chunk = 1024;
  ok(nc_def_var_chunking(nc, vlon, NC_CHUNKED, &lon_chunk));
  const int dims[2] = {dlat, dlon};
  ok(nc_def_var(nc, "z", NC_FLOAT, 2, dims, &vz));
  const std::size_t z_chunk[2] = {1, 1024};
  ok(nc_def_var_chunking(nc, vz, NC_CHUNKED, z_chunk));
  ok(nc_close(nc));
  write_file("q.dat", "40 8\n");
  const auto r = testing_support::run_program(
      GRIDEVAL_EXE, {"--grid", "huge.nc", "--input", "q.dat", "--output", "-"}, dir.path());
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err, "grideval: huge.nc: longitude 'lon' has 1099511627776 nodes; grideval takes "
                   "at most 1048576 per axis\n");
}

// Under a limit of address space too tight for the netCDF libraries, a sound file is a memory
// stop (41), never a refusal of the file (65). Sanitizer builds reserve far more address space
// than any such limit.
TEST(NetcdfGridProgram, TightAddressSpaceIsAMemoryStop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not apply to a sanitizer build";
#endif
  ScratchDir dir;
  write_file("q.dat", "40 8\n");
  std::string text;
  for (double v : small_values()) text += std::to_string(v) + "\n";
  write_file("g.txt", text);
  nc_spec s = small_grid();
  write_nc("g.nc", s);
  // The limit is set in a child shell, so it does not touch the test process, and exec hands the
  // shell's place to the program, so the status seen is the program's own. The text grid needs the
  // shape options; for g.nc they agree with the file.
  const auto run = [&](const char* grid, long kib) {
    const std::string script = "ulimit -v " + std::to_string(kib) + " && exec " +
                               GRIDEVAL_EXE + " --grid " + grid +
                               " --nodes 4 3 --origin 40 8 --step 0.5 --input q.dat --output -";
    return testing_support::run_program("/bin/sh", {"-c", script}, dir.path());
  };
  // The smallest limit (to 1 MiB) at which the program runs on a text grid, then on the file.
  const auto smallest = [&](const char* grid) {
    // The search keeps one rule: lo is a limit that fails and hi one that runs. The two starting
    // values are assumed to obey it and are not tried first. Halving from 16 GiB to 1 MiB takes
    // about 14 runs per grid.
    long lo = 1024, hi = 1L << 24;  // KiB: 1 MiB fails, 16 GiB runs
    while (hi - lo > 1024) {
      // The conditional below selects the variable to assign: a successful run lowers hi to mid,
      // any other outcome raises lo.
      const long mid = lo + (hi - lo) / 2;
      (run(grid, mid).status == 0 ? hi : lo) = mid;
    }
    return hi;
  };
  const long text_runs = smallest("g.txt");
  const long netcdf_runs = smallest("g.nc");
  // The netCDF grid has to need more than the text grid; without a gap between the two limits the
  // checks below would exercise nothing.
  ASSERT_GT(netcdf_runs, text_runs);
  // At this limit the program is known to run on a text grid, so what fails is the extra memory
  // for reading netCDF.
  const auto at_text = run("g.nc", text_runs);
  EXPECT_EQ(at_text.status, 41) << at_text.err;
  EXPECT_EQ(testing_support::first_line(at_text.err),
            "runerr: severe (41): insufficient virtual memory");
  // Seventeen limits, evenly spaced from the text grid's to the netCDF grid's. Memory runs out at
  // different points along the way, and at each one the answer must be success or 41.
  for (int k = 0; k <= 16; ++k) {
    const long kib = text_runs + (netcdf_runs - text_runs) * k / 16;
    const auto r = run("g.nc", kib);
    EXPECT_TRUE(r.status == 0 || r.status == 41) << kib << " KiB: " << r.status << " " << r.err;
  }
}

// Single edits of the netCDF-4 original that made HDF5 (1.10, under netCDF 4.9) crash on a
// bad address: each must come back as a refusal of the file, whatever the library does.
TEST(NetcdfGridFuzz, EditsThatCrashedHdf5AreRefused) {
  ScratchDir dir;
  const std::string original = netcdf_fixture::damage_originals()[3];
  // The offsets belong to the exact bytes of the fourth original; if the fixture writes that file
  // differently, they hit other fields and the edits need to be found again.
  const netcdf_fixture::damage edits[] = {
      {4140, 8, 0xFFFFFFFFu}, {4148, 4, 0x80000000u}, {4168, 4, 0xFFFFFFFFu}};
  for (const auto& d : edits) {
    const std::string recipe = std::to_string(d.width) + " bytes at " + std::to_string(d.at);
    netcdf_fixture::put_bytes("mutant.nc", netcdf_fixture::damaged(original, d));
    // Any outcome except a successful read is accepted, since which check notices the damage first
    // may vary.
    EXPECT_NE(netcdf_fixture::read_damaged("mutant.nc", recipe),
              netcdf_fixture::damage_outcome::read) << recipe;
  }
}

// The program's side of a damaged file: status 65 and one line, no output file, whether the
// reader or the library found the damage.
TEST(NetcdfGridProgram, DamagedFilesAreOneLineAndStatus65) {
  ScratchDir dir;
  write_file("q.dat", "40 8\n");
  const std::vector<std::string> originals = netcdf_fixture::damage_originals();
  // Losing its last 8 bytes is damage the reader finds from the header, while the edit of the
  // fourth original is one that made the library crash.
  netcdf_fixture::put_bytes("cut.nc", originals[0].substr(0, originals[0].size() - 8));
  netcdf_fixture::put_bytes("crash.nc",
                            netcdf_fixture::damaged(originals[3], {4148, 4, 0x80000000u}));
  for (const char* name : {"cut.nc", "crash.nc"}) {
    SCOPED_TRACE(name);
    const auto r = testing_support::run_program(
        GRIDEVAL_EXE, {"--grid", name, "--input", "q.dat", "--output", "out.txt"}, dir.path());
    EXPECT_EQ(r.status, 65);
    EXPECT_THAT(r.err, ::testing::StartsWith("grideval: " + std::string(name) + ": "));
    // The first newline must be the last character, so there is exactly one line. An empty text
    // would pass this too, as npos equals size() - 1 for size 0, but the prefix check above rules
    // that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(testing_support::file_exists("out.txt"));
  }
}

// Damaged copies of small files of each format, a few hundred of them; stress_netcdf_grid_test
// runs many more.
TEST(NetcdfGridFuzz, DamagedFilesAreReadOrRefusedNeverFatal) {
  ScratchDir dir;
  netcdf_fixture::check_mutants(400, 20261221);
}

#else

TEST(NetcdfGrid, BuiltWithoutNetcdf) {
  EXPECT_FALSE(grid::netcdf_supported());
  // Skipping after the check makes the report show that the reader's tests did not run, instead of
  // a plain pass.
  GTEST_SKIP() << "this build reads no netCDF grids";
}

#endif

}  // namespace
