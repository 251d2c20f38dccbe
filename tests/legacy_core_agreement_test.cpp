// The spline kernel's value-type core: the same bits and the same messages as the upper-case
// routines, no output of its own, and its outputs untouched after an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/records/records.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/messages.h>
#include <gridspline/legacy/spline.h>
#include <gridspline/spline/tensor_spline.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using spline::build_status;
using spline::message;
using spline::tensor_spline;

// The sine moves each node by at most 0.3 h, and neighbouring sines differ by at most 2 sin(0.85),
// about 1.50. The gaps therefore stay between about 0.55 h and 1.45 h, which keeps the abscissae
// strictly increasing as the knot routines require. The first one is exactly `origin`, since
// sin(0) is 0.
std::vector<double> uneven(int n, double origin, double h) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i)] = origin + h * (i + 0.3 * std::sin(1.7 * i));
  return x;
}

// Node values f(i, j) = f[i + j * ldf] of a smooth surface with some noise.
std::vector<double> surface(const std::vector<double>& x, const std::vector<double>& y,
                            std::size_t ldf) {
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> noise(-0.5, 0.5);
  // Entries past x.size() in each column keep 1e300. With 41 nodes and ldf 43, entries 41 and 42
  // of a column are such padding, and a build that mistook ldf for the node count would pull them
  // into the coefficients.
  std::vector<double> f(ldf * y.size(), 1e300);
  for (std::size_t j = 0; j < y.size(); ++j)
    for (std::size_t i = 0; i < x.size(); ++i)
      f[i + j * ldf] = std::sin(x[i]) * std::cos(0.7 * y[j]) * 40.0 + noise(gen);
  return f;
}

// Comparing the bytes is stricter than ==: it tells 0.0 from -0.0, and it accepts two NaNs of the
// same pattern.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Points over the knot range and a little beyond it, with both ends.
std::vector<std::pair<double, double>> points(const tensor_spline& s, int count) {
  const auto tx = s.x_knots();
  const auto ty = s.y_knots();
  // A spline of order k with n coefficients is defined from knot k-1 to knot n, counted from zero.
  // For 41 coefficients of order 3 that is tx[2] to tx[41].
  const double x0 = tx[s.kx() - 1], x1 = tx[s.nx()], y0 = ty[s.ky() - 1], y1 = ty[s.ny()];
  std::mt19937 gen(9);
  // The margin of 0.1 on each side puts some points outside the range. The comparison with DBS2VL
  // needs them, as it also covers the warnings and the 0.0 returned there.
  std::uniform_real_distribution<double> ux(x0 - 0.1, x1 + 0.1), uy(y0 - 0.1, y1 + 0.1);
  std::vector<std::pair<double, double>> p = {{x0, y0}, {x1, y1}, {x0, y1}, {x1, y0}};
  for (int n = 0; n < count; ++n) p.emplace_back(ux(gen), uy(gen));
  return p;
}

// Keeps the input next to the spline made from it, so a test can run the upper-case routines on
// the very same arrays.
struct Built {
  std::vector<double> x, y, f;
  tensor_spline s;
};

// `pad` makes the leading dimension larger than the node count, so a mix-up of the two cannot go
// unnoticed.
Built build_spline(int nx, int ny, int kx, int ky, std::size_t pad = 2) {
  Built b{uneven(nx, 0.5, 0.21), uneven(ny, -2.0, 0.17), {}, {}};
  b.f = surface(b.x, b.y, b.x.size() + pad);
  const build_status status =
      tensor_spline::build(b.x, b.y, b.f.data(), b.x.size() + pad, kx, ky, nullptr, b.s);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(status, build_status::ok);
  return b;
}

// The spline value by the upper-case routines on the spline's own parts.
double upper_case_value(const tensor_spline& s, double x, double y) {
  return legacy::DBS2VL(x, y, s.kx(), s.ky(), s.x_knots().data(), s.y_knots().data(), s.nx(),
                        s.ny(), s.coefficients().data());
}

// ---------------------------------------------------------------------------------------------
// Values

// The build equals DBSNAK, DBSNAK, DBS2IN bit for bit, and every evaluation equals DBS2VL: the
// same bits inside, 0.0 outside (where DBS2VL prints the warning range_message gives and the
// value type says nothing), whatever hint the caller hands in.
TEST(SplineCore, BuildAndEvaluationMatchTheUpperCaseRoutines) {
  // Unequal orders, together with unequal node counts, show up an exchange of the x and y
  // arguments that a symmetric case would hide.
  for (const auto& [kx, ky] : {std::pair{3, 3}, std::pair{2, 7}, std::pair{10, 4}}) {
    const Built b = build_spline(41, 33, kx, ky);
    const tensor_spline& s = b.s;
    const int nx = 41, ny = 33;
    ASSERT_EQ(s.nx(), nx);
    ASSERT_EQ(s.ny(), ny);
    std::vector<double> tx(nx + kx), ty(ny + ky), coef(nx * ny);
    legacy::DBSNAK(nx, b.x.data(), kx, tx.data());
    legacy::DBSNAK(ny, b.y.data(), ky, ty.data());
    // nx + 2 is the leading dimension that build_spline uses with its default `pad`; the two must
    // change together.
    legacy::DBS2IN(nx, b.x.data(), ny, b.y.data(), b.f.data(), nx + 2, kx, ky, tx.data(),
                   ty.data(), coef.data());
    EXPECT_EQ(std::vector<double>(s.x_knots().begin(), s.x_knots().end()), tx);
    EXPECT_EQ(std::vector<double>(s.y_knots().begin(), s.y_knots().end()), ty);
    EXPECT_EQ(0, std::memcmp(s.coefficients().data(), coef.data(), coef.size() * sizeof(double)));

    spline::interval_hint kept;                // carried from point to point
    // Both members lie far outside the knot arrays, one below and one above, so an evaluation that
    // indexed with them unchecked would read out of bounds.
    spline::interval_hint wild{-7, 1 << 30};  // any value is safe
    int outside = 0;
    for (const auto& [x, y] : points(s, 400)) {
      double upper = 0.0;
      // DBS2VL prints for points outside the range, so each call is captured and its text kept for
      // the comparison below.
      const testing_support::Captured out =
          testing_support::capture([&] { upper = upper_case_value(s, x, y); });
      const spline::range r = s.check(x, y);
      EXPECT_EQ(r, spline::check_range(x, y, kx, ky, tx.data(), ty.data(), nx, ny));
      EXPECT_EQ(out.out.empty(), r == spline::range::inside) << x << ", " << y;
      // The warning the value type leaves to its caller is the one DBS2VL prints.
      std::string warning;
      for (const std::string& line : spline::range_message(r, x, y).records) {
        warning += line + "\r\n";
      }
      EXPECT_EQ(warning, out.out);
      outside += r != spline::range::inside;
      // A fresh copy for each point, so that each evaluation starts from the out-of-range hint
      // whatever the previous call left in it. `kept` does the opposite and carries its state
      // along.
      spline::interval_hint w = wild;
      EXPECT_TRUE(same_bits(s(x, y), upper)) << x << ", " << y;
      EXPECT_TRUE(same_bits(s(x, y, kept), upper)) << x << ", " << y;
      EXPECT_TRUE(same_bits(s(x, y, w), upper)) << x << ", " << y;
      // The raw routine is compared only inside the range. It is given the knots and coefficients
      // made by the upper-case routines here, not those stored in the spline.
      if (r == spline::range::inside) {
        spline::interval_hint h;
        EXPECT_TRUE(same_bits(
            spline::value(x, y, kx, ky, tx.data(), ty.data(), nx, ny, coef.data(), h), upper));
      }
    }
    // Guards the test itself: without a point outside, the comparison of warnings would pass with
    // nothing to compare.
    EXPECT_GT(outside, 0);
  }
}

TEST(SplineCore, FromPartsRoundTripAndCopiesEvaluateIdentically) {
  const Built b = build_spline(29, 37, 5, 3);
  const tensor_spline& s = b.s;
  const tensor_spline parts = tensor_spline::from_parts(
      s.kx(), s.ky(), {s.x_knots().begin(), s.x_knots().end()},
      {s.y_knots().begin(), s.y_knots().end()}, {s.coefficients().begin(), s.coefficients().end()});
  // The coefficients' own storage handed over: the spline takes it as it is.
  spline::block storage(s.coefficients());
  // The address is noted before the move. Finding it again in the new spline shows that the
  // storage was handed over and not copied.
  const double* const taken = storage.data();
  const tensor_spline handed = tensor_spline::from_parts(
      s.kx(), s.ky(), {s.x_knots().begin(), s.x_knots().end()},
      {s.y_knots().begin(), s.y_knots().end()}, std::move(storage));
  EXPECT_EQ(handed.coefficients().data(), taken);
  EXPECT_TRUE(storage.empty());  // NOLINT(bugprone-use-after-move)
  tensor_spline assigned;
  assigned = s;
  // The move is made from a copy, since `s` is still needed as the reference for the comparisons.
  tensor_spline source = s;
  const tensor_spline moved = std::move(source);
  const tensor_spline* const copies[] = {&parts, &handed, &assigned, &moved};
  for (const tensor_spline* t : copies) {
    EXPECT_EQ(t->kx(), s.kx());
    EXPECT_EQ(t->ky(), s.ky());
    EXPECT_EQ(t->nx(), s.nx());
    EXPECT_EQ(t->ny(), s.ny());
    for (const auto& [x, y] : points(s, 300)) {
      EXPECT_TRUE(same_bits((*t)(x, y), s(x, y))) << x << ", " << y;
    }
  }
  // What a move leaves behind is empty, not a spline without storage.
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  // Order 5 along x starts the range at knot 4 and order 3 along y at knot 2, so knot 5 lies
  // inside the original range in both directions. The 0.0 therefore comes from the spline being
  // empty, not from the point.
  EXPECT_EQ(source(s.x_knots()[5], s.y_knots()[5]), 0.0);
  EXPECT_EQ(source.check(0.0, 0.0), spline::range::outside_x);
}

TEST(SplineCore, FromPartsRefusesSizesThatDisagree) {
  // The number of coefficients along an axis is its knots less its order, and the product must
  // equal `ncoef`: (8 - 3) * (6 - 2) = 20. One y knot more would need 5 * 5 = 25. With 3 y knots
  // the product 5 * 1 = 5 does agree, so that case is refused because 1 coefficient is fewer than
  // order 2 needs.
  struct Case {
    const char* name;
    int kx, ky;
    std::size_t nxknot, nyknot, ncoef;
  };
  // A valid set: orders 3 and 2, 5 by 4 coefficients.
  const Case cases[] = {
      {"order zero", 0, 2, 8, 6, 20},  {"negative order", 3, -1, 8, 6, 20},
      {"too few x knots", 3, 2, 5, 6, 6}, {"too few y knots", 3, 2, 8, 3, 5},
      {"one coefficient short", 3, 2, 8, 6, 19}, {"one coefficient over", 3, 2, 8, 6, 21},
      {"a y knot too many", 3, 2, 8, 7, 20},
  };
  // Entry i holds the value i, so the last entry of an intact array is its size less one, which
  // the check after a refusal relies on.
  const auto ramp = [](std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
    return v;
  };
  // The control: both overloads take the valid set, so the refusals below come from the changed
  // sizes and not from the values.
  EXPECT_NO_THROW(tensor_spline::from_parts(3, 2, ramp(8), ramp(6), ramp(20)));
  EXPECT_NO_THROW(tensor_spline::from_parts(3, 2, ramp(8), ramp(6), spline::block(ramp(20))));
  for (const Case& c : cases) {
    EXPECT_THROW(
        tensor_spline::from_parts(c.kx, c.ky, ramp(c.nxknot), ramp(c.nyknot), ramp(c.ncoef)),
        std::invalid_argument)
        << c.name;
    // Storage handed over and refused stays the caller's, as it was.
    spline::block coef(ramp(c.ncoef));
    // std::move only permits the taking. The sizes have to be checked before the storage is taken,
    // or the caller would lose it along with the exception.
    EXPECT_THROW(tensor_spline::from_parts(c.kx, c.ky, ramp(c.nxknot), ramp(c.nyknot),
                                           std::move(coef)),
                 std::invalid_argument)
        << c.name;
    // ASSERT, because the next line reads the last entry and would run past the storage of a block
    // that had been emptied.
    ASSERT_EQ(coef.size(), c.ncoef) << c.name;  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(coef.data()[c.ncoef - 1], static_cast<double>(c.ncoef - 1)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Messages and status

struct Recorder {
  std::vector<message> messages;
  // The sink keeps a pointer to this recorder, so the recorder must outlive it and must stay where
  // it is.
  spline::message_sink sink() {
    return [this](const message& m) { messages.push_back(m); };
  }
  // The records as unit 6 shows them.
  std::string text() const {
    // The records carry no line ends of their own. Adding CR LF to each makes the text comparable
    // with captured output.
    std::string out;
    for (const message& m : messages)
      for (const std::string& r : m.records) out += r + "\r\n";
    return out;
  }
};

// One situation stated twice, as a call of the core that reports to a sink and as the upper-case
// call that prints. `status` and the (kind, code) pairs, in order of arrival, are what both have
// to agree with.
struct SinkCase {
  const char* name;
  std::function<build_status(const spline::message_sink&)> core;
  std::function<void()> upper_case;
  build_status status;
  std::vector<std::pair<int, int>> kinds_and_codes;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in its output; without it
// the parameter would be printed as raw bytes.
void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class SplineCoreSink : public ::testing::TestWithParam<SinkCase> {};

// The sink receives exactly the records the upper-case routine prints, message by message with
// its kind and code, and the status says whether that routine ends the run.
TEST_P(SplineCoreSink, ReceivesWhatTheUpperCaseRoutinePrints) {
  const SinkCase& c = GetParam();
  Recorder rec;
  build_status status = build_status::ok;
  // The core runs under capture as well, which is how the test sees that it neither prints nor
  // ends the run; an abort_status of -1 means no abort took place.
  const testing_support::Captured quiet =
      testing_support::capture([&] { status = c.core(rec.sink()); });
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.abort_status, -1);
  EXPECT_EQ(status, c.status);

  const testing_support::Captured printed = testing_support::capture(c.upper_case);
  EXPECT_EQ(rec.text(), printed.out);
  // Only an error ends the upper-case run. After a warning the routine returns normally and the
  // status stays -1.
  EXPECT_EQ(printed.abort_status, c.status == build_status::error ? rec::kKernelErrorStatus : -1);

  std::vector<std::pair<int, int>> kinds;
  for (const message& m : rec.messages) {
    kinds.emplace_back(m.kind, m.code);
    ASSERT_FALSE(m.records.empty());
    EXPECT_EQ(m.records[0], "");  // the blank record that opens every message
    // A line end inside a record would give the same joined text with a different split into
    // records, so the comparison of texts alone could not detect it.
    for (const std::string& r : m.records) EXPECT_EQ(r.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_EQ(kinds, c.kinds_and_codes);
}

// The equal values are neighbours, so comparing consecutive entries finds them.
const std::vector<double> kEqual = {1.0, 2.0, 2.0, 3.0};
// The two 1.0 entries are at positions 2 and 4 and not next to each other. They become neighbours
// only once sorted: 1, 1, 2, 3.
const std::vector<double> kUnorderedEqual = {3.0, 1.0, 2.0, 1.0};
// x(1) = XKNOT(1), a simple knot: row 1 of the collocation matrix is zero.
const double kSx[] = {0, 1.5, 2.5, 3.5}, kSy[] = {0, 1};
// Order 2 with 4 coefficients takes 6 knots. The first basis function climbs from 0 at knot 0 to 1
// at knot 1, so at x = 0 it is zero and so are the others, which leaves the first row empty.
const double kStx[] = {0, 1, 2, 3, 3.5, 3.5}, kSty[] = {0, 0, 1, 1};
const double kSf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// y(3) = 2 lies below YKNOT(3) = 2.5.
const double kBx[] = {0, 1}, kBy[] = {0, 1, 2, 3};
// The third basis function of order 2 lives on the knots 2.5, 2.6 and 3 and is zero at y = 2, so
// the third data point cannot determine its coefficient.
const double kBtx[] = {0, 0, 1, 1}, kBty[] = {0, 0, 2.5, 2.6, 3, 3};
const double kBf[8] = {};
const std::vector<double> kDescending = {3.0, 2.0, 1.0, 0.0};
const std::vector<double> kAscending = {0.0, 1.0, 2.0, 3.0};
const std::vector<double> kY3 = {0.0, 1.0, 2.0};
// Twelve values cover the build cases, whose grids are 4 by 3 or 3 by 4.
const std::vector<double> kF12(12, 1.0);
// Scratch output at namespace scope, because the lambdas of the cases capture nothing. Sixteen
// entries exceed the 6 knots and 8 coefficients that the cases with real arrays can need.
double g_knots[16];
double g_coef[16];

// The programs' set-up through the upper-case routines, as tensor_spline::build does it.
void upper_case_build(const std::vector<double>& x, const std::vector<double>& y, int k) {
  // The 4 spare entries hold the additional knots for orders up to 4; the cases here go no higher
  // than 3.
  std::vector<double> tx(x.size() + 4), ty(y.size() + 4), coef(x.size() * y.size());
  const int nx = static_cast<int>(x.size()), ny = static_cast<int>(y.size());
  // x before y before the interpolation: the order decides which message appears first, and an
  // error in one call keeps the later ones from running.
  legacy::DBSNAK(nx, x.data(), k, tx.data());
  legacy::DBSNAK(ny, y.data(), k, ty.data());
  legacy::DBS2IN(nx, x.data(), ny, y.data(), kF12.data(), nx, k, k, tx.data(), ty.data(),
                 coef.data());
}

build_status core_build(const std::vector<double>& x, const std::vector<double>& y, int k,
                        const spline::message_sink& sink) {
  // The spline is dropped on return; these cases look only at the status and the messages.
  tensor_spline s;
  return tensor_spline::build(x, y, kF12.data(), x.size(), k, k, sink, s);
}

// The last argument takes the test names from the `name` fields, so these must be unique and made
// of letters, digits or underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    Kernel, SplineCoreSink,
    ::testing::Values(
        SinkCase{"EqualNeighbours",
                 [](const spline::message_sink& sink) {
                   // Four points at order 2, with the second and third abscissae equal.
                   return spline::not_a_knot(4, kEqual.data(), 2, g_knots, sink);
                 },
                 [] { legacy::DBSNAK(4, kEqual.data(), 2, g_knots); }, build_status::error,
                 {{4, 4}}},
        SinkCase{"EqualFoundBySortingWithTraceback",
                 [](const spline::message_sink& sink) {
                   return spline::not_a_knot(4, kUnorderedEqual.data(), 2, g_knots, sink);
                 },
                 [] { legacy::DBSNAK(4, kUnorderedEqual.data(), 2, g_knots); },
                 build_status::error, {{5, 5}}},
        SinkCase{"SingularMatrixTwoWarnings",
                 [](const spline::message_sink& sink) {
                   // Two messages for one call: the near-singular matrix, then the refinement that
                   // fails. Both are warnings, so the call runs to its end and the status is not
                   // an error.
                   return spline::interpolate(4, kSx, 2, kSy, kSf, 4, 2, 2, kStx, kSty, g_coef,
                                              sink);
                 },
                 [] { legacy::DBS2IN(4, kSx, 2, kSy, kSf, 4, 2, 2, kStx, kSty, g_coef); },
                 build_status::warning, {{3, 1}, {3, 2}}},
        SinkCase{"DataOutsideTheirKnotInterval",
                 [](const spline::message_sink& sink) {
                   return spline::interpolate(2, kBx, 4, kBy, kBf, 2, 2, 2, kBtx, kBty, g_coef,
                                              sink);
                 },
                 [] { legacy::DBS2IN(2, kBx, 4, kBy, kBf, 2, 2, 2, kBtx, kBty, g_coef); },
                 build_status::error, {{4, 15}}},
        SinkCase{"ShortLeadingDimensionWithTraceback",
                 [](const spline::message_sink& sink) {
                   // The leading dimension is 1 while a column holds 2 values, so the call is
                   // refused for its arguments, before the misplaced data point that these arrays
                   // also contain can be reported.
                   return spline::interpolate(2, kBx, 4, kBy, kBf, 1, 2, 2, kBtx, kBty, g_coef,
                                              sink);
                 },
                 [] { legacy::DBS2IN(2, kBx, 4, kBy, kBf, 1, 2, 2, kBtx, kBty, g_coef); },
                 build_status::error, {{5, 5}}},
        SinkCase{"StorageBeyondReach",
                 [](const spline::message_sink& sink) {
                   // Both counts are the largest 32-bit int, so the storage needed is out of
                   // reach. The null pointers require the refusal to come before any array is
                   // read.
                   return spline::interpolate(2147483647, nullptr, 2147483647, nullptr, nullptr,
                                              2147483647, 1, 1, nullptr, nullptr, nullptr, sink);
                 },
                 [] {
                   legacy::DBS2IN(2147483647, nullptr, 2147483647, nullptr, nullptr, 2147483647,
                                  1, 1, nullptr, nullptr, nullptr);
                 },
                 build_status::error, {{5, 12}}},
        // The value type's build: the knots of each direction, then the interpolation.
        SinkCase{"BuildDescendingAbscissae",
                 [](const spline::message_sink& sink) {
                   // The x knots are made first, so the descending abscissae end the build there
                   // and exactly one message arrives.
                   return core_build(kDescending, kY3, 2, sink);
                 },
                 [] { upper_case_build(kDescending, kY3, 2); }, build_status::error, {{4, 6}}},
        SinkCase{"BuildEqualAbscissae",
                 [](const spline::message_sink& sink) { return core_build(kEqual, kY3, 3, sink); },
                 [] { upper_case_build(kEqual, kY3, 3); }, build_status::error, {{4, 4}}},
        SinkCase{"BuildOrderOne",
                 [](const spline::message_sink& sink) { return core_build(kY3, kEqual, 1, sink); },
                 [] { upper_case_build(kY3, kEqual, 1); }, build_status::error, {{5, 1}}},
        SinkCase{"BuildFine",
                 [](const spline::message_sink& sink) {
                   // The control: a valid build gives no message, and the upper-case routines
                   // print nothing.
                   return core_build(kAscending, kY3, 3, sink);
                 },
                 [] { upper_case_build(kAscending, kY3, 3); }, build_status::ok, {}}),
    [](const ::testing::TestParamInfo<SinkCase>& param_info) { return param_info.param.name; });

// After an error nothing the caller passed for output is written: the arrays of the raw calls
// keep their contents and a tensor_spline keeps the spline it held.
TEST(SplineCore, AnErrorLeavesTheOutputUnchanged) {
  // The value is exact in binary and unlike any result expected here, so a plain comparison
  // detects an overwritten entry.
  const double sentinel = -123.25;
  std::vector<double> knots(8, sentinel);
  const std::vector<double> unchanged = knots;
  for (const std::vector<double>* x : {&kEqual, &kUnorderedEqual}) {
    // With a null sink the message is dropped and the returned status is the only sign of the
    // error.
    EXPECT_EQ(spline::not_a_knot(4, x->data(), 2, knots.data(), nullptr), build_status::error);
    EXPECT_EQ(knots, unchanged);
  }
  // Order 9 on 4 points would take 13 knots, more than the 8 entries here, so the refusal must
  // come before anything is stored.
  EXPECT_EQ(spline::not_a_knot(4, kDescending.data(), 9, knots.data(), nullptr),
            build_status::error);
  EXPECT_EQ(knots, unchanged);

  std::vector<double> coef(8, sentinel);
  const std::vector<double> coef_before = coef;
  EXPECT_EQ(spline::interpolate(2, kBx, 4, kBy, kBf, 2, 2, 2, kBtx, kBty, coef.data(), nullptr),
            build_status::error);
  EXPECT_EQ(coef, coef_before);

  Built b = build_spline(12, 9, 3, 3);
  // A copy with storage of its own, so it cannot change along with b.s.
  const tensor_spline before = b.s;
  const double probe_x = b.x[4], probe_y = b.y[3];
  // Both builds fail in the knots along x, once for descending and once for equal abscissae, and
  // b.s has to survive the two in succession.
  EXPECT_EQ(tensor_spline::build(kDescending, kY3, kF12.data(), 4, 2, 2, nullptr, b.s),
            build_status::error);
  EXPECT_EQ(tensor_spline::build(kEqual, kY3, kF12.data(), 4, 3, 3, nullptr, b.s),
            build_status::error);
  EXPECT_EQ(b.s.kx(), before.kx());
  EXPECT_EQ(b.s.nx(), before.nx());
  // The form with four iterators also compares the lengths, so a spline of another size would not
  // pass.
  EXPECT_TRUE(std::equal(b.s.coefficients().begin(), b.s.coefficients().end(),
                         before.coefficients().begin(), before.coefficients().end()));
  EXPECT_TRUE(same_bits(b.s(probe_x, probe_y), before(probe_x, probe_y)));
}

// The numbers in messages use '.' whatever the host's locale says (the C library's conversions
// follow LC_NUMERIC).
TEST(SplineCore, MessageFieldsIgnoreTheLocale) {
  // A null name only queries the setting. The returned text may be overwritten by a later
  // setlocale call, so it is copied at once.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  const char* chosen = nullptr;
  // The same locale has different names on different systems. The first call that succeeds also
  // puts its locale in force, so the loop stops there.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"}) {
    if ((chosen = std::setlocale(LC_NUMERIC, name)) != nullptr) break;
  }
  // A failed setlocale changes nothing, so there is nothing to restore before skipping.
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  char probe[16];
  // Shows that the C library really writes a comma now; otherwise the two conversions below would
  // pass without proving anything.
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  // Both conversions have to run while the foreign locale is in force, so their results are kept
  // and compared later.
  const std::string d = spline::detail::format_d(0.1);
  const std::string r = spline::detail::format_r(0.025f);
  // Restored before the first check, so that no outcome of the checks can leave the foreign locale
  // to the tests that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(std::string(probe), "0,5") << "the locale has no decimal comma";
  // Sixteen significant digits and a D exponent for the double, against seven digits and an E for
  // the float below.
  EXPECT_EQ(d, "1.000000000000000D-01");
  EXPECT_EQ(r, "2.500000E-02");
}

}  // namespace
