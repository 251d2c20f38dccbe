// Global grids: which geometries go round the circle, a repeated last column, the periodic model
// in either longitude convention, every longitude answered, holes across the seam.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gridspline/grid/global.h>
#include <gridspline/grid/holes.h>
#include <gridspline/grid/model.h>

using namespace gridspline;

namespace {

// Discards whatever messages a model build reports; the tests judge by the returned status and
// values.
const spline::message_sink kQuiet = [](const spline::message&) {};

// Each longitude term repeats after 360 degrees, so the surface is smooth across the seam and can
// be compared with a periodic spline at any longitude. The 0.01 * lat term tells rows apart even
// where the sine is zero.
double field(double lat, double lon) {
  const double r = lon * std::numbers::pi / 180.0;
  return std::sin(r) * std::cos(lat * std::numbers::pi / 180.0) + 0.3 * std::cos(3.0 * r) +
         0.01 * lat;
}

// A grid of 5 x 2.5 degrees from lon0 (nx columns), rows from 30 N.
grid::geometry global_geometry(double lon0, int nx = 72) {
  // The latitude step comes before the longitude step. Nine rows of 2.5 degrees end at 50 N, and
  // 72 columns of 5 degrees close the circle.
  return grid::geometry(nx, 9, 30.0, lon0, 2.5, 5.0);
}

std::vector<double> values_of(const grid::geometry& g) {
  std::vector<double> v;
  for (int j = 0; j < g.ny; ++j) {
    // The same number at the same point of the circle, whichever turn the grid counts in.
    for (int i = 0; i < g.nx; ++i) {
      // The field is periodic only up to rounding: the sines of -170 and 190 degrees may differ in
      // the last bits, which would spoil the bitwise comparison of the two conventions.
      v.push_back(field(g.node_lat(j), grid::wrap_longitude(g.node_lon(i), 0.0)));
    }
  }
  return v;
}

// A failed build is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value; the test then goes on with whatever model it has.
grid::model periodic(const grid::geometry& g, const std::vector<double>& v, int kx = 3,
                     int ky = 3) {
  grid::model m;
  EXPECT_EQ(grid::model::build_periodic(g, v, kx, ky, kQuiet, m), spline::build_status::ok);
  return m;
}

}  // namespace

TEST(GridGlobal, LayoutOfTheLongitudeAxis) {
  struct layout_case {
    const char* what;
    grid::geometry g;
    bool periodic;
    bool drop_last;
  };
  // Columns times step decides: 71 x 5 leaves a 5 degree gap, 72 x 5.001 overshoots by 0.072, and
  // with 73 columns the last lies at 72 x 5 = 360. Two columns of 180 do close the circle but are
  // fewer than the order, 3, passed below.
  const std::vector<layout_case> cases = {
      {"72 x 5 degrees from 0", global_geometry(0.0), true, false},
      {"72 x 5 degrees from -180", global_geometry(-180.0), true, false},
      {"73 x 5 degrees: the last on 360", global_geometry(0.0, 73), true, true},
      {"71 x 5 degrees: a gap", global_geometry(0.0, 71), false, false},
      {"3600 x 0.1 degrees", grid::geometry(3600, 4, 0.0, 0.0, 0.1), true, false},
      {"3601 x 0.1 degrees", grid::geometry(3601, 4, 0.0, 0.0, 0.1), true, true},
      {"off by more than the tolerance", grid::geometry(72, 4, 0.0, 0.0, 5.001), false, false},
      {"the legacy grid", grid::geometry::legacy(), false, false},
      {"fewer columns than the order", grid::geometry(2, 4, 0.0, 0.0, 180.0), false, false},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> v(static_cast<std::size_t>(c.g.nx) * static_cast<std::size_t>(c.g.ny));
    for (int j = 0; j < c.g.ny; ++j) {
      for (int i = 0; i < c.g.nx; ++i) {
        // Column values that depend on the position round the circle only.
        v[static_cast<std::size_t>(j * c.g.nx + i)] = std::fmod(i * c.g.dlon(), 360.0) < 1e-9
                                                          ? 7.0
                                                          : i + 0.5 * j;
      }
    }
    const grid::longitude_layout l = grid::global_layout(c.g, v, 3);
    EXPECT_EQ(l.periodic, c.periodic);
    EXPECT_EQ(l.drop_last, c.drop_last);
  }
}

TEST(GridGlobal, RepeatedLastColumnIsDroppedWhenEqualAndKeptWhenItDiffers) {
  const grid::geometry with_repeat = global_geometry(0.0, 73);
  std::vector<double> v = values_of(with_repeat);
  for (int j = 0; j < with_repeat.ny; ++j) {
    // The node on 360 holds exactly the value on 0.
    v[static_cast<std::size_t>(j * 73 + 72)] = v[static_cast<std::size_t>(j * 73)];
  }
  // make_global changes geometry, values and mask in place, so each case starts from its own
  // copies.
  grid::geometry g = with_repeat;
  spline::block b(v);
  grid::hole_mask none;
  ASSERT_TRUE(grid::make_global(g, b, none, 3));
  EXPECT_EQ(g.nx, 72);
  ASSERT_EQ(b.size(), 72u * 9u);
  // Dropping a column also repacks the rows: row j now starts at j * 72, not j * 73, and must
  // match a grid built with 72 columns.
  const grid::geometry plain = global_geometry(0.0);
  const std::vector<double> w = values_of(plain);
  EXPECT_TRUE(std::equal(w.begin(), w.end(), b.data()));

  // A repeated column whose values differ is data: kept, and the grid not periodic.
  std::vector<double> differing = v;
  // One node in row 4, off by 1e-9, is enough to keep the column.
  differing[static_cast<std::size_t>(4 * 73 + 72)] += 1e-9;
  grid::geometry g2 = with_repeat;
  spline::block b2(differing);
  EXPECT_FALSE(grid::make_global(g2, b2, none, 3));
  EXPECT_EQ(g2.nx, 73);
  EXPECT_EQ(b2.size(), 73u * 9u);

  // Holes match as holes: a hole at 0 and at 360 of the same row is a repeat.
  std::vector<double> holed = v;
  holed[static_cast<std::size_t>(2 * 73)] = std::numeric_limits<double>::quiet_NaN();
  holed[static_cast<std::size_t>(2 * 73 + 72)] = std::numeric_limits<double>::quiet_NaN();
  // The mask is taken while the NaNs are still there. The unequal numbers written next show that
  // masked ends are matched by the mask and not by their fill values.
  grid::hole_mask mask = grid::hole_mask::of(73, 9, holed);
  holed[static_cast<std::size_t>(2 * 73)] = 1.0;   // filled differently at each end
  holed[static_cast<std::size_t>(2 * 73 + 72)] = 2.0;
  grid::geometry g3 = with_repeat;
  spline::block b3(holed);
  EXPECT_TRUE(grid::make_global(g3, b3, mask, 3));
  EXPECT_EQ(mask.nx(), 72);
  // The hole at column 72 goes with its column, so two become one.
  EXPECT_EQ(mask.count(), 1u);
  EXPECT_TRUE(mask.hole(0, 2));
}

TEST(GridGlobal, BothConventionsGiveTheSameBitsAtEveryLongitude) {
  const grid::geometry east = global_geometry(0.0);
  const grid::geometry west = global_geometry(-180.0);
  for (const auto& [kx, ky] : {std::pair{3, 3}, std::pair{4, 2}, std::pair{6, 5}}) {
    SCOPED_TRACE("orders " + std::to_string(kx) + " x " + std::to_string(ky));
    const grid::model a = periodic(east, values_of(east), kx, ky);
    const grid::model b = periodic(west, values_of(west), kx, ky);
    ASSERT_TRUE(a.is_periodic());
    // Covers both seams, signed zero, nodes, points between nodes, and longitudes more than a turn
    // away, such as 725.25, which is 5.25.
    for (const double lon : {-540.3, -180.0, -179.99, -170.3, -0.001, -0.0, 0.0, 2.5, 12.3,
                             177.7, 180.0, 355.01, 357.5, 359.999999, 360.0, 725.25}) {
      for (const double lat : {30.0, 31.3, 44.9, 50.0}) {
        SCOPED_TRACE(std::to_string(lat) + " " + std::to_string(lon));
        ASSERT_TRUE(a.answers(lat, lon));
        ASSERT_TRUE(b.answers(lat, lon));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.value(lat, lon)),
                  std::bit_cast<std::uint64_t>(b.value(lat, lon)));
        // Equal bits alone would not show that the values are right; this loose bound ties both
        // models to the field.
        EXPECT_NEAR(a.value(lat, lon), field(lat, lon), 0.05);
      }
    }
  }
}

TEST(GridGlobal, EveryLongitudeIsAnsweredAndTheBatchHasTheSingleCallsBits) {
  const grid::geometry g = global_geometry(-180.0);
  const grid::model m = periodic(g, values_of(g), 4, 3);
  std::vector<double> lat;
  std::vector<double> lon;
  for (int q = 0; q < 2000; ++q) {
    // Runs from -1000 to about 1000.4, over five turns, while the latitudes stay within the grid's
    // 30 to 50.
    lon.push_back(-1000.0 + q * 1.0007);
    lat.push_back(30.0 + std::fmod(q * 0.37, 20.0));
  }
  lat.push_back(29.0);  // south of the grid: latitudes never wrap
  lon.push_back(10.0);
  lat.push_back(35.0);
  lon.push_back(std::numeric_limits<double>::infinity());
  std::vector<double> out(lat.size());
  m.values(lat, lon, out);
  // Leaves out the two points appended last, which must come out as NaN.
  for (std::size_t q = 0; q + 2 < lat.size(); ++q) {
    ASSERT_TRUE(m.answers(lat[q], lon[q])) << lon[q];
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out[q]),
              std::bit_cast<std::uint64_t>(m.value(lat[q], lon[q])));
  }
  EXPECT_TRUE(std::isnan(out[out.size() - 2]));
  EXPECT_TRUE(std::isnan(out.back()));
}

TEST(GridGlobal, HoleSupportWrapsAcrossTheSeam) {
  const grid::geometry g = global_geometry(0.0);
  std::vector<double> v = values_of(g);
  v[static_cast<std::size_t>(4 * 72)] = std::numeric_limits<double>::quiet_NaN();  // 0 E, row 4
  const grid::hole_mask mask = grid::hole_mask::of(72, 9, v);
  // The mask has to be made before this call, which replaces the NaN that marks the hole.
  grid::fill_holes(72, 9, v);
  const grid::model m = periodic(g, v, 3, 3).with_holes(mask);
  const double lat = g.node_lat(4);
  // Order 3: the three nodes nearest the point; 359 E is nearest to 360 = 0 E.
  for (const double lon : {359.0, -1.0, 0.0, 2.0, 4.0}) {
    // Both checks are needed: the point is refused, and the reason is the hole. At 4 E the nearest
    // column is 1, so the support is columns 0 to 2 and still holds the hole.
    EXPECT_FALSE(m.answers(lat, lon)) << lon;
    EXPECT_TRUE(m.in_hole_support(lat, lon)) << lon;
  }
  // The first two just miss column 0: 349 / 5 = 69.8 gives columns 69 to 71, and 12 / 5 = 2.4
  // gives 1 to 3.
  for (const double lon : {349.0, 12.0, 180.0}) EXPECT_TRUE(m.answers(lat, lon)) << lon;
}
