// The observation loader and window filter: the console report, the window with its bounds
// outside, the free-form reading of observations, valores_malos.dat, stops and capacity.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/records/records.h>
#include <gridspline/legacy/screening.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::capture;
using testing_support::Captured;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::int12;
using testing_support::fixed;
using testing_support::records;

struct Obs {
  float lon, lat, z;
};

// The test grid: 8 columns from 20 E, 6 rows from 10 N, spacing 1: the window is (10, 15) N
// by (20, 27) E.
class DataTest : public ::testing::Test {
 protected:
  Captured load(const std::string& contents, std::string_view name = "obs.dat") {
    write_file(dir.file("obs.dat"), contents);
    return run(name);
  }
  // A call that ends in a stop or a refusal leaves NOBS and OUTSIDE at -1.
  Captured run(std::string_view name) {
    nobs = -1;
    outside = -1;
    return capture([&] { legacy::DATA(8, 6, 10.0, 20.0, 1.0, name, nobs, outside); });
  }
  std::vector<Obs> kept() const {
    std::vector<Obs> v;
    for (int i = 0; i < nobs; ++i) {
      v.push_back({legacy::DATAXYZ.XOBS[i], legacy::DATAXYZ.YOBS[i],
                   legacy::DATAXYZ.ZOBS[i]});
    }
    return v;
  }
  static std::string report(int in_file, int in_window) {
    return records({"  ", " Data points in file =" + int12(in_file), "  ",
                    " Data window (lat. N):" + fixed("10.00000") + fixed("15.00000"),
                    " Data window (long. E):" + fixed("20.00000") + fixed("27.00000"), "  ",
                    " ... data points in this window =" + int12(in_window)});
  }
  std::string rejects() const { return read_file(dir.file("valores_malos.dat")); }

  ScratchDir dir;
  int nobs = -1;
  int outside = -1;
};

void expect_obs(const std::vector<Obs>& got, const std::vector<Obs>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].lon, want[i].lon) << "observation " << i;
    EXPECT_EQ(got[i].lat, want[i].lat) << "observation " << i;
    EXPECT_EQ(got[i].z, want[i].z) << "observation " << i;
  }
}

// The evaluation program's geometry: the far bounds are the singles nearest the last node, so
// 47.975 N and 18.975 E round onto them and lie outside, though the evaluation program would
// interpolate there.
TEST_F(DataTest, ReportWithTheProgramGeometry) {
  write_file(dir.file("obs.dat"), "10.25 45.5 1.5\n6.5 47.975 2\n18.975 40 3\n");
  const grid::geometry g = grid::geometry::legacy();
  const Captured c = capture([&] {
    legacy::DATA(g.nx, g.ny, g.lat0, g.lon0, g.step, "obs.dat", nobs, outside);
  });
  ASSERT_EQ(c.stop, 0);
  EXPECT_EQ(c.out, "  \r\n"
                   " Data points in file =           3\r\n"
                   "  \r\n"
                   " Data window (lat. N):   37.00000       47.97500    \r\n"
                   " Data window (long. E):   6.000000       18.97500    \r\n"
                   "  \r\n"
                   " ... data points in this window =           1\r\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(nobs, 1);
  EXPECT_EQ(outside, 1);
  expect_obs(kept(), {{10.25f, 45.5f, 1.5f}});
  EXPECT_EQ(rejects(), records({fixed("6.500000") + fixed("47.97500") + fixed("2.000000"),
                                fixed("18.97500") + fixed("40.00000") + fixed("3.000000")}));
}

// Each bound itself is outside; the singles next to it on the inner side are kept, in file
// order and without gaps.
TEST_F(DataTest, BoundsAreOutside) {
  const Captured c = load(
      "21 11 1\n"
      "21 10 2\n"                  // latitude on LAT_LO
      "21 15 3\n"                  // latitude on LAT_HI
      "20 11 4\n"                  // longitude on LON_LO
      "27 11 5\n"                  // longitude on LON_HI
      "26.999998 14.999999 6\n"    // the singles just inside the far bounds
      "20.000002 10.000001 7\n");  // the singles just inside the near bounds
  ASSERT_EQ(c.stop, 0);
  EXPECT_EQ(c.out, report(7, 3));
  EXPECT_EQ(nobs, 3);
  EXPECT_EQ(outside, 1);
  expect_obs(kept(), {{21, 11, 1}, {26.999998f, 14.999999f, 6}, {20.000002f, 10.000001f, 7}});
  EXPECT_EQ(rejects(), records({fixed("21.00000") + fixed("10.00000") + fixed("2.000000"),
                                fixed("21.00000") + fixed("15.00000") + fixed("3.000000"),
                                fixed("20.00000") + fixed("11.00000") + fixed("4.000000"),
                                fixed("27.00000") + fixed("11.00000") + fixed("5.000000")}));
}

// How observations are taken from the records: one read of three numbers each, starting on a
// new line, running over lines, skipping what is left of its last line; a cut-short last
// observation is dropped.
TEST_F(DataTest, ReadingObservations) {
  struct Case {
    const char* what;
    const char* contents;
    int in_file;
    std::vector<Obs> kept;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0, {}},
      {"four numbers on a line", "21 11 1 99\n22 12 2\n", 2, {{21, 11, 1}, {22, 12, 2}}},
      {"an observation over three lines", "21\n\n11\n1\n22 12 2", 2, {{21, 11, 1}, {22, 12, 2}}},
      {"cut short by one number", "21 11 1\n22 12\n", 1, {{21, 11, 1}}},
      {"cut short by two numbers", "21 11 1\n22\n", 1, {{21, 11, 1}}},
      {"commas, tabs and CR LF", "21,11,\t1\r\n22\t12 , 2\r\n", 2, {{21, 11, 1}, {22, 12, 2}}},
      // A null value keeps what the previous observation left in that item.
      {"null value", "21 11 1\n,12 2\n", 2, {{21, 11, 1}, {21, 12, 2}}},
      {"control-Z ends the file", "21 11 1\n\x1a\n22 12 2\n", 1, {{21, 11, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Captured c = load(k.contents);
    ASSERT_EQ(c.stop, 0) << c.stop_line;
    EXPECT_EQ(c.out, report(k.in_file, static_cast<int>(k.kept.size())));
    expect_obs(kept(), k.kept);
    EXPECT_EQ(outside, 0);
    // Nothing was outside: valores_malos.dat exists and holds no record.
    EXPECT_EQ(rejects(), "");
  }
}

// All outside: NOBS 0, OUTSIDE 1, every observation in valores_malos.dat. A later call with
// nothing outside leaves valores_malos.dat empty, not holding the earlier records, and entries of
// DATAXYZ beyond the new NOBS keep what they held.
TEST_F(DataTest, OutsideFlagAndRejectFileAcrossCalls) {
  ASSERT_EQ(load("21 11 1\n22 12 2\n23 13 3\n").stop, 0);
  ASSERT_EQ(nobs, 3);

  Captured c = load("30 11 4\n21 9 5\n");
  ASSERT_EQ(c.stop, 0);
  EXPECT_EQ(c.out, report(2, 0));
  EXPECT_EQ(nobs, 0);
  EXPECT_EQ(outside, 1);
  EXPECT_EQ(rejects(), records({fixed("30.00000") + fixed("11.00000") + fixed("4.000000"),
                                fixed("21.00000") + fixed("9.000000") + fixed("5.000000")}));

  c = load("24 14 6\n");
  ASSERT_EQ(c.stop, 0);
  EXPECT_EQ(nobs, 1);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(rejects(), "");
  expect_obs(kept(), {{24, 14, 6}});
  EXPECT_EQ(legacy::DATAXYZ.XOBS[1], 22.0f);
  EXPECT_EQ(legacy::DATAXYZ.ZOBS[2], 3.0f);
}

TEST_F(DataTest, Stops) {
  struct Case {
    const char* what;
    const char* contents;  // nullptr: no observation file
    int stop;
    int unit;
  };
  const std::vector<Case> cases = {
      {"missing file", nullptr, rec::kFileNotFoundStop, 1},
      {"bad token", "21 11 1\n22 1x2 2\n", rec::kSyntaxStop, 1},
      {"beyond the single range", "21 11 1e39\n", rec::kConversionStop, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir d;
    if (k.contents != nullptr) write_file(d.file("obs.dat"), k.contents);
    const Captured c =
        capture([&] { legacy::DATA(8, 6, 10.0, 20.0, 1.0, "obs.dat", nobs, outside); });
    EXPECT_EQ(c.stop, k.stop);
    EXPECT_EQ(c.stop_line, "runerr: severe (" + std::to_string(k.stop) + "): " +
                               (k.stop == rec::kFileNotFoundStop ? "file not found"
                                : k.stop == rec::kSyntaxStop     ? "free-form I/O syntax error"
                                                                 : "input conversion error") +
                               ", unit " + std::to_string(k.unit) + ", file " + d.file("obs.dat"));
    EXPECT_EQ(c.out, "");
  }
}

// The name is a 100-character field: trailing blanks do not count, a longer name is refused
// before any file is touched instead of being cut to some other name.
TEST_F(DataTest, NameField) {
  const std::string name100 = std::string(96, 'n') + ".dat";
  write_file(dir.file(name100), "21 11 1\n");
  write_file(dir.file("obs.dat"), "22 12 2\n");

  ASSERT_EQ(run("obs.dat" + std::string(93, ' ')).stop, 0);
  expect_obs(kept(), {{22, 12, 2}});
  ASSERT_EQ(run("obs.dat" + std::string(200, ' ')).stop, 0);
  expect_obs(kept(), {{22, 12, 2}});
  ASSERT_EQ(run("obs.dat" + std::string(200, '\0')).stop, 0);
  expect_obs(kept(), {{22, 12, 2}});
  ASSERT_EQ(run(name100).stop, 0);
  expect_obs(kept(), {{21, 11, 1}});
  // A view of the first characters only: nothing past its end is read.
  const std::string longer = "obs.dat.extra";
  ASSERT_EQ(run(std::string_view(longer).substr(0, 7)).stop, 0);
  expect_obs(kept(), {{22, 12, 2}});

  ScratchDir fresh;
  write_file(fresh.file(name100 + "x"), "21 11 1\n");
  try {
    legacy::DATA(8, 6, 10.0, 20.0, 1.0, name100 + "x", nobs, outside);
    ADD_FAILURE() << "a 101-character name was accepted";
  } catch (const rec::RunAbort& a) {
    EXPECT_EQ(a.exit_status(), rec::kCapacityStatus);
    EXPECT_EQ(a.message(), "DATA: observation file name longer than 100 characters (101)");
  }
  rec::close_all();
  EXPECT_FALSE(file_exists(fresh.file("valores_malos.dat")));
}

// DATAXYZ holds exactly MAX_OBS observations; one more inside the window ends the run before it
// is stored. Observations outside do not count against the capacity.
TEST_F(DataTest, Capacity) {
  std::string contents;
  contents.reserve(static_cast<std::size_t>(legacy::MAX_OBS) * 10 + 20);
  for (int i = 0; i < legacy::MAX_OBS; ++i) contents += "21 11 1\n";
  contents += "30 30 9\n";
  Captured c = load(contents);
  ASSERT_EQ(c.stop, 0);
  EXPECT_EQ(c.abort_status, -1);
  EXPECT_EQ(nobs, legacy::MAX_OBS);
  EXPECT_EQ(outside, 1);

  contents += "22 12 2\n";
  write_file(dir.file("obs.dat"), contents);
  try {
    legacy::DATA(8, 6, 10.0, 20.0, 1.0, "obs.dat", nobs, outside);
    ADD_FAILURE() << "observation beyond the capacity was accepted";
  } catch (const rec::RunAbort& a) {
    EXPECT_EQ(a.exit_status(), rec::kCapacityStatus);
    EXPECT_EQ(a.message(),
              "DATA: more than 250000 observations inside the grid window; DATAXYZ holds 250000");
  }
  rec::close_all();
}

}  // namespace
