// The GeoTIFF reader: which files it takes for GeoTIFF, and the axes, flags and values it gives
// for rasters written by gdal_translate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include <string>
#include <vector>

#include <gridspline/grid/geotiff_grid.h>
#include "support/geotiff_fixture.h"
#include "support/test_support.h"

using namespace gridspline;

namespace {

using geotiff_fixture::kNx;
using geotiff_fixture::kNy;
using geotiff_fixture::raster;
using testing_support::ScratchDir;
using testing_support::write_file;

void skip_without_geotiff() {
  if (!grid::geotiff_supported()) GTEST_SKIP() << "this build reads no GeoTIFF grids";
  if (!geotiff_fixture::have_gdal_translate()) {
    GTEST_SKIP() << "gdal_translate (Debian's gdal-bin) is missing: no GeoTIFF can be written";
  }
}

grid::geotiff_grid read(const std::string& path, spline::block& values, int band = 1,
                        bool keep_holes = false) {
  return grid::read_geotiff_grid(path, grid::geotiff_read_options{band, keep_holes}, values);
}

}  // namespace

// The four signatures, by content alone; anything else (a near miss, a short file, a folder, a
// FIFO, which must not be read) is not GeoTIFF.
TEST(GeotiffGrid, SignaturesAreRecognised) {
  ScratchDir dir;
  const struct {
    std::string head;
    bool geotiff;
  } cases[] = {
      {std::string("II*\0", 4), true},  {std::string("MM\0*", 4), true},
      {std::string("II+\0", 4), true},  {std::string("MM\0+", 4), true},
      {std::string("II\0*", 4), false}, {std::string("MM*\0", 4), false},
      {std::string("II*", 3), false},   {std::string("CDF\1", 4), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    write_file("f.dat", c.head + (c.head.size() == 4 ? std::string(20, '\0') : ""));
    EXPECT_EQ(grid::is_geotiff_file("f.dat"), c.geotiff);
  }
  EXPECT_FALSE(grid::is_geotiff_file("missing.tif"));
  ::mkdir("folder.tif", 0700);
  EXPECT_FALSE(grid::is_geotiff_file("folder.tif"));
  ASSERT_EQ(::mkfifo("fifo.tif", 0600), 0);
  EXPECT_FALSE(grid::is_geotiff_file("fifo.tif"));
}

// Axes, flags and values, row by row south to north, of each kind of raster.
TEST(GeotiffGrid, AxesFlagsAndValues) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  raster point;
  point.point = true;
  raster south_up;
  south_up.south_up = true;
  raster utm;
  utm.srs = "EPSG:32633";
  utm.x0 = 500000.0;
  utm.y0 = 4000000.0;
  utm.cell = 10.0;
  const struct {
    const char* name;
    raster r;
    bool geographic, pixel, flipped;
  } cases[] = {
      {"area", raster{}, true, true, true},
      {"point", point, true, false, true},
      {"south-up", south_up, true, true, false},
      {"projected", utm, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(geotiff_fixture::make("g.tif", c.r));
    spline::block values;
    const grid::geotiff_grid g = read("g.tif", values);
    EXPECT_EQ(g.geographic, c.geographic);
    EXPECT_EQ(g.pixel_registered, c.pixel);
    EXPECT_EQ(g.rows_flipped, c.flipped);
    EXPECT_EQ(g.bands, 1);
    EXPECT_TRUE(g.has_nodata);
    EXPECT_EQ(g.nodata, -9999.0);
    EXPECT_EQ(g.x.name, c.geographic ? "longitude" : "x");
    EXPECT_EQ(g.y.name, c.geographic ? "latitude" : "y");
    ASSERT_EQ(g.nx(), kNx);
    ASSERT_EQ(g.ny(), kNy);
    // Cell centres, in either registration: GDAL's geotransform is the cells' corners.
    for (int i = 0; i < kNx; ++i) EXPECT_EQ(g.x.coord[i], c.r.x0 + (i + 0.5) * c.r.cell);
    for (int j = 0; j < kNy; ++j) EXPECT_EQ(g.y.coord[j], c.r.y0 + (j + 0.5) * c.r.cell);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kNx * kNy));
    for (int j = 0; j < kNy; ++j) {
      for (int i = 0; i < kNx; ++i) {
        EXPECT_EQ(values.data()[j * kNx + i], geotiff_fixture::value(i, j)) << i << ", " << j;
      }
    }
  }
}

// BigTIFF is read as TIFF is; a second band is a band of its own; a hole is NaN when kept.
TEST(GeotiffGrid, BigTiffBandsAndKeptHoles) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  raster holed;
  holed.holes = {{5, 4}};
  ASSERT_TRUE(geotiff_fixture::make("h.tif", holed));
  ASSERT_TRUE(geotiff_fixture::run("gdal_translate -q -co BIGTIFF=YES h.tif big.tif"));
  EXPECT_TRUE(grid::is_geotiff_file("big.tif"));
  spline::block values;
  const grid::geotiff_grid g = read("big.tif", values, 1, true);
  EXPECT_EQ(g.nx(), kNx);
  for (int j = 0; j < kNy; ++j) {
    for (int i = 0; i < kNx; ++i) {
      const double v = values.data()[j * kNx + i];
      if (i == 5 && j == 4) {
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(v, geotiff_fixture::value(i, j));
      }
    }
  }
  raster second;
  second.band = 2;
  ASSERT_TRUE(geotiff_fixture::make_two_bands("two.tif", raster{}, second));
  const grid::geotiff_grid two = read("two.tif", values, 2);
  EXPECT_EQ(two.bands, 2);
  EXPECT_EQ(two.band, 2);
  EXPECT_EQ(values.data()[3], geotiff_fixture::value(3, 0, 2));
  EXPECT_THROW(read("two.tif", values, 3), grid::grid_file_error);
  EXPECT_THROW(read("two.tif", values, 0), grid::grid_file_error);
}

// Only the file itself is read: a sidecar beside it that would move the grid, change its nodata
// value or its spatial reference is left alone.
TEST(GeotiffGrid, SidecarFilesAreIgnored) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  raster holed;
  holed.holes = {{1, 1}};
  ASSERT_TRUE(geotiff_fixture::make("g.tif", holed));
  write_file("g.tif.aux.xml",
             "<PAMDataset><SRS>EPSG:32633</SRS>"
             "<GeoTransform>0, 1, 0, 100, 0, -1</GeoTransform>"
             "<PAMRasterBand band=\"1\"><NoDataValue>100.25</NoDataValue></PAMRasterBand>"
             "</PAMDataset>\n");
  write_file("g.tfw", "1\n0\n0\n-1\n0.5\n99.5\n");
  spline::block values;
  const grid::geotiff_grid g = read("g.tif", values, 1, true);
  EXPECT_TRUE(g.geographic);
  EXPECT_EQ(g.nodata, -9999.0);
  EXPECT_EQ(g.x.coord[0], 20.25);
  EXPECT_EQ(values.data()[0], geotiff_fixture::value(0, 0));  // 100.25, the sidecar's nodata
  EXPECT_TRUE(std::isnan(values.data()[kNx + 1]));
}

// A band's scale and offset apply to its values; the nodata value is the stored one, before them.
TEST(GeotiffGrid, ScaleAndOffsetApplyAfterNodata) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  raster holed;
  holed.holes = {{0, 0}};
  ASSERT_TRUE(geotiff_fixture::make("raw.tif", holed));
  ASSERT_TRUE(geotiff_fixture::run("gdal_translate -q -a_scale 2 -a_offset 1 raw.tif packed.tif"));
  spline::block values;
  const grid::geotiff_grid g = read("packed.tif", values, 1, true);
  EXPECT_EQ(g.nodata, -9999.0);
  EXPECT_TRUE(std::isnan(values.data()[0]));
  EXPECT_EQ(values.data()[1], 2.0 * geotiff_fixture::value(1, 0) + 1.0);
  EXPECT_EQ(values.data()[kNx * kNy - 1], 2.0 * geotiff_fixture::value(kNx - 1, kNy - 1) + 1.0);
  try {
    read("packed.tif", values);
    ADD_FAILURE() << "a nodata node was taken for a value";
  } catch (const grid::grid_file_error& e) {
    EXPECT_NE(std::string(e.what()).find("is the nodata value -9999"), std::string::npos)
        << e.what();
  }
}
