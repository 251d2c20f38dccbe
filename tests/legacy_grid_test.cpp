// The grid loader and the interpolant construction.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/legacy/grid.h>
#include <gridspline/grid/model.h>
#include <gridspline/spline/block.h>
#include <gridspline/records/records.h>
#include <gridspline/legacy/spline.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using legacy::DATA_2D;
using legacy::VALOR_2D;
using testing_support::capture;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr grid::geometry kLegacy = grid::geometry::legacy();
constexpr double kStep = grid::legacy_step;

std::string numbered_records(int count, const char* suffix = "") {
  std::string s;
  for (int k = 1; k <= count; ++k) s += std::to_string(k) + suffix + "\n";
  return s;
}

TEST(Inicio, FillsRowsWestToEastThenNorthAndComputesCoordinates) {
  ScratchDir dir;
  // The program's geometry, plus extra records after the last value, which are never read.
  write_file("QUARVEL.dat", numbered_records(kLegacy.nx * kLegacy.ny + 3));
  auto c = capture(
      [] { legacy::INICIO(kLegacy.nx, kLegacy.ny, kLegacy.lat0, kLegacy.lon0, kLegacy.step); });
  ASSERT_EQ(c.stop, 0) << c.stop_line;
  EXPECT_EQ(DATA_2D.FDATA[0], 1.0);
  EXPECT_EQ(DATA_2D.FDATA[519], 520.0);
  EXPECT_EQ(DATA_2D.FDATA[520], 0.0);                    // FDATA(521, 1) stays zero
  EXPECT_EQ(DATA_2D.FDATA[legacy::MAX_NODES], 521.0);      // the 521st value is FDATA(1, 2)
  EXPECT_EQ(DATA_2D.FDATA[439 * legacy::MAX_NODES + 519], 228800.0);
  EXPECT_EQ(DATA_2D.XDATA[0], 6.0);
  EXPECT_EQ(DATA_2D.XDATA[519], 18.97500019334256649017333984375);
  EXPECT_EQ(DATA_2D.YDATA[0], 37.0);
  EXPECT_EQ(DATA_2D.YDATA[439], 47.97500016354024410247802734375);
  for (int i = 0; i + 1 < kLegacy.nx; ++i) ASSERT_EQ(DATA_2D.XDATA[i + 1] - DATA_2D.XDATA[i], kStep);
}

TEST(Inicio, OneValuePerRecordOnly) {
  ScratchDir dir;
  // A row-per-line file yields only the first number of each line and runs out of records.
  write_file("QUARVEL.dat", "1 2 3\n4 5 6\n");
  auto c = capture([] { legacy::INICIO(3, 2, 37.0, 6.0, kStep); });
  EXPECT_EQ(c.stop, rec::kEndOfFileStop);
  EXPECT_EQ(c.stop_line, "runerr: severe (24): end-of-file during read, unit 1, file " +
                             dir.file("QUARVEL.dat"));
  EXPECT_EQ(DATA_2D.FDATA[0], 1.0);
  EXPECT_EQ(DATA_2D.FDATA[1], 4.0);
}

TEST(Inicio, RefusesGeometryBeyondCapacity) {
  ScratchDir dir;
  write_file("QUARVEL.dat", "1\n");
  auto c = capture([] { legacy::INICIO(561, 2, 37.0, 6.0, kStep); });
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
    legacy::INICIO(nx, ny, 37.0, 6.0, kStep);
    legacy::INTERPOL_2D(nx, ny, 2, 2);
    legacy::INTERPOL_2D(nx, ny, 3, 4);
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
      double want = DATA_2D.FDATA[j * legacy::MAX_NODES + i];
      double got = legacy::DBS2VL(DATA_2D.XDATA[i], DATA_2D.YDATA[j], 3, 4, VALOR_2D.XKNOT,
                                  VALOR_2D.YKNOT, nx, ny, VALOR_2D.BSCOEF);
      EXPECT_NEAR(got, want, 1e-12 * std::abs(want)) << i << "," << j;
    }
}

}  // namespace

namespace {

using grid::geometry;

// The window's edges under both rules, for the legacy geometry: a bound is inside for the
// evaluation and outside for the screening; the last row lies above the rounded upper latitude
// bound, the last column below the rounded upper longitude bound.
TEST(Geometry, WindowRulesAtTheEdges) {
  const geometry g = geometry::legacy();
  const geometry::bounds w = g.window();
  EXPECT_EQ(w.lat_lo, 37.0f);
  EXPECT_EQ(w.lat_hi, 47.97499847412109375f);
  EXPECT_EQ(w.lon_lo, 6.0f);
  EXPECT_EQ(w.lon_hi, 18.9750003814697265625f);
  const double lat_hi = w.lat_hi, lon_hi = w.lon_hi;
  const double nan = std::nan("");
  struct Case {
    const char* what;
    double lat, lon;
    bool evaluation, screening;
  };
  const Case cases[] = {
      {"interior", 42.0, 12.0, true, true},
      {"lower latitude bound", 37.0, 12.0, true, false},
      {"just below it", std::nextafter(37.0, 0.0), 12.0, false, false},
      {"just above it", std::nextafter(37.0, 99.0), 12.0, true, false},  // rounds onto it
      {"first float above it", std::nextafter(37.0f, 99.0f), 12.0, true, true},
      {"upper latitude bound", lat_hi, 12.0, true, false},
      {"just above it", std::nextafter(lat_hi, 99.0), 12.0, false, false},
      {"first float below it", std::nextafter(w.lat_hi, 0.0f), 12.0, true, true},
      {"last row", g.node_lat(g.ny - 1), 12.0, false, false},
      {"lower longitude bound", 42.0, 6.0, true, false},
      {"just below it", 42.0, std::nextafter(6.0, 0.0), false, false},
      {"last column", 42.0, g.node_lon(g.nx - 1), true, false},  // rounds onto the bound
      {"upper longitude bound", 42.0, lon_hi, true, false},
      {"just above it", 42.0, std::nextafter(lon_hi, 99.0), false, false},
      {"first float below it", 42.0, std::nextafter(w.lon_hi, 0.0f), true, true},
      {"NaN latitude", nan, 12.0, true, true},  // no comparison with it is true
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.lat) + " " + std::to_string(c.lon));
    EXPECT_EQ(g.in_evaluation_window(c.lat, c.lon), c.evaluation);
    EXPECT_EQ(g.in_screening_window(static_cast<float>(c.lat), static_cast<float>(c.lon)),
              c.screening);
  }
}

// The far bound is formed once, with (count - 1) in double; the int difference gives the same
// bound for every count it is defined for, including the extremes.
TEST(Geometry, FarBoundOfEveryCount) {
  for (int n : {1, 2, 440, 520, 1 << 24, std::numeric_limits<int>::max(), 0, -7,
                std::numeric_limits<int>::min() + 1}) {
    SCOPED_TRACE(n);
    const geometry g{n, n, 37.0, 6.0, grid::legacy_step};
    EXPECT_EQ(g.window().lat_hi, static_cast<float>(37.0 + static_cast<double>(n - 1) * g.step));
    EXPECT_EQ(g.window().lon_hi, static_cast<float>(g.node_lon(n - 1)));
  }
}

TEST(Geometry, Validate) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_NO_THROW(geometry::legacy().validate());
  const geometry bad[] = {
      {0, 440, 37.0, 6.0, grid::legacy_step},
      {520, -1, 37.0, 6.0, grid::legacy_step},
      {grid::max_nodes_per_axis + 1, 440, 37.0, 6.0, grid::legacy_step},
      {520, 440, 37.0, 6.0, 0.0},
      {520, 440, 37.0, 6.0, -0.025},
      {520, 440, 37.0, 6.0, std::nan("")},
      {520, 440, inf, 6.0, 0.025},
      {520, 440, 37.0, 6.0, 1e306},  // the far node overflows
  };
  for (const geometry& g : bad) EXPECT_THROW(g.validate(), std::invalid_argument);
}

// A smooth field with some roughness, so every order's coefficients differ.
double field(int i, int j) {
  return std::sin(0.3 * i) * std::cos(0.2 * j) + 0.01 * ((i * 7 + j * 3) % 5);
}

// The model built from an array is what INICIO and INTERPOL_2D leave in the blocks, bit for bit,
// and its value is grideval's: the kernel's value inside, the edge value in the strip beyond the
// last x knot, NaN outside the evaluation window.
TEST(Model, EqualsTheBlocksBitForBit) {
  ScratchDir dir;
  const geometry g{12, 9, 37.0, 6.0, grid::legacy_step};
  std::vector<double> values;
  std::string text;
  for (int j = 0; j < g.ny; ++j) {
    for (int i = 0; i < g.nx; ++i) {
      values.push_back(field(i, j));
      char buf[64];
      text.append(buf, std::to_chars(buf, buf + sizeof buf, values.back()).ptr);
      text += "\n";
    }
  }
  write_file("QUARVEL.dat", text);
  EXPECT_EQ(grid::load_values(rec::default_units(), "QUARVEL.dat", g), values);
  for (auto [kx, ky] : {std::pair{3, 3}, std::pair{2, 5}, std::pair{4, 2}}) {
    SCOPED_TRACE(std::to_string(kx) + " x " + std::to_string(ky));
    std::vector<spline::message> messages;
    grid::model m;
    ASSERT_EQ(grid::model::build(g, values, kx, ky,
                                 [&](const spline::message& msg) { messages.push_back(msg); }, m),
              spline::build_status::ok);
    EXPECT_TRUE(messages.empty());
    auto c = capture([&] {
      legacy::INICIO(g.nx, g.ny, g.lat0, g.lon0, g.step);
      legacy::INTERPOL_2D(g.nx, g.ny, kx, ky);
    });
    ASSERT_EQ(c.stop, 0) << c.stop_line;
    const spline::tensor_spline& s = m.spline();
    ASSERT_EQ(s.x_knots().size(), static_cast<std::size_t>(g.nx + kx));
    ASSERT_EQ(s.y_knots().size(), static_cast<std::size_t>(g.ny + ky));
    ASSERT_EQ(s.coefficients().size(), static_cast<std::size_t>(g.nx * g.ny));
    EXPECT_EQ(0, std::memcmp(s.x_knots().data(), VALOR_2D.XKNOT, s.x_knots().size_bytes()));
    EXPECT_EQ(0, std::memcmp(s.y_knots().data(), VALOR_2D.YKNOT, s.y_knots().size_bytes()));
    EXPECT_EQ(0, std::memcmp(s.coefficients().data(), VALOR_2D.BSCOEF,
                             s.coefficients().size_bytes()));

    const double last_knot = VALOR_2D.XKNOT[g.nx];
    const geometry::bounds w = g.window();
    ASSERT_GT(static_cast<double>(w.lon_hi), last_knot);  // the strip exists
    auto kernel = [&](double lat, double lon) {
      return legacy::DBS2VL(lon, lat, kx, ky, VALOR_2D.XKNOT, VALOR_2D.YKNOT, g.nx, g.ny,
                            VALOR_2D.BSCOEF);
    };
    spline::interval_hint hint;
    for (double lat : {37.0, 37.01, 37.1, 37.123456, g.node_lat(g.ny - 2),
                       g.node_lat(g.ny - 1)}) {
      for (double lon : {6.0, 6.03, 6.1, 6.2222, g.node_lon(g.nx - 1), last_knot}) {
        const double want = kernel(lat, lon);
        const double got = m.value(lat, lon, hint);
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << lat << " " << lon;
      }
      // The strip: inside the window, beyond the knots, evaluated at the last knot.
      const double strip = m.value(lat, static_cast<double>(w.lon_hi));
      const double edge = kernel(lat, last_knot);
      EXPECT_EQ(std::memcmp(&strip, &edge, sizeof edge), 0) << lat;
    }
    EXPECT_TRUE(std::isnan(m.value(36.99, 6.1)));
    EXPECT_TRUE(std::isnan(m.value(37.1, std::nextafter(static_cast<double>(w.lon_hi), 99.0))));
    // This geometry's upper latitude bound rounds up beyond the last y knot: between them the
    // window holds points outside the spline, where the kernel's value is 0.
    ASSERT_GT(static_cast<double>(w.lat_hi), VALOR_2D.YKNOT[g.ny]);
    EXPECT_EQ(m.value(static_cast<double>(w.lat_hi), 6.1), 0.0);
  }
  EXPECT_TRUE(std::isnan(grid::model().value(37.1, 6.1)));  // no spline yet
}

TEST(Model, RefusesValuesThatDoNotFitTheGeometry) {
  grid::model m;
  const std::vector<double> values(11, 1.0);
  EXPECT_THROW(grid::model::build({3, 4, 0.0, 0.0, 1.0}, values, 2, 2, {}, m),
               std::invalid_argument);
  EXPECT_THROW(grid::model::build({3, 4, 0.0, 0.0, -1.0}, values, 2, 2, {}, m),
               std::invalid_argument);
  EXPECT_THROW(grid::load_values(rec::default_units(), "QUARVEL.dat", {0, 4, 0.0, 0.0, 1.0}),
               std::invalid_argument);
}

TEST(Model, LoadStopsAsInicio) {
  ScratchDir dir;
  write_file("QUARVEL.dat", "1\n2\n3\n");
  auto c = capture(
      [] { grid::load_values(rec::default_units(), "QUARVEL.dat", {2, 2, 0.0, 0.0, 1.0}); });
  EXPECT_EQ(c.stop, rec::kEndOfFileStop);
  c = capture(
      [] { grid::load_values(rec::default_units(), "missing.dat", {2, 2, 0.0, 0.0, 1.0}); });
  EXPECT_EQ(c.stop, rec::kFileNotFoundStop);
}

}  // namespace

namespace {

// Every size class of the block (none, heap, a mapping of one and of several huge pages) holds
// what is written to every element, at the promised alignment, and moves without a copy.
TEST(ValueBlock, HoldsWhatIsWrittenAtEverySize) {
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1000},
                            (std::size_t{1} << 17) - 1, std::size_t{1} << 17,
                            std::size_t{520} * 440, (std::size_t{5} << 18) + 3}) {
    SCOPED_TRACE(count);
    spline::block block(count);
    ASSERT_EQ(block.size(), count);
    ASSERT_EQ(block.values().size(), count);
    if (count == 0) continue;
    const auto address = reinterpret_cast<std::uintptr_t>(block.data());
    EXPECT_EQ(address % 64, 0u);
    if (count * sizeof(double) >= (std::size_t{1} << 20)) {
      EXPECT_EQ(address % (2u << 20), 0u);
    }
    for (std::size_t k = 0; k < count; ++k) block.data()[k] = static_cast<double>(k) + 0.5;

    spline::block moved(std::move(block));
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(block.data(), nullptr);
    ASSERT_EQ(moved.size(), count);
    EXPECT_EQ(moved.data(), reinterpret_cast<double*>(address));
    spline::block assigned(1);
    assigned = std::move(moved);
    ASSERT_EQ(assigned.size(), count);
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < count; ++k) {
      wrong += assigned.data()[k] != static_cast<double>(k) + 0.5;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
