// Spline-order selection and residual screening: the console report, the exact accumulation of
// the mean and the spread, the tie rule, the rebuild with the chosen pair, the split with its
// strict tolerance, the pass-on of out-of-window records, persistence, and the refusals.
//
// The fields are chosen so that the fitted values are known exactly: a zero field gives 0 for
// every order at every point, and with order 2 the spline is the bilinear interpolant whose
// coefficients are the node values, so at an interior node with unit spacing it returns the node
// value exactly.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/legacy/grid.h>
#include <gridspline/records/records.h>
#include <gridspline/screening/screen.h>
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

constexpr int kNX = 8;  // columns 20..27 E
constexpr int kNY = 6;  // rows 10..15 N

const std::string kZero = "  0.0000000E+00";
const std::string kNaN = " NaN           ";

// Console records 1 to 11 for the chosen pair, mean and spread fields, and rejected count.
std::string report(int kx, int ky, const std::string& mean, const std::string& spread,
                   int deleted) {
  return records({" ", " Order in the X-direction=" + int12(kx),
                  " Order in the Y-direction=" + int12(ky), " ", " Mean =" + mean,
                  " St. D. =" + spread, "  ", " ", " ", " Data points deleted  =" + int12(deleted),
                  " "});
}

class Error2dTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts as a run does: no pair chosen yet.
    legacy::KXBEST = 0;
    legacy::KYBEST = 0;
  }

  // Writes QUARVEL.dat with f(i, j) at column i, row j (from 1) and loads it.
  void load_grid(const std::function<double(int, int)>& f) {
    std::string text;
    char buf[64];
    for (int j = 1; j <= kNY; ++j) {
      for (int i = 1; i <= kNX; ++i) {
        std::snprintf(buf, sizeof buf, "%.17g\n", f(i, j));
        text += buf;
      }
    }
    write_file(dir.file("QUARVEL.dat"), text);
    const Captured c = capture([] { legacy::INICIO(kNX, kNY, 10.0, 20.0, 1.0); });
    ASSERT_EQ(c.stop, 0) << c.stop_line;
  }
  void load_zero_grid() { load_grid([](int, int) { return 0.0; }); }

  void load_obs(const std::string& contents) {
    write_file(dir.file("obs.dat"), contents);
    const Captured c =
        capture([&] { legacy::DATA(kNX, kNY, 10.0, 20.0, 1.0, "obs.dat", nobs, outside); });
    ASSERT_EQ(c.stop, 0) << c.stop_line;
  }

  Captured screen(float tol, int kxmax, int kymax) {
    return screen_with(nobs, outside, tol, kxmax, kymax);
  }
  Captured screen_with(int n, int out, float tol, int kxmax, int kymax) {
    return capture([&] { legacy::ERROR2D(kNX, kNY, n, tol, out, kxmax, kymax); });
  }

  std::string accepted() const { return read_file(dir.file("valores.dat")); }
  std::string rejected() const { return read_file(dir.file("valores_malos.dat")); }

  ScratchDir dir;
  int nobs = 0;
  int outside = 0;
};

// VALOR_2D holds exactly the interpolant INTERPOL_2D builds for (kx, ky).
void expect_valor_holds(int kx, int ky) {
  std::vector<double> xknot(legacy::VALOR_2D.XKNOT, legacy::VALOR_2D.XKNOT + legacy::MAX_KNOTS);
  std::vector<double> yknot(legacy::VALOR_2D.YKNOT, legacy::VALOR_2D.YKNOT + legacy::MAX_KNOTS);
  std::vector<double> coef(legacy::VALOR_2D.BSCOEF, legacy::VALOR_2D.BSCOEF + kNX * kNY);
  legacy::INTERPOL_2D(kNX, kNY, kx, ky);
  EXPECT_EQ(0, std::memcmp(xknot.data(), legacy::VALOR_2D.XKNOT, (kNX + kx) * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(yknot.data(), legacy::VALOR_2D.YKNOT, (kNY + ky) * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(coef.data(), legacy::VALOR_2D.BSCOEF, coef.size() * sizeof(double)));
}

// Zero field, residuals -1 .. -4: mean -2.5, spread sqrt(1.25) with divisor NOBS. The two with
// |residual| >= 2.5 are rejected with their fitted value 0.
TEST_F(Error2dTest, ReportAndSplit) {
  load_zero_grid();
  load_obs("21.5 11.5 1\n22.25 12.5 2\n23 13 3\n25.5 14.5 4\n");
  const Captured c = screen(2.5f, 2, 2);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(c.abort_status, -1);
  EXPECT_EQ(c.out, report(2, 2, fixed("-2.500000"), fixed("1.118034"), 2));
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(accepted(), records({fixed("21.50000") + fixed("11.50000") + fixed("1.000000"),
                                 fixed("22.25000") + fixed("12.50000") + fixed("2.000000")}));
  EXPECT_EQ(rejected(),
            records({fixed("23.00000") + fixed("13.00000") + fixed("3.000000") + kZero,
                     fixed("25.50000") + fixed("14.50000") + fixed("4.000000") + kZero}));
  EXPECT_EQ(legacy::KXBEST, 2);
  EXPECT_EQ(legacy::KYBEST, 2);
}

// The mean is a running single-precision sum, rounded after every addition; the spread is taken
// about the unrounded mean. Three residuals of -(1 + 2^-23): the single sum rounds to
// -(3 + 2^-21), so the mean lies 2^-23 / 3 beyond each residual. An exact sum, or the spread
// about the rounded mean, would both give 0.
TEST_F(Error2dTest, RunningSingleSumAndUnroundedMean) {
  load_zero_grid();
  load_obs("21 11 1.00000012\n22 12 1.00000012\n23 13 1.00000012\n");
  const Captured c = screen(10.0f, 2, 2);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(c.out, report(2, 2, fixed("-1.000000"), "  3.9736431E-08", 0));
}

// The sum of residuals takes the double fitted value, the spread the single one. Order 2 at
// interior nodes returns the node value 0.1 exactly; the observations are the single nearest
// 0.1, so each double residual is about -1.49e-9 while each single residual is 0.
TEST_F(Error2dTest, MeanFromDoubleFitSpreadFromSingleFit) {
  load_grid([](int, int) { return 0.1; });
  load_obs("22 12 0.1\n23 13 0.1\n");
  const Captured c = screen(1.0f, 2, 2);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(c.out, report(2, 2, " -1.4901161E-09", "  1.4901161E-09", 0));
}

// Ties go to the pair scanned later. A spike at the corner node (20 E, 10 N): with order 2 in
// either direction the spline is exactly 0 far from it, so (2,2), (2,3) and (3,2) tie with
// spread 0, while (3,3) spreads the spike over the whole grid and is worse. (3,2) is scanned
// after (2,3) and wins; VALOR_2D is left holding the chosen pair, not the last one measured.
TEST_F(Error2dTest, TieGoesToThePairScannedLater) {
  load_grid([](int i, int j) { return i == 1 && j == 1 ? 1.0 : 0.0; });
  load_obs("24.5 13.5 1\n25.25 14.25 1\n26 13.75 1\n");
  struct Case {
    int kxmax, kymax, kx, ky;
  };
  const std::vector<Case> cases = {{3, 3, 3, 2}, {2, 3, 2, 3}, {3, 2, 3, 2}, {2, 2, 2, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.kxmax) + " x " + std::to_string(k.kymax));
    const Captured c = screen(2.0f, k.kxmax, k.kymax);
    ASSERT_EQ(c.stop, 0) << c.stop_line;
    EXPECT_EQ(c.out, report(k.kx, k.ky, fixed("-1.000000"), kZero, 0));
    EXPECT_EQ(legacy::KXBEST, k.kx);
    EXPECT_EQ(legacy::KYBEST, k.ky);
    expect_valor_holds(k.kx, k.ky);
  }
}

// Accepted only when |residual| is strictly below TOL: a residual equal to it is rejected. Zero
// field, so the residual is exactly minus the observed value.
TEST_F(Error2dTest, ResidualEqualToToleranceIsRejected) {
  load_zero_grid();
  load_obs("21 11 0.5\n22 12 -0.5\n23 13 0.25\n24 14 0.49999997\n25 11 0\n");
  const Captured c = screen(0.5f, 2, 2);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_NE(c.out.find(" Data points deleted  =           2\r\n"), std::string::npos);
  EXPECT_EQ(accepted(), records({fixed("23.00000") + fixed("13.00000") + fixed("0.2500000"),
                                 fixed("24.00000") + fixed("14.00000") + fixed("0.5000000"),
                                 fixed("25.00000") + fixed("11.00000") + kZero}));
  EXPECT_EQ(rejected(),
            records({fixed("21.00000") + fixed("11.00000") + fixed("0.5000000") + kZero,
                     fixed("22.00000") + fixed("12.00000") + fixed("-0.5000000") + kZero}));
}

// OUTSIDE = 1: valores.dat begins with the records of the old valores_malos.dat, read and
// written again free-form (first three values of a record, a cut-short last record dropped),
// then the accepted observations. valores_malos.dat then holds only this call's rejections.
TEST_F(Error2dTest, OutsideRecordsArePassedOn) {
  load_zero_grid();
  struct Case {
    const char* what;
    const char* old_rejects;  // nullptr: as DATA wrote it
    std::vector<std::string> passed_on;
  };
  const std::vector<Case> cases = {
      {"as DATA wrote it", nullptr,
       {fixed("30.00000") + fixed("11.00000") + fixed("7.000000"),
        fixed("21.00000") + fixed("15.00000") + fixed("8.000000")}},
      {"four values, blank line, commas, cut short", "1 2 3 4\n\n5,6,7\n8 9\n",
       {fixed("1.000000") + fixed("2.000000") + fixed("3.000000"),
        fixed("5.000000") + fixed("6.000000") + fixed("7.000000")}},
      {"empty", "", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load_obs("21 11 0.25\n30 11 7\n22 12 3\n21 15 8\n");
    ASSERT_EQ(outside, 1);
    if (k.old_rejects != nullptr) write_file(dir.file("valores_malos.dat"), k.old_rejects);
    const Captured c = screen(1.0f, 2, 2);
    ASSERT_EQ(c.stop, 0) << c.stop_line;
    std::vector<std::string> want = k.passed_on;
    want.push_back(fixed("21.00000") + fixed("11.00000") + fixed("0.2500000"));
    EXPECT_EQ(accepted(), records(want));
    EXPECT_EQ(rejected(), records({fixed("22.00000") + fixed("12.00000") + fixed("3.000000") +
                                   kZero}));
  }
}

// Files that receive no record are left empty: OUTSIDE = 0 skips the pass-on even though
// valores_malos.dat holds records, which then vanish when nothing is rejected; when everything is
// rejected and nothing passed on, an old valores.dat is emptied.
TEST_F(Error2dTest, FilesWithoutRecordsAreEmpty) {
  load_zero_grid();
  load_obs("21 11 0.25\n22 12 0.5\n");
  write_file(dir.file("valores_malos.dat"), "1 2 3\n");
  Captured c = screen_with(nobs, 0, 1.0f, 2, 2);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(accepted(), records({fixed("21.00000") + fixed("11.00000") + fixed("0.2500000"),
                                 fixed("22.00000") + fixed("12.00000") + fixed("0.5000000")}));
  EXPECT_EQ(rejected(), "");

  c = screen_with(nobs, 0, 0.1f, 2, 2);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(accepted(), "");
  EXPECT_EQ(rejected(),
            records({fixed("21.00000") + fixed("11.00000") + fixed("0.2500000") + kZero,
                     fixed("22.00000") + fixed("12.00000") + fixed("0.5000000") + kZero}));
}

TEST_F(Error2dTest, StopsWhilePassingOn) {
  load_zero_grid();
  load_obs("21 11 0.25\n");
  struct Case {
    const char* what;
    const char* old_rejects;  // nullptr: no file
    int stop;
  };
  const std::vector<Case> cases = {
      {"no valores_malos.dat", nullptr, rec::kFileNotFoundStop},
      {"bad token", "1 2 3\n4 5 six\n", rec::kSyntaxStop},
      {"binary garbage", "1 2 3\n\x01\xfe\xff\n", rec::kSyntaxStop},
      {"beyond single precision", "1 2 1E39\n", rec::kConversionStop},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::remove(dir.file("valores_malos.dat").c_str());
    if (k.old_rejects != nullptr) write_file(dir.file("valores_malos.dat"), k.old_rejects);
    const Captured c = screen_with(nobs, 1, 1.0f, 2, 2);
    EXPECT_EQ(c.stop, k.stop);
    EXPECT_NE(c.stop_line.find(", unit 2, file " + dir.file("valores_malos.dat")),
              std::string::npos)
        << c.stop_line;
  }
}

// The chosen pair persists: a later call that measures nothing (KXMAX < 2) reports the earlier
// pair with the table entries measured then, rebuilds it and splits with it. Before any choice
// such a call is refused before it writes anything.
TEST_F(Error2dTest, ChosenPairPersistsAcrossCalls) {
  load_grid([](int i, int j) { return i == 1 && j == 1 ? 1.0 : 0.0; });
  load_obs("24.5 13.5 1\n25.25 14.25 1\n26 13.75 1\n");
  ASSERT_EQ(screen(2.0f, 3, 3).stop, 0);
  ASSERT_EQ(legacy::KXBEST, 3);

  legacy::INTERPOL_2D(kNX, kNY, 2, 2);
  load_obs("24.5 13.5 1\n25.25 14.25 0.5\n");
  const Captured c = screen(0.75f, 1, 5);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(c.abort_status, -1);
  EXPECT_EQ(c.out, report(3, 2, fixed("-1.000000"), kZero, 1));
  expect_valor_holds(3, 2);
  EXPECT_EQ(accepted(), records({fixed("25.25000") + fixed("14.25000") + fixed("0.5000000")}));

  ScratchDir fresh;
  legacy::KXBEST = 0;
  legacy::KYBEST = 0;
  const Captured refused = screen(0.75f, 1, 5);
  EXPECT_EQ(refused.abort_status, rec::kCapacityStatus);
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(file_exists(fresh.file("valores.dat")));
}

// No observations (NOBS 0 or negative): every mean is 0/0, a NaN, and so is every spread; a NaN
// never wins the choice. Before any choice the report shows orders 0; after one it shows the
// earlier pair with the NaN its entry now holds. The pass-on still runs and nothing is deleted.
TEST_F(Error2dTest, NoObservations) {
  load_zero_grid();
  load_obs("30 11 7\n");
  ASSERT_EQ(nobs, 0);
  for (int n : {0, -5}) {
    SCOPED_TRACE(n);
    legacy::KXBEST = 0;
    legacy::KYBEST = 0;
    load_obs("30 11 7\n");
    const Captured c = screen_with(n, outside, 1.0f, 3, 3);
    ASSERT_EQ(c.stop, 0) << c.stop_line;
    EXPECT_EQ(c.abort_status, -1);
    EXPECT_EQ(c.out, report(0, 0, kNaN, kNaN, 0));
    EXPECT_EQ(accepted(), records({fixed("30.00000") + fixed("11.00000") + fixed("7.000000")}));
    EXPECT_EQ(rejected(), "");
  }

  load_obs("21 11 1\n22 12 2\n");
  ASSERT_EQ(screen(1.0f, 2, 3).stop, 0);
  ASSERT_EQ(legacy::KYBEST, 3);
  const Captured c = screen_with(0, 0, 1.0f, 3, 3);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(c.out, report(2, 3, kNaN, kNaN, 0));
  expect_valor_holds(2, 3);
}

// What the tables or DATAXYZ cannot hold is refused before anything is measured or written.
TEST_F(Error2dTest, CapacityRefusals) {
  load_zero_grid();
  struct Case {
    int nobs, kxmax, kymax;
    const char* message;
  };
  const std::vector<Case> cases = {
      {1, 11, 2,
       "ERROR2D: orders up to KXMAX = 11, KYMAX = 2 exceed the largest order 10 the residual "
       "tables hold"},
      {1, 2, 11,
       "ERROR2D: orders up to KXMAX = 2, KYMAX = 11 exceed the largest order 10 the residual "
       "tables hold"},
      {250001, 2, 2, "ERROR2D: NOBS = 250001 exceeds the 250000 observations DATAXYZ holds"},
      {1, 0, 2,
       "ERROR2D: KXMAX = 0, KYMAX = 2 leave no order pair to measure, and no earlier call chose "
       "one"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    try {
      legacy::ERROR2D(kNX, kNY, k.nobs, 1.0f, 0, k.kxmax, k.kymax);
      ADD_FAILURE() << "accepted";
    } catch (const rec::RunAbort& a) {
      EXPECT_EQ(a.exit_status(), rec::kCapacityStatus);
      EXPECT_EQ(a.message(), k.message);
    }
    rec::close_all();
    EXPECT_FALSE(file_exists(dir.file("valores.dat")));
    EXPECT_EQ(legacy::KXBEST, 0);
  }
}

// The value-type search gives the numbers ERROR2D prints and writes: the same choice, every
// pair's mean and spread as the report shows the chosen one, and the same split. A rough field
// and scattered observations, so the pairs' spreads differ and some residuals pass the
// tolerance, some do not.
TEST_F(Error2dTest, ScreenGivesTheNumbersOfError2d) {
  auto f = [](int i, int j) {
    return std::sin(0.9 * i) * std::cos(0.7 * j) + 0.1 * ((i + 2 * j) % 3);
  };
  load_grid(f);
  std::string obs_text;
  screening::observation_set obs;
  for (int k = 0; k < 40; ++k) {
    const float lon = static_cast<float>(20.1 + 6.8 * ((k * 37) % 41) / 41.0);
    const float lat = static_cast<float>(10.1 + 4.8 * ((k * 17) % 43) / 43.0);
    const float z = static_cast<float>(0.3 * std::sin(lon) + 0.2 * std::cos(3 * lat));
    obs.lon.push_back(lon);
    obs.lat.push_back(lat);
    obs.value.push_back(z);
    for (float v : {lon, lat, z}) {  // shortest text that reads back as the same single
      char buf[32];
      obs_text.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
      obs_text += ' ';
    }
    obs_text += '\n';
  }
  load_obs(obs_text);
  ASSERT_EQ(nobs, 40);
  const float tol = 0.4f;
  const Captured c = screen(tol, 4, 5);
  ASSERT_EQ(c.stop, 0) << c.stop_line;

  const grid::geometry g{kNX, kNY, 10.0, 20.0, 1.0};
  std::vector<double> values;
  for (int j = 1; j <= kNY; ++j)
    for (int i = 1; i <= kNX; ++i) values.push_back(f(i, j));
  std::vector<spline::message> messages;
  const screening::screen_result r = screening::screen(
      g, values, obs, tol, 4, 5, [&](const spline::message& m) { messages.push_back(m); });
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(r.pairs.size(), 3u * 4u);
  EXPECT_EQ(r.kx, legacy::KXBEST);
  EXPECT_EQ(r.ky, legacy::KYBEST);
  const screening::pair_score* chosen = nullptr;
  for (const screening::pair_score& p : r.pairs) {
    if (p.kx == r.kx && p.ky == r.ky) chosen = &p;
  }
  ASSERT_NE(chosen, nullptr);
  std::vector<std::string> accepted_records, rejected_records;
  for (std::size_t i = 0; i < obs.lon.size(); ++i) {
    const rec::WriteItem items[] = {obs.lon[i], obs.lat[i], obs.value[i], r.fitted[i]};
    const std::vector<std::string> lines =
        rec::layout_list(std::span<const rec::WriteItem>(items, r.accepted[i] ? 3 : 4));
    (r.accepted[i] ? accepted_records : rejected_records).push_back(lines.at(0));
  }
  ASSERT_FALSE(accepted_records.empty());
  ASSERT_FALSE(rejected_records.empty());
  EXPECT_EQ(c.out,
            report(r.kx, r.ky, rec::format_single(chosen->mean),
                   rec::format_single(chosen->spread),
                   static_cast<int>(rejected_records.size())));
  EXPECT_EQ(accepted(), records(accepted_records));
  EXPECT_EQ(rejected(), records(rejected_records));
}

// Observations windowed with a wider geometry than the grid's fall outside the spline: each
// evaluation there gives the kernel's 0 with its range warning, once per pair measured and once
// more in the split, each where the evaluation stands among the reports.
TEST_F(Error2dTest, ObservationsBeyondTheSplineWarnWhereTheyAreEvaluated) {
  load_zero_grid();
  write_file(dir.file("obs.dat"), "21.5 11.5 1\n27.5 12.5 2\n");
  ASSERT_EQ(capture([&] {
              legacy::DATA(kNX + 2, kNY, 10.0, 20.0, 1.0, "obs.dat", nobs, outside);
            }).stop,
            0);
  ASSERT_EQ(nobs, 2);
  const Captured c = screen(1.5f, 2, 3);
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  const std::string warning = records(
      {"", " *** WARNING  ERROR 1 from DBS2VL.  The point X = 2.750000000000000D+01 does",
       " ***          not satisfy XKNOT(KXORD) .LE. X .LE. XKNOT(NXCOEF+1).  The value",
       " ***          zero is returned in this case."});
  const std::string full = report(2, 3, fixed("-1.500000"), fixed("0.5000000"), 1);
  const std::size_t split = full.find(" Data points deleted") - std::string(" \r\n").size();
  EXPECT_EQ(c.out, warning + warning + full.substr(0, split) + warning + full.substr(split));
  EXPECT_EQ(rejected(), records({fixed("27.50000") + fixed("12.50000") + fixed("2.000000") +
                                 kZero}));
}

// The pairs measured on any number of threads give the single thread's console and files byte
// for byte. The grid's first row alternates near the largest double, so most pairs' builds warn
// (their refinement fails, in x, in y or both) and their fit is not a number, while the order-2
// pairs stay finite and are chosen; two observations lie beyond the spline (windowed with a
// wider geometry), so every pair also warns where it evaluates them. Thread counts beyond the
// 16 pairs included.
TEST_F(Error2dTest, ThreadCountChangesNothing) {
  load_grid([](int i, int j) {
    return j == 1 ? (i % 2 ? 1.7e308 : -1.7e308) : std::sin(0.8 * i) * std::cos(0.5 * j);
  });
  write_file(dir.file("obs.dat"),
             "21.5 14.5 1\n27.5 13.5 0.5\n22.25 13.25 -0.5\n28.5 14 2\n23 14.75 0.25\n");
  ASSERT_EQ(capture([&] {
              legacy::DATA(kNX + 2, kNY, 10.0, 20.0, 1.0, "obs.dat", nobs, outside);
            }).stop,
            0);
  ASSERT_EQ(nobs, 5);
  auto run = [&](unsigned threads) {
    legacy::KXBEST = 0;
    legacy::KYBEST = 0;
    const Captured c = capture(
        [&] { legacy::ERROR2D(kNX, kNY, nobs, 0.3f, outside, 5, 5, threads); });
    EXPECT_EQ(c.stop, 0) << c.stop_line;
    return c.out + "|" + c.err + "|" + accepted() + "|" + rejected() + "|" +
           std::to_string(legacy::KXBEST) + std::to_string(legacy::KYBEST);
  };
  const std::string one = run(1);
  EXPECT_NE(one.find("ERROR 2 from DBS2IN.  The interpolation matrix in the X"), std::string::npos);
  EXPECT_NE(one.find("ERROR 2 from DBS2IN.  The interpolation matrix in the Y"), std::string::npos);
  EXPECT_NE(one.find("ERROR 1 from DBS2VL"), std::string::npos);
  EXPECT_NE(one.find(" Order in the X-direction=           2"), std::string::npos);
  for (const unsigned threads : {2u, 3u, 7u, 64u, 0u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(run(threads), one);
  }
}

// A build that fails ends the search where a single thread ends it: the same messages up to
// and including the failing pair's, none of a later pair's, and the same pair in the exception,
// whichever thread finished first. The knots of an order above the node count fail (along x,
// then along y), and abscissae out of order fail every pair's build.
TEST(MeasureThreads, BuildFailuresEndTheSearchInScanOrder) {
  struct Case {
    int nx, ny, kxmax, kymax;
    bool repeated;  // a repeated abscissa
    int kx, ky;     // the pair in the exception
  };
  for (const Case c : {Case{4, 6, 6, 3, false, 5, 2}, Case{7, 3, 4, 5, false, 2, 4},
                       Case{7, 6, 4, 4, true, 2, 2}}) {
    SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny));
    std::vector<double> x, y, f;
    for (int i = 0; i < c.nx; ++i) x.push_back(i == 3 && c.repeated ? 2.0 : i);
    for (int j = 0; j < c.ny; ++j) y.push_back(0.5 * j);
    for (int k = 0; k < c.nx * c.ny; ++k) f.push_back(std::sin(0.3 * k));
    const std::vector<float> lon{0.5f, 1.5f, 9.0f}, lat{0.25f, 0.75f, 0.5f}, z{0.f, 1.f, 2.f};
    auto run = [&](unsigned threads) {
      std::string said;
      auto sink = [&](const spline::message& m) {
        for (const std::string& r : m.records) said += r + "\n";
      };
      try {
        screening::measure({c.nx, x.data(), c.ny, y.data(), f.data(), c.nx}, {lon, lat, z},
                           c.kxmax, c.kymax, sink, threads);
        ADD_FAILURE() << "no build failed";
      } catch (const screening::build_failed& e) {
        EXPECT_EQ(e.kx(), c.kx);
        EXPECT_EQ(e.ky(), c.ky);
      }
      return said;
    };
    const std::string one = run(1);
    EXPECT_TRUE(one.find(" *** TERMINAL") != std::string::npos ||
                one.find(" *** FATAL") != std::string::npos)
        << one;
    for (const unsigned threads : {2u, 5u, 64u}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(run(threads), one);
    }
  }
}

}  // namespace
