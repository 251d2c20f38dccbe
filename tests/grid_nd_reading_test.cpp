// The grid reader on netCDF variables of one to four dimensions, written by ncgen from small
// CDL texts: dimension orders, roles, irregular and decreasing axes, the choice of variable,
// the options' agreement and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gridspline/grid/grid_file.h>
#include <gridspline/grid/netcdf_grid.h>
#include "support/test_support.h"

using namespace gridspline;
using ::testing::HasSubstr;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

struct dim {
  std::string name;
  std::string units;  // "" for none
  std::vector<double> coord;
};

// A CDL file with the dimensions `dims` and, for each variable, its dimensions (indices into
// `dims`) and its value at a node's coordinates (in the variable's dimension order).
struct cdl_var {
  std::string name;
  std::vector<int> dims;
  std::function<double(const std::vector<double>&)> f;
  std::string attributes;  // extra CDL lines for the variable
};

std::string cdl(const std::vector<dim>& dims, const std::vector<cdl_var>& vars,
                const std::string& globals = "") {
  std::ostringstream s;
  s.precision(17);
  s << "netcdf g {\ndimensions:\n";
  for (const dim& d : dims) s << " " << d.name << " = " << d.coord.size() << " ;\n";
  s << "variables:\n";
  for (const dim& d : dims) {
    s << " double " << d.name << "(" << d.name << ") ;\n";
    if (!d.units.empty()) s << "  " << d.name << ":units = \"" << d.units << "\" ;\n";
  }
  for (const cdl_var& v : vars) {
    s << " double " << v.name << "(";
    for (std::size_t k = 0; k < v.dims.size(); ++k) {
      s << (k ? ", " : "") << dims[static_cast<std::size_t>(v.dims[k])].name;
    }
    s << ") ;\n" << v.attributes;
  }
  s << globals << "data:\n";
  for (const dim& d : dims) {
    s << " " << d.name << " = ";
    for (std::size_t k = 0; k < d.coord.size(); ++k) s << (k ? ", " : "") << d.coord[k];
    s << " ;\n";
  }
  for (const cdl_var& v : vars) {
    s << " " << v.name << " = ";
    std::vector<std::size_t> i(v.dims.size(), 0);
    bool first = true;
    for (;;) {
      std::vector<double> at;
      for (std::size_t k = 0; k < v.dims.size(); ++k) {
        at.push_back(dims[static_cast<std::size_t>(v.dims[k])].coord[i[k]]);
      }
      const double x = v.f(at);
      s << (first ? "" : ", ");
      if (std::isnan(x)) {
        s << "NaN";
      } else {
        s << x;
      }
      first = false;
      std::size_t k = v.dims.size();
      while (k-- > 0) {
        if (++i[k] < dims[static_cast<std::size_t>(v.dims[k])].coord.size()) break;
        i[k] = 0;
      }
      if (k == static_cast<std::size_t>(-1)) break;
    }
    s << " ;\n";
  }
  s << "}\n";
  return s.str();
}

void make(const std::string& path, const std::string& text) {
  write_file(path + ".cdl", text);
  const int st = std::system(("ncgen -o " + path + " " + path + ".cdl 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
}

bool skipped() {
  return !grid::netcdf_supported() || std::system("command -v ncgen >/dev/null 2>&1") != 0;
}

const dim kLat{"lat", "degrees_north", {40.0, 40.5, 41.0, 41.5}};
const dim kLon{"lon", "degrees_east", {8.0, 8.25, 8.5}};
const dim kDepth{"depth", "km", {0.0, 2.0, 5.0, 10.0, 20.0}};
const dim kTime{"time", "days since 2000-01-01", {0.0, 1.0, 3.0}};

// A value that tells every node apart.
double tag(const std::vector<double>& c) {
  double v = 0.0;
  for (std::size_t k = 0; k < c.size(); ++k) v = v * 1000.0 + c[k] * 7.0 + static_cast<double>(k);
  return v;
}

grid::grid_file read(const std::string& path, const std::string& var = "") {
  grid::grid_request r;
  r.path = path;
  r.variable = var;
  return grid::read_grid_file(r);
}

std::string refusal(const grid::grid_request& r) {
  try {
    grid::read_grid_file(r);
  } catch (const grid::grid_file_error& e) {
    return e.what();
  }
  return "accepted";
}

// The value at layout node (i0, i1, ...).
double at(const grid::grid_file& g, const std::vector<std::size_t>& i) {
  std::size_t p = 0;
  for (std::size_t a = g.axes.size(); a-- > 0;) p = p * g.axes[a].coord.size() + i[a];
  return g.values.data()[p];
}

}  // namespace

// Each variable's axes come in the file's layout (its last dimension fastest), a 2-D
// latitude/longitude grid with longitude fastest; every value lands on the node of its
// coordinates.
TEST(GridNdReading, OneToFourDimensionsInAnyOrder) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  const std::vector<dim> dims = {kLat, kLon, kDepth, kTime};
  struct layout_case {
    std::vector<int> var_dims;        // indices into dims, the variable's order
    std::vector<int> expected_layout;  // dims index of layout axis 0, 1, ...
    bool regular;
  };
  const layout_case cases[] = {
      {{2}, {2}, false},
      {{0, 1}, {1, 0}, true},
      {{1, 0}, {1, 0}, true},  // stored (lon, lat): turned to longitude fastest
      {{0, 1, 2}, {2, 1, 0}, false},
      {{2, 0, 1}, {1, 0, 2}, false},
      {{1, 2, 0}, {0, 2, 1}, false},
      {{3, 2, 0, 1}, {1, 0, 2, 3}, false},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.var_dims));
    make("g.nc", cdl(dims, {{"v", c.var_dims, tag, ""}}));
    const grid::grid_file g = read("g.nc");
    ASSERT_EQ(g.dims(), static_cast<int>(c.var_dims.size()));
    EXPECT_EQ(g.variable, "v");
    EXPECT_EQ(g.kind, grid::grid_kind::netcdf);
    EXPECT_EQ(g.regular.has_value(), c.regular);
    for (std::size_t a = 0; a < c.expected_layout.size(); ++a) {
      const dim& d = dims[static_cast<std::size_t>(c.expected_layout[a])];
      EXPECT_EQ(g.axes[a].name, d.name);
      EXPECT_EQ(g.axes[a].coord, d.coord);
      EXPECT_FALSE(g.axes[a].flipped);
      const grid::axis_role role = d.name == "lat"   ? grid::axis_role::latitude
                                   : d.name == "lon" ? grid::axis_role::longitude
                                                     : grid::axis_role::other;
      EXPECT_EQ(g.axes[a].role, role);
      EXPECT_EQ(g.axes[a].geographic, d.name == "lon");
    }
    // Every node: its coordinates in the variable's order give its value.
    std::vector<std::size_t> i(g.axes.size(), 0);
    for (;;) {
      std::vector<double> coords;
      for (const int dv : c.var_dims) {
        for (std::size_t a = 0; a < g.axes.size(); ++a) {
          if (g.axes[a].name == dims[static_cast<std::size_t>(dv)].name) {
            coords.push_back(g.axes[a].coord[i[a]]);
          }
        }
      }
      ASSERT_EQ(at(g, i), tag(coords));
      std::size_t a = 0;
      while (a < i.size() && ++i[a] == g.axes[a].coord.size()) i[a++] = 0;
      if (a == i.size()) break;
    }
  }
}

// Any spacing is taken when strictly monotone; a decreasing axis is turned around together with
// its values. A 2-D grid of irregular coordinates has no regular geometry (the N-D spline
// builds it) unless an option asks for one, which is then refused as contradicting the file.
TEST(GridNdReading, IrregularAndDecreasingAxes) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  const dim down{"depth", "km", {30.0, 12.0, 4.0, 1.0}};
  const dim south{"lat", "degrees_north", {42.0, 41.0, 40.5, 40.0}};
  make("g.nc", cdl({south, kLon, down}, {{"v", {0, 1, 2}, tag, ""}}));
  const grid::grid_file g = read("g.nc");
  ASSERT_EQ(g.dims(), 3);
  EXPECT_EQ(g.axes[0].coord, (std::vector<double>{1.0, 4.0, 12.0, 30.0}));
  EXPECT_TRUE(g.axes[0].flipped);
  EXPECT_EQ(g.axes[2].coord, (std::vector<double>{40.0, 40.5, 41.0, 42.0}));
  EXPECT_TRUE(g.axes[2].flipped);
  EXPECT_FALSE(g.axes[1].flipped);
  EXPECT_EQ(at(g, {0, 1, 0}), tag({40.0, 8.25, 1.0}));
  EXPECT_EQ(at(g, {3, 2, 3}), tag({42.0, 8.5, 30.0}));

  make("p.nc", cdl({south, kLon}, {{"z", {0, 1}, tag, ""}}));
  const grid::grid_file plane = read("p.nc");
  EXPECT_FALSE(plane.regular.has_value());
  EXPECT_EQ(plane.axes[1].coord, (std::vector<double>{40.0, 40.5, 41.0, 42.0}));
  EXPECT_EQ(at(plane, {2, 3}), tag({42.0, 8.5}));
  grid::grid_request r;
  r.path = "p.nc";
  r.step = 0.25;
  EXPECT_EQ(refusal(r), "p.nc: --step 0.25 contradicts the file: its latitude spacing is "
                        "0.6666666666666666 (lat[1] = 40.5)");
}

// The only candidate is the only variable of the most dimensions; --var picks any, and the
// refusals list the candidates with their shapes.
TEST(GridNdReading, TheVariableOfSeveral) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  const std::vector<dim> dims = {kLat, kLon, kDepth};
  make("mixed.nc", cdl(dims, {{"vs", {0, 1, 2}, tag, ""}, {"mask", {0, 1}, tag, ""}}));
  EXPECT_EQ(read("mixed.nc").variable, "vs");
  EXPECT_EQ(read("mixed.nc", "mask").dims(), 2);
  grid::grid_request r;
  r.path = "mixed.nc";
  r.variable = "vp";
  EXPECT_EQ(refusal(r), "mixed.nc: has no variable 'vp' (grid variables: vs (3-D), mask (2-D))");
  make("two.nc", cdl(dims, {{"vp", {0, 1, 2}, tag, ""}, {"vs", {2, 0, 1}, tag, ""}}));
  r.path = "two.nc";
  r.variable = "";
  EXPECT_EQ(refusal(r), "two.nc: holds several 3-D variables (vp, vs); pick one with --var");
  EXPECT_EQ(read("two.nc", "vs").axes[0].name, "lon");
}

// What the reader refuses in more than two dimensions, and the options that cannot agree with
// such a grid, each in one line naming the file.
TEST(GridNdReading, Refusals) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  const std::vector<dim> dims = {kLat, kLon, kDepth};
  struct refusal_case {
    const char* name;
    std::vector<dim> dims;
    std::string attributes;
    std::function<void(grid::grid_request&)> options;
    std::string message;
  };
  const auto nan_at = [](const std::vector<double>& c) {
    return c[0] == 5.0 && c[1] == 40.5 && c[2] == 8.25 ? std::nan("") : 1.0;  // depth, lat, lon
  };
  const refusal_case cases[] = {
      {"an axis not monotone", {kLat, kLon, {"depth", "km", {0.0, 2.0, 1.0, 3.0, 4.0}}}, "",
       [](grid::grid_request&) {},
       "g.nc: axis 'depth' is not strictly monotone: depth[2] = 1 follows 2"},
      {"two latitudes", {kLat, kLon, {"depth", "degrees_north", kDepth.coord}}, "",
       [](grid::grid_request&) {}, "g.nc: two dimensions of 'v' are latitude ('lat' and 'depth')"},
      {"pixel registration", dims, "  v:node_offset = 1 ;\n", [](grid::grid_request&) {},
       "g.nc: 'v' is pixel-registered (node_offset = 1), which grideval reads for regular 2-D "
       "latitude/longitude grids only"},
      {"orders not one per axis", dims, "",
       [](grid::grid_request& r) { r.orders = {3, 3}; },
       "g.nc: --order gives 2 orders, but 'v' has 3 axes (give one order, or one per axis)"},
      {"too few nodes for an order", dims, "",
       [](grid::grid_request& r) { r.orders = {3, 4, 6}; },
       "g.nc: 'v' has 3 x 4 x 5 nodes, too few for orders 3 x 4 x 6"},
      {"an origin", dims, "",
       [](grid::grid_request& r) {
         r.lat0 = 40.0;
         r.lon0 = 8.0;
       },
       "g.nc: --origin sets the geometry of a 2-D latitude/longitude grid, but 'v' has 3 axes"},
      {"node counts", dims, "",
       [](grid::grid_request& r) {
         r.nx = 3;
         r.ny = 5;
       },
       "g.nc: --nodes 3 5 contradicts the file: 'v' has 3 x 4 x 5 nodes"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    make("g.nc", cdl(c.dims, {{"v", {0, 1, 2}, tag, c.attributes}}));
    grid::grid_request r;
    r.path = "g.nc";
    c.options(r);
    EXPECT_EQ(refusal(r), c.message);
  }
  // A node without a value is named with its indices in the file's order and its coordinates.
  make("n.nc", cdl({kDepth, kLat, kLon}, {{"v", {0, 1, 2}, nan_at, ""}}));
  grid::grid_request r;
  r.path = "n.nc";
  EXPECT_EQ(refusal(r), "n.nc: node v[2][1][1] at latitude 40.5, longitude 8.25, depth 5 is "
                        "NaN; every node needs a value");
}
