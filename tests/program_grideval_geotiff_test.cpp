// grideval on GeoTIFF grids (--grid FILE.tif, --band N), against the same nodes given as a text
// grid: the values must be the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gridspline/grid/geotiff_grid.h>
#include "support/child.h"
#include "support/geotiff_fixture.h"
#include "support/test_support.h"

using namespace gridspline;

namespace {

using geotiff_fixture::raster;
using testing_support::first_line;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::write_file;

void skip_without_geotiff() {
  if (!grid::geotiff_supported()) GTEST_SKIP() << "this build reads no GeoTIFF grids";
  if (!geotiff_fixture::have_gdal_translate()) {
    GTEST_SKIP() << "gdal_translate (Debian's gdal-bin) is missing: no GeoTIFF can be written";
  }
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kFull = {"--input", "q.txt", "--output", "-", "--format", "full"};

// One line of a full record per query: "y x value".
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    v.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return v;
}

}  // namespace

// Each kind of raster answers inside its nodes what the text grid of the same nodes answers, to
// the bit; beyond the outer nodes, a pixel-is-area raster covers half a cell more, and only a
// geographic one wraps its longitude.
TEST(GridevalGeotiff, RastersAnswerAsTheirTextGrid) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  struct kind {
    const char* name;
    raster r;
    const char* inside;   // queries within the nodes
    // Queries just within half a cell south of the southern nodes, and one a turn of 360
    // east of the nodes (a projected grid: far beyond its eastern half cell).
    const char* beyond;
    const char* beyond_want;  // what the two give: "nan" or a number
  };
  raster area;
  raster point;
  point.point = true;
  raster south_up;
  south_up.south_up = true;
  raster projected;
  projected.srs = "EPSG:32633";
  projected.x0 = 500000.0;
  projected.y0 = 4000000.0;
  // Metres, spanning less than 360 of them: the text grid, whose longitude wraps, answers the
  // same within the nodes.
  projected.cell = 10.0;
  raster no_srs = projected;
  no_srs.srs = "";
  const kind kinds[] = {
      {"area", area, "10.25 20.25\n11.3 21.7\n12.75 23.75\n", "10.1 21.0\n11.3 381.7\n",
       "value value"},
      {"point", point, "10.25 20.25\n11.3 21.7\n12.75 23.75\n", "10.1 21.0\n11.3 381.7\n",
       "nan value"},
      {"south-up", south_up, "10.25 20.25\n11.3 21.7\n12.75 23.75\n", "10.1 21.0\n", "value"},
      {"projected", projected, "4000005 500005\n4000023.45 500032.1\n4000055 500075\n",
       "4000001 500030\n4000023.45 500392.1\n", "value nan"},
      {"no reference", no_srs, "4000005 500005\n4000023.45 500032.1\n",
       "4000023.45 500392.1\n", "nan"},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    ScratchDir dir;
    ASSERT_TRUE(geotiff_fixture::make("g.tif", k.r));
    write_file("g.txt", geotiff_fixture::text_grid(k.r));
    write_file("q.txt", k.inside);
    const auto tif = run_program(GRIDEVAL_EXE, with({"--grid", "g.tif"}, kFull), dir.path());
    ASSERT_EQ(tif.status, 0) << tif.err;
    const auto text =
        run_program(GRIDEVAL_EXE, with(geotiff_fixture::text_options(k.r, "g.txt"), kFull),
                    dir.path());
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(tif.out, text.out);
    EXPECT_EQ(lines(tif.out).size(), lines(k.inside).size()) << tif.out;

    write_file("q.txt", k.beyond);
    const auto beyond = run_program(GRIDEVAL_EXE, with({"--grid", "g.tif"}, kFull), dir.path());
    ASSERT_EQ(beyond.status, 0) << beyond.err;
    const std::vector<std::string> got = lines(beyond.out);
    std::vector<std::string> want;
    for (std::string w = k.beyond_want; !w.empty();) {
      const std::size_t blank = w.find(' ');
      want.push_back(w.substr(0, blank));
      w = blank == std::string::npos ? "" : w.substr(blank + 1);
    }
    ASSERT_EQ(got.size(), want.size()) << beyond.out;
    for (std::size_t q = 0; q < got.size(); ++q) {
      const bool is_nan = got[q].ends_with(" nan");
      EXPECT_EQ(is_nan, want[q] == "nan") << got[q];
    }
  }
}

// The bands: --band picks one, the default is the first, and one beyond the count is refused
// naming the count.
TEST(GridevalGeotiff, BandsAreChosenByNumber) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  raster first;
  raster second;
  second.band = 2;
  ASSERT_TRUE(geotiff_fixture::make_two_bands("two.tif", first, second));
  write_file("q.txt", "10.25 20.25\n11.3 21.7\n");
  for (const raster& r : {first, second}) {
    SCOPED_TRACE(r.band);
    write_file("g.txt", geotiff_fixture::text_grid(r));
    const auto text = run_program(
        GRIDEVAL_EXE, with(geotiff_fixture::text_options(r, "g.txt"), kFull), dir.path());
    ASSERT_EQ(text.status, 0) << text.err;
    const auto tif = run_program(
        GRIDEVAL_EXE, with({"--grid", "two.tif", "--band", std::to_string(r.band)}, kFull),
        dir.path());
    ASSERT_EQ(tif.status, 0) << tif.err;
    EXPECT_EQ(tif.out, text.out);
    if (r.band == 1) {
      const auto plain = run_program(GRIDEVAL_EXE, with({"--grid", "two.tif"}, kFull), dir.path());
      EXPECT_EQ(plain.out, text.out);
    }
  }
  const auto third = run_program(GRIDEVAL_EXE, with({"--grid", "two.tif", "--band=3"}, kFull),
                                 dir.path());
  EXPECT_EQ(third.status, 65);
  EXPECT_EQ(third.err, "grideval: two.tif: has 2 bands, so no band 3\n");
}

// The band's nodata value is a hole: refused naming the node, or masked under --holes mask,
// where queries far from it keep the complete grid's answers.
TEST(GridevalGeotiff, NodataIsAHole) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  raster holed;
  holed.holes = {{2, 1}};  // 10.75 N, 21.25 E: row 4 of 6 counted from the north, column 2
  ASSERT_TRUE(geotiff_fixture::make("holed.tif", holed));
  ASSERT_TRUE(geotiff_fixture::make("whole.tif", raster{}));
  write_file("q.txt", "10.75 21.25\n12.75 23.75\n");
  const auto refused = run_program(GRIDEVAL_EXE, with({"--grid", "holed.tif"}, kFull),
                                   dir.path());
  EXPECT_EQ(refused.status, 65);
  EXPECT_EQ(refused.err,
            "grideval: holed.tif: node of band 1 at row 4, column 2 (latitude 10.75, longitude "
            "21.25) is the nodata value -9999; every node needs a value\n");
  const auto masked = run_program(
      GRIDEVAL_EXE, with({"--grid", "holed.tif", "--holes", "mask"}, kFull), dir.path());
  ASSERT_EQ(masked.status, 0) << masked.err;
  const auto whole = run_program(GRIDEVAL_EXE, with({"--grid", "whole.tif"}, kFull), dir.path());
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<std::string> got = lines(masked.out);
  const std::vector<std::string> want = lines(whole.out);
  ASSERT_EQ(got.size(), 2u) << masked.out;
  EXPECT_EQ(got[0], "10.75 21.25 nan");
  EXPECT_EQ(got[1], want[1]);
}

// A damaged file is one line and status 65, whether GDAL refuses it, it is cut short, or the
// library crashes reading it (a library that faults when it opens a TIFF, preloaded).
TEST(GridevalGeotiff, DamagedFilesAreRefused) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  ASSERT_TRUE(geotiff_fixture::make("good.tif", raster{}));
  const std::string good = read_file("good.tif");
  write_file("q.txt", "11 21\n");
  write_file("junk.tif", std::string("II*\0", 4) + std::string(200, '\x7f'));
  write_file("cut.tif", good.substr(0, good.size() - 200));
  write_file("big.tif", std::string("MM\0+", 4) + std::string(12, '\xff'));
  for (const char* name : {"junk.tif", "cut.tif", "big.tif"}) {
    SCOPED_TRACE(name);
    const auto r = run_program(GRIDEVAL_EXE, with({"--grid", name}, kFull), dir.path());
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, first_line(r.err) + "\n");
    EXPECT_EQ(r.err.rfind(std::string("grideval: ") + name + ": ", 0), 0u) << r.err;
  }
#ifdef GEOTIFF_CRASH_SHIM
  testing_support::ChildLaunch launch;
  launch.exe = GRIDEVAL_EXE;
  launch.args = with({"--grid", "good.tif"}, kFull);
  launch.cwd = dir.path();
  launch.env = {std::string("LD_PRELOAD=") + GEOTIFF_CRASH_SHIM};
  // A sanitizer run-time wants to come first among the libraries; the shim is no rival to it.
  // The child takes this process's environment, whose own ASAN_OPTIONS would come first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string kept = asan != nullptr ? asan : "";
  ::setenv("ASAN_OPTIONS", (kept + (kept.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
           1);
  const auto crashed = testing_support::run_child(launch);
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  EXPECT_EQ(crashed.status, 65);
  EXPECT_EQ(crashed.out, "");
  EXPECT_EQ(crashed.err.rfind("grideval: good.tif: the GDAL library crashed reading it", 0), 0u)
      << crashed.err;
  EXPECT_EQ(crashed.err, first_line(crashed.err) + "\n");
#endif
}

// Single damaged bytes anywhere in a small GeoTIFF (a fixed choice of places and values): each
// run either answers or refuses the file in one line with status 65, never anything else.
TEST(GridevalGeotiff, DamagedBytesAreAnsweredOrRefused) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  ASSERT_TRUE(geotiff_fixture::make("good.tif", raster{}));
  const std::string good = read_file("good.tif");
  write_file("q.txt", "11 21\n");
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int refused = 0;
  for (int k = 0; k < 24; ++k) {
    std::string bad = good;
    // Most of the header lies in the first few hundred bytes: half the damage goes there. The
    // signature is spared: without it the file is a text grid.
    const std::size_t at = 4 + (k % 2 == 0 ? next() % 512 : next()) % (bad.size() - 4);
    bad[at] = static_cast<char>(next() & 0xff);
    write_file("bad.tif", bad);
    const auto r = run_program(GRIDEVAL_EXE, with({"--grid", "bad.tif"}, kFull), dir.path());
    SCOPED_TRACE("byte " + std::to_string(at) + ": " + r.err);
    if (r.status == 65) {
      ++refused;
      EXPECT_EQ(r.err, first_line(r.err) + "\n");
      EXPECT_EQ(r.err.rfind("grideval: bad.tif: ", 0), 0u);
    } else {
      EXPECT_EQ(r.status, 0);
    }
  }
  EXPECT_GT(refused, 0);
}

// Rasters that are sound files but no grid this reader places: each one line and status 65.
TEST(GridevalGeotiff, UnplaceableRastersAreRefused) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  raster grads;
  grads.srs = "EPSG:4807";  // NTF (Paris): geographic, in grads
  ASSERT_TRUE(geotiff_fixture::make("grads.tif", grads));
  ASSERT_TRUE(geotiff_fixture::make("g.tif", raster{}));
  // Baseline TIFF: the georeferencing goes to a sidecar .aux.xml, which is not read.
  ASSERT_TRUE(geotiff_fixture::run("gdal_translate -q -co PROFILE=BASELINE g.tif baseline.tif"));
  // Geotransforms a VRT gives, written into the TIFF.
  const auto with_transform = [](const std::string& name, const std::string& transform) {
    write_file(name + ".vrt",
               "<VRTDataset rasterXSize=\"8\" rasterYSize=\"6\"><GeoTransform>" + transform +
                   "</GeoTransform><VRTRasterBand dataType=\"Float64\" band=\"1\">"
                   "<SimpleSource><SourceFilename relativeToVRT=\"1\">g.tif</SourceFilename>"
                   "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n");
    return geotiff_fixture::run("gdal_translate -q " + name + ".vrt " + name);
  };
  ASSERT_TRUE(with_transform("rotated.tif", "20, 0.5, 0.125, 11.5, 0, -0.5"));
  ASSERT_TRUE(with_transform("westward.tif", "24, -0.5, 0, 11.5, 0, -0.5"));
  write_file("q.txt", "11 21\n");
  const struct {
    const char* file;
    const char* err;
  } cases[] = {
      {"grads.tif", "its geographic coordinates are in grad, not in degrees"},
      {"baseline.tif", "has no geotransform: where its cells lie is not known"},
      {"rotated.tif", "its geotransform is rotated or sheared (terms 0.125 and 0); only rasters "
                      "aligned with their axes are read"},
      {"westward.tif", "its columns run east to west (x spacing -0.5); only west to east is read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto r = run_program(GRIDEVAL_EXE, with({"--grid", c.file}, kFull), dir.path());
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err, std::string("grideval: ") + c.file + ": " + c.err + "\n");
  }
}

// What the options say about a GeoTIFF grid, and the version line.
TEST(GridevalGeotiff, OptionsAndVersion) {
  skip_without_geotiff();
  if (IsSkipped()) return;
  ScratchDir dir;
  ASSERT_TRUE(geotiff_fixture::make("g.tif", raster{}));
  write_file("g.txt", geotiff_fixture::text_grid(raster{}));
  write_file("q.txt", "11 21\n");
  struct refusal {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const refusal cases[] = {
      {{"--grid", "g.tif", "--var", "z"}, 65,
       "grideval: g.tif: is a GeoTIFF grid, but --var z names a netCDF variable\n"},
      {with(geotiff_fixture::text_options(raster{}, "g.txt"), {"--band", "1"}), 65,
       "grideval: g.txt: is a text grid, but --band names a GeoTIFF band\n"},
      {{"--grid", "g.tif", "--band", "0"}, 2, "grideval: --band 0 is not positive"},
      {{"--grid", "g.tif", "--band", "x"}, 2, "grideval: --band 'x' is not an integer"},
      {{"--grid", "g.tif", "--nodes", "8", "7"}, 65,
       "grideval: g.tif: --nodes 8 7 contradicts the file: 'band 1' has 8 x 6 nodes\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = run_program(GRIDEVAL_EXE, with(c.args, kFull), dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // Options that agree with the file are taken.
  const auto agreeing = run_program(
      GRIDEVAL_EXE, with({"--grid", "g.tif", "--origin", "10.25", "20.25", "--step", "0.5"}, kFull),
      dir.path());
  EXPECT_EQ(agreeing.status, 0) << agreeing.err;
  const auto version = run_program(GRIDEVAL_EXE, {"--version"}, dir.path());
  EXPECT_NE(version.out.find("\nGeoTIFF grids: yes (GDAL "), std::string::npos) << version.out;
}
