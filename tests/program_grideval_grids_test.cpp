// grideval on grids as users have them: undefined nodes in a netCDF grid (--holes), written by
// ncgen from a small CDL text.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gridspline/grid/netcdf_grid.h>
#include "support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr int kNx = 30;
constexpr int kNy = 24;

double smooth(double lat, double lon) { return 1500.0 + 40.0 * std::sin(0.3 * lat) * std::cos(0.2 * lon); }

// A CDL grid z(lat, lon) of kNy x kNx nodes from 40 N, 5 E spaced by 0.5, with `extra` global
// attributes; the nodes in `holes` (i, j) hold the _FillValue.
std::string cdl(const std::vector<std::pair<int, int>>& holes, const std::string& extra = "") {
  std::ostringstream s;
  s.precision(17);
  s << "netcdf g {\ndimensions:\n lat = " << kNy << " ;\n lon = " << kNx << " ;\nvariables:\n"
    << " double lat(lat) ;\n  lat:units = \"degrees_north\" ;\n"
    << " double lon(lon) ;\n  lon:units = \"degrees_east\" ;\n"
    << " double z(lat, lon) ;\n  z:_FillValue = -9999. ;\n" << extra << "data:\n lat = ";
  for (int j = 0; j < kNy; ++j) s << (j ? ", " : "") << 40.0 + 0.5 * j;
  s << " ;\n lon = ";
  for (int i = 0; i < kNx; ++i) s << (i ? ", " : "") << 5.0 + 0.5 * i;
  s << " ;\n z = ";
  for (int j = 0; j < kNy; ++j) {
    for (int i = 0; i < kNx; ++i) {
      bool hole = false;
      for (const auto& h : holes) hole = hole || (h.first == i && h.second == j);
      s << (i || j ? ", " : "");
      if (hole) {
        s << "-9999.";
      } else {
        s << smooth(40.0 + 0.5 * j, 5.0 + 0.5 * i);
      }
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

std::vector<double> values_of(const std::string& full) {
  std::vector<double> v;
  std::istringstream in(full);
  std::string lat, lon, value;
  while (in >> lat >> lon >> value) v.push_back(value == "nan" ? NAN : std::stod(value));
  return v;
}

void skip_without_netcdf() {
  if (!grid::netcdf_supported()) GTEST_SKIP() << "this build reads no netCDF grids";
  if (std::system("command -v ncgen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ncgen is missing";
}

}  // namespace

// By default a hole is the grid refused naming the node; --holes mask answers nan where a
// point's support touches a hole (the fixed record's sentinel) and, far from the holes, what
// the complete grid answers.
TEST(GridevalGrids, HolesAreRefusedOrMasked) {
  skip_without_netcdf();
  if (IsSkipped()) return;
  ScratchDir dir;
  const std::vector<std::pair<int, int>> holes = {{10, 8}, {11, 8}, {10, 9}, {29, 23}};
  ASSERT_TRUE(make_netcdf("holed.nc", cdl(holes)));
  ASSERT_TRUE(make_netcdf("complete.nc", cdl({})));
  // Near the patch (node 10, 8 is 44 N, 10 E), at the corner hole, next to the patch's
  // support, and far from every hole.
  write_file("q.txt", "44.0 10.0\n44.3 10.2\n51.5 19.5\n44.0 11.6\n41.0 6.0\n51.0 7.0\n");

  const auto refused = run_program(GRIDEVAL_EXE, {"--grid", "holed.nc", "--input", "q.txt",
                                                  "--output", "o.txt"}, dir.path());
  EXPECT_EQ(refused.status, 65);
  EXPECT_NE(refused.err.find("is the _FillValue -9999; every node needs a value"),
            std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("latitude 44, longitude 10"), std::string::npos) << refused.err;
  const auto also = run_program(GRIDEVAL_EXE, {"--grid", "holed.nc", "--holes", "refuse",
                                               "--input", "q.txt", "--output", "o.txt"}, dir.path());
  EXPECT_EQ(also.status, 65);

  const auto masked = run_program(GRIDEVAL_EXE, {"--grid", "holed.nc", "--holes", "mask",
                                                 "--input", "q.txt", "--output", "-",
                                                 "--format", "full"}, dir.path());
  ASSERT_EQ(masked.status, 0) << masked.err;
  const auto whole = run_program(GRIDEVAL_EXE, {"--grid", "complete.nc", "--input", "q.txt",
                                                "--output", "-", "--format", "full"}, dir.path());
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<double> got = values_of(masked.out);
  const std::vector<double> want = values_of(whole.out);
  ASSERT_EQ(got.size(), 6u) << masked.out;
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_FALSE(std::isnan(got[3]));  // 3 nodes east of the patch: outside its support
  EXPECT_NEAR(got[4], want[4], 1e-6 * std::fabs(want[4]));
  EXPECT_NEAR(got[5], want[5], 1e-6 * std::fabs(want[5]));

  const auto fixed = run_program(GRIDEVAL_EXE, {"--grid", "holed.nc", "--holes=mask", "--input",
                                                "q.txt", "--output", "-"}, dir.path());
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(fixed.out.substr(0, 37), "44.00000000    10.00000000   ******\r\n");

  const auto bad = run_program(GRIDEVAL_EXE, {"--grid", "holed.nc", "--holes", "fill"},
                               dir.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--holes 'fill' is neither refuse nor mask"), std::string::npos)
      << bad.err;
}

// A pixel-registered grid (GMT's node_offset = 1) answers half a step beyond its outer nodes,
// where the spline's end pieces continue; inside the nodes it is the same model to the bit,
// and the registration attribute on the variable counts as on the file.
TEST(GridevalGrids, PixelRegisteredGridsReachHalfAStepFurther) {
  skip_without_netcdf();
  if (IsSkipped()) return;
  ScratchDir dir;
  ASSERT_TRUE(make_netcdf("line.nc", cdl({})));
  ASSERT_TRUE(make_netcdf("pixel.nc", cdl({}, " :node_offset = 1 ;\n")));
  ASSERT_TRUE(make_netcdf("zpixel.nc", cdl({}, " z:node_offset = 1 ;\n")));
  ASSERT_TRUE(make_netcdf("zline.nc", cdl({}, " z:node_offset = 0 ;\n :node_offset = 1 ;\n")));
  // Last node 51.5 N, 19.5 E; first 40 N, 5 E; the step 0.5.
  write_file("q.txt",
             "44.3 10.2\n40.0 5.0\n39.8 5.0\n39.75 4.75\n51.74 19.7\n45.0 19.75\n39.7 6.0\n"
             "45.0 19.8\n");
  const auto run = [&](const std::string& grid) {
    const auto r = run_program(GRIDEVAL_EXE, {"--grid", grid, "--input", "q.txt", "--output",
                                              "-", "--format", "full"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return values_of(r.out);
  };
  const std::vector<double> line = run("line.nc");
  const std::vector<double> pixel = run("pixel.nc");
  ASSERT_EQ(line.size(), 8u);
  ASSERT_EQ(pixel.size(), 8u);
  EXPECT_EQ(pixel[0], line[0]);
  EXPECT_EQ(pixel[1], line[1]);
  for (int k = 2; k <= 5; ++k) {
    EXPECT_TRUE(std::isnan(line[k])) << k;
    EXPECT_FALSE(std::isnan(pixel[k])) << k;
    EXPECT_NEAR(pixel[k], 1500.0, 45.0) << k;  // the field's own range, not the kernel's 0
  }
  // The end piece continues the edge smoothly: 0.2 steps out, close to the edge node.
  EXPECT_NEAR(pixel[2], pixel[1], 2.0);
  EXPECT_TRUE(std::isnan(pixel[6]));
  EXPECT_TRUE(std::isnan(pixel[7]));
  const std::vector<double> zpixel = run("zpixel.nc");
  ASSERT_EQ(zpixel.size(), pixel.size());
  for (std::size_t k = 0; k < pixel.size(); ++k) {
    EXPECT_TRUE(std::isnan(pixel[k]) ? std::isnan(zpixel[k]) : zpixel[k] == pixel[k]) << k;
  }
  const std::vector<double> zline = run("zline.nc");
  EXPECT_TRUE(std::isnan(zline[2]));
}
