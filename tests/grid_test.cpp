// The grid loader and the interpolant construction.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "grid/grid.h"
#include "records/records.h"
#include "spline/spline.h"
#include "tests/support/test_support.h"

namespace {

using grid::DATA_2D;
using grid::VALOR_2D;
using testing_support::capture;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr double kStep = 13421773.0 / 536870912.0;

std::string numbered_records(int count, const char* suffix = "") {
  std::string s;
  for (int k = 1; k <= count; ++k) s += std::to_string(k) + suffix + "\n";
  return s;
}

TEST(Inicio, FillsRowsWestToEastThenNorthAndComputesCoordinates) {
  ScratchDir dir;
  // The program's geometry, plus extra records after the last value, which are never read.
  write_file("QUARVEL.dat", numbered_records(520 * 440 + 3));
  auto c = capture([] { grid::INICIO(520, 440, 37.0, 6.0, kStep); });
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(DATA_2D.FDATA[0], 1.0);
  EXPECT_EQ(DATA_2D.FDATA[519], 520.0);
  EXPECT_EQ(DATA_2D.FDATA[520], 0.0);                    // FDATA(521, 1) stays zero
  EXPECT_EQ(DATA_2D.FDATA[grid::MAX_NODES], 521.0);      // the 521st value is FDATA(1, 2)
  EXPECT_EQ(DATA_2D.FDATA[439 * grid::MAX_NODES + 519], 228800.0);
  EXPECT_EQ(DATA_2D.XDATA[0], 6.0);
  EXPECT_EQ(DATA_2D.XDATA[519], 18.97500019334256649017333984375);
  EXPECT_EQ(DATA_2D.YDATA[0], 37.0);
  EXPECT_EQ(DATA_2D.YDATA[439], 47.97500016354024410247802734375);
  for (int i = 0; i + 1 < 520; ++i) ASSERT_EQ(DATA_2D.XDATA[i + 1] - DATA_2D.XDATA[i], kStep);
}

TEST(Inicio, OneValuePerRecordOnly) {
  ScratchDir dir;
  // A row-per-line file yields only the first number of each line and runs out of records.
  write_file("QUARVEL.dat", "1 2 3\n4 5 6\n");
  auto c = capture([] { grid::INICIO(3, 2, 37.0, 6.0, kStep); });
  EXPECT_EQ(c.stop, rec::kEndOfFileStop);
  EXPECT_EQ(c.stop_line, "runerr: severe (24): end-of-file during read, unit 1, file " +
                             dir.file("QUARVEL.dat"));
  EXPECT_EQ(DATA_2D.FDATA[0], 1.0);
  EXPECT_EQ(DATA_2D.FDATA[1], 4.0);
}

TEST(Inicio, RefusesGeometryBeyondCapacity) {
  ScratchDir dir;
  write_file("QUARVEL.dat", "1\n");
  auto c = capture([] { grid::INICIO(561, 2, 37.0, 6.0, kStep); });
  EXPECT_EQ(c.abort_status, rec::kCapacityStatus);
}

TEST(Interpol2D, ReproducesNodesAndASecondBuildReplacesTheFirst) {
  ScratchDir dir;
  // f = x^2 + x*y: order 3 along both axes reproduces it; order 2 does not.
  const int nx = 7, ny = 5;
  std::string text;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      double x = 6.0 + i * kStep, y = 37.0 + j * kStep;
      text += std::to_string(x * x + x * y) + "\n";
    }
  write_file("QUARVEL.dat", text);
  auto c = capture([&] {
    grid::INICIO(nx, ny, 37.0, 6.0, kStep);
    grid::INTERPOL_2D(nx, ny, 2, 2);
    grid::INTERPOL_2D(nx, ny, 3, 4);
  });
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  ASSERT_EQ(c.abort_status, -1) << c.out;
  // Knots of the last build: order 3 along x has nx + 3 entries, order 4 along y ny + 4.
  EXPECT_EQ(VALOR_2D.XKNOT[0], 6.0);
  EXPECT_EQ(VALOR_2D.XKNOT[2], 6.0);
  EXPECT_EQ(VALOR_2D.XKNOT[3], 0.5 * (DATA_2D.XDATA[1] + DATA_2D.XDATA[2]));
  EXPECT_EQ(VALOR_2D.YKNOT[3], 37.0);
  EXPECT_EQ(VALOR_2D.YKNOT[4], DATA_2D.YDATA[2]);
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      double want = DATA_2D.FDATA[j * grid::MAX_NODES + i];
      double got = spline::DBS2VL(DATA_2D.XDATA[i], DATA_2D.YDATA[j], 3, 4, VALOR_2D.XKNOT,
                                  VALOR_2D.YKNOT, nx, ny, VALOR_2D.BSCOEF);
      EXPECT_NEAR(got, want, 1e-12 * std::abs(want)) << i << "," << j;
    }
}

}  // namespace
