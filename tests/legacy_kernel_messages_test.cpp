// The spline kernel's messages on standard output, compared as whole text, and how the run
// goes on or ends after each.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <gridspline/records/records.h>
#include <gridspline/spline/detail/messages.h>
#include <gridspline/legacy/spline.h>
#include <gridspline/legacy/detail/console.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using legacy::DBS2IN;
using legacy::DBS2VL;
using legacy::DBSNAK;
namespace detail = spline::detail;

// This is 0.025 rounded to single precision and held as a double, so node 519 lies at 6 + 519 *
// kStep = 18.975000193..., slightly above 18.975. The range case on the driver grid depends on
// that excess.
constexpr double kStep = 0.02500000037252902984619140625;

// The records as written to unit 6: each followed by CR LF.
std::string records(std::initializer_list<const char*> lines) {
  // Messages open with an empty record, so the expected lists start with "", which becomes a bare
  // CR LF here.
  std::string out;
  for (const char* line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// In the cases below these three lines follow a terminal message raised in a routine that another
// kernel routine called, such as DB2NAK under DBSNAK. A terminal message from the routine the test
// calls directly, such as ERROR 1 from DBSNAK, has no traceback.
const char* const kTraceHead[] = {
    "    Here is a traceback of subprogram calls in reverse order:",
    "          Routine name    Error type  Error code",
    "          ------------    ----------  ----------",
};

// The driver's spline: 520 x 440 nodes from (6, 37), orders 3.
struct DriverSpline {
  // Knot arrays hold count + order entries, 520 + 3 = 523 and 440 + 3 = 443; the coefficients have
  // the shape of the data, with x varying fastest.
  std::vector<double> x, y, f, tx, ty, coef;
  // The steps depend on each other: DBSNAK derives the knots from the abscissas, and DBS2IN needs
  // abscissas, values and both knot arrays before it can solve for the coefficients.
  DriverSpline() : x(520), y(440), f(520 * 440), tx(523), ty(443), coef(520 * 440) {
    for (int i = 0; i < 520; ++i) x[i] = 6.0 + i * kStep;
    for (int j = 0; j < 440; ++j) y[j] = 37.0 + j * kStep;
    // The values run from 100 to 148 in steps of 0.5, so the zero returned for a point out of
    // range cannot be mistaken for a data value.
    for (int n = 0; n < 520 * 440; ++n) f[n] = 100.0 + (n % 97) * 0.5;
    DBSNAK(520, x.data(), 3, tx.data());
    DBSNAK(440, y.data(), 3, ty.data());
    // The first 520 after the data pointer is NXDATA's companion LDF, the stride between rows of
    // constant y; it must not be smaller than the x count.
    DBS2IN(520, x.data(), 440, y.data(), f.data(), 520, 3, 3, tx.data(), ty.data(), coef.data());
  }
  // Orders, counts and knots must repeat those of the constructor, because the coefficients have a
  // meaning only together with them.
  double operator()(double px, double py) const {
    return DBS2VL(px, py, 3, 3, tx.data(), ty.data(), 520, 440, coef.data());
  }
};

// The spline is built on first use and then shared by both range cases. That first use happens
// inside a captured statement, so any message printed while building would show up in that case's
// text; the expected texts therefore also require a silent build.
const DriverSpline& driver_spline() {
  static const DriverSpline s;
  return s;
}

// One kernel call with everything it should leave behind. The statement runs under capture, so it
// may end the run without ending the test program.
struct Case {
  const char* name;
  std::function<void()> statement;
  std::string out;
  int abort_status;  // -1: the run goes on
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name when a test
// fails, since the struct has no stream operator.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SplineMessages : public ::testing::TestWithParam<Case> {};

// The run ends (RunAbort with the kernel's status) only after a fatal or terminal message.
TEST_P(SplineMessages, WholeText) {
  const Case& c = GetParam();
  const testing_support::Captured got = testing_support::capture(c.statement);
  // Comparing the whole text also catches a second message, a missing blank record or a wrong line
  // ending, which a search for a phrase would let through.
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.abort_status, c.abort_status);
  EXPECT_EQ(got.err, "");
  // A kernel error ends the run through the abort status alone; the stop code stays 0 even in the
  // fatal cases.
  EXPECT_EQ(got.stop, 0);
}

// The equal values are neighbours, at positions 2 and 3 counted from 1 as the messages do.
const std::vector<double> kTwoEqual = {1.0, 2.0, 2.0, 3.0};
// The two values 1.0 sit at positions 2 and 4 with 2.0 between them, so comparing neighbours in
// the given order cannot find them.
const std::vector<double> kUnorderedEqual = {3.0, 1.0, 2.0, 1.0};
double g_value = -1.0;

// The lambda at the end turns each case name into part of the test name, so names must be unique
// and use only letters, digits and underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(
    Kernel, SplineMessages,
    ::testing::Values(
        Case{
            "RangeWarningOfXOnTheDriverGrid",
            [] {
              // The point is about 1.07e-7 beyond the last abscissa, 18.975000193..., while y = 45
              // is well inside. Being out of range is only a warning: the call returns 0 and the
              // run goes on.
              g_value = driver_spline()(18.9750003, 45.0);
              EXPECT_EQ(g_value, 0.0);
            },
            records(
                {"", " *** WARNING  ERROR 1 from DBS2VL.  The point X = 1.897500030000000D+01 does",
                 " ***          not satisfy XKNOT(KXORD) .LE. X .LE. XKNOT(NXCOEF+1).  The value",
                 " ***          zero is returned in this case."}),
            -1},
        Case{
            "RangeWarningOfY", [] { EXPECT_EQ(driver_spline()(10.25, 36.5), 0.0); },
            records(
                {"", " *** WARNING  ERROR 2 from DBS2VL.  The point Y = 3.650000000000000D+01 does",
                 " ***          not satisfy YKNOT(KYORD) .LE. Y .LE. YKNOT(NYCOEF+1).  The value",
                 " ***          zero is returned in this case."}),
            -1},
        Case{"EqualNeighboursAreFatalInDBSNAK",
             [] {
               // Room for 4 points + order 2 = 6 knots.
               double knots[6];
               DBSNAK(4, kTwoEqual.data(), 2, knots);
             },
             records(
                 {"",
                  " *** FATAL    ERROR 4 from DBSNAK.  Points in the data point abscissas array,",
                  " ***          XDATA, must be distinct, but XDATA(2) = XDATA(3) =",
                  " ***          2.000000000000000D+00."}),
             rec::kKernelErrorStatus},
        Case{"EqualValuesFoundBySortingAreTerminalInDB2NAK",
             [] {
               double knots[6];
               // The message names positions 2 and 4 of the caller's array, not the places the
               // values take once sorted. The error arises one level down, so the traceback lists
               // DB2NAK, then DBSNAK, then USER.
               DBSNAK(4, kUnorderedEqual.data(), 2, knots);
             },
             records(
                 {"",
                  " *** TERMINAL ERROR 5 from DB2NAK.  Points in the data point abscissas array,",
                  " ***          XDATA, must be distinct, but XDATA(2) = XDATA(4) =",
                  " ***          1.000000000000000D+00.", kTraceHead[0], kTraceHead[1],
                  kTraceHead[2], "          DB2NAK                   5           5",
                  "          DBSNAK                   5           5",
                  "          USER                     5           5"}),
             rec::kKernelErrorStatus},
        Case{"OrderBelowTwoIsTerminalInDBSNAK",
             [] {
               double knots[6];
               // This array also has equal neighbours, yet only the order is reported: the order
               // is checked before the abscissas.
               DBSNAK(4, kTwoEqual.data(), 1, knots);
             },
             records(
                 {"",
                  " *** TERMINAL ERROR 1 from DBSNAK.  The order of the spline must be at least 2",
                  " ***          while KORDER = 1 is given."}),
             rec::kKernelErrorStatus},
        Case{"ShortLeadingDimensionIsTerminalInDB22IN",
             [] {
               // The all-zero x knots would break the limit on multiplicity, 6 equal knots against
               // order 2, but the dimension check comes first and is the only one to report.
               const double x[] = {0, 1, 2, 3}, y[] = {0, 1}, f[8] = {}, xknot[6] = {}, u[4] = {};
               double coef[8];
               DBS2IN(4, x, 2, y, f, 3, 2, 2, xknot, u, coef);
             },
             records(
                 {"",
                  " *** TERMINAL ERROR 5 from DB22IN.  The leading dimension of FDATA must be at",
                  " ***          least as large as NXDATA while LDF = 3 and NXDATA = 4 are given.",
                  kTraceHead[0], kTraceHead[1], kTraceHead[2],
                  "          DB22IN                   5           5",
                  "          DBS2IN                   5           5",
                  "          USER                     5           5"}),
             rec::kKernelErrorStatus},
        Case{
            "DataOutsideTheirKnotIntervalIsFatal",
            [] {
              // y(3) = 2 lies below YKNOT(3) = 2.5.
              const double x[] = {0, 1}, y[] = {0, 1, 2, 3};
              // For I = 3 and order 2 the open interval is (YKNOT(3), YKNOT(5)) = (2.5, 3), which
              // misses 2. The other ordinates fit: 0 is at the first knot, 1 is in (0, 2.6), and 3
              // is in (2.6, 3], closed at the top for the last point. So I = 3 is the one named.
              const double tx[] = {0, 0, 1, 1}, ty[] = {0, 0, 2.5, 2.6, 3, 3};
              const double f[8] = {};
              double coef[8];
              DBS2IN(2, x, 4, y, f, 2, 2, 2, tx, ty, coef);
            },
            records(
                {"", " *** FATAL    ERROR 15 from DBS2IN.  The Ith smallest element (I=3) in YDATA",
                 " ***          must be in the interval (YKNOT(I),YKNOT(I+KYORD)) while YDATA(3)",
                 " ***          = 2.000000E+00, YKNOT(3) = 2.500000E+00, YKNOT(5) = 3.000000E+00",
                 " ***          are given.  This causes the interpolation matrix to be singular."}),
            rec::kKernelErrorStatus},
        Case{"SingularMatrixPostsBothWarningsAtReturn",
             [] {
               // x(1) = XKNOT(1), a simple knot: every B-spline vanishes there, row 1 is zero.
               const double x[] = {0, 1.5, 2.5, 3.5}, y[] = {0, 1};
               // These knots pass every interval check: 0 is in [0, 2), 1.5 in (1, 3), 2.5 in (2,
               // 3.5) and 3.5 in (3, 3.5]. The singularity therefore appears only when the matrix
               // is solved, and it gives two warnings instead of a fatal error. The coefficients
               // are not compared.
               const double tx[] = {0, 1, 2, 3, 3.5, 3.5}, ty[] = {0, 0, 1, 1};
               const double f[8] = {1, 2, 3, 4, 5, 6, 7, 8};
               double coef[8];
               DBS2IN(4, x, 2, y, f, 4, 2, 2, tx, ty, coef);
             },
             records(
                 {"", " *** WARNING  ERROR 1 from DBS2IN.  The interpolation matrix in the X",
                  " ***          direction is nearly singular, try higher precision if possible.",
                  "", " *** WARNING  ERROR 2 from DBS2IN.  The interpolation matrix in the X",
                  " ***          direction is nearly singular.  Iterative refinement failed, try",
                  " ***          higher precision if possible."}),
             -1},
        Case{"StorageBeyondReachIsTerminal",
             [] {
               // The sizes alone exceed any array; nothing else is read.
               DBS2IN(2147483647, nullptr, 2147483647, nullptr, nullptr, 2147483647, 1, 1, nullptr,
                      nullptr, nullptr);
             },
             records(
                 {"",
                  " *** TERMINAL ERROR 12 from DBS2IN.  The required storage cannot be allocated",
                  " ***          based on NXDATA, NYDATA, KXORD, and KYORD where NXDATA =",
                  " ***          2147483647, NYDATA = 2147483647, KXORD = 1, and KYORD = 1."}),
             rec::kKernelErrorStatus},
        Case{
            "TooFewCoefficientsAreTerminalInDB22VL",
            [] {
              // One knot array serves both directions: x would read 2 + 3 = 5 entries and y 2 + 2
              // = 4. This is the one traceback here whose error type, 5, differs from its error
              // code, 3, so it would reveal swapped columns.
              const double knots[] = {0, 0, 0, 1, 1, 1}, coef[4] = {};
              DBS2VL(0.5, 0.5, 3, 2, knots, knots, 2, 2, coef);
            },
            records(
                {"", " *** TERMINAL ERROR 3 from DB22VL.  The number of coefficients of the spline",
                 " ***          in the X direction must be at least as large as the order of the",
                 " ***          spline in the X direction while NXCOEF = 2 and KXORD = 3 are",
                 " ***          given.", kTraceHead[0], kTraceHead[1], kTraceHead[2],
                 "          DB22VL                   5           3",
                 "          DBS2VL                   5           3",
                 "          USER                     5           3"}),
            rec::kKernelErrorStatus}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// The data and knot checks of DBS2IN, order 2 in both directions: which condition is found and
// the indices and values it names. Valid inputs, each case replacing some of them.
struct CheckCase {
  // The sizes of x and y give the counts passed to DBS2IN, so at order 2 each knot vector needs
  // two entries more than its abscissas.
  const char* name;
  std::vector<double> x, y, tx, ty;
  std::string out;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class SplineInterpolationChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SplineInterpolationChecks, NameTheFirstFailingCondition) {
  const CheckCase& c = GetParam();
  const testing_support::Captured got = testing_support::capture([&] {
    const int nx = static_cast<int>(c.x.size()), ny = static_cast<int>(c.y.size());
    // The data values are all 1 because these checks look only at abscissas and knots. The
    // coefficients need one entry per data value.
    std::vector<double> f(c.x.size() * c.y.size(), 1.0), coef(f.size());
    DBS2IN(nx, c.x.data(), ny, c.y.data(), f.data(), nx, 2, 2, c.tx.data(), c.ty.data(),
           coef.data());
  });
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.abort_status, rec::kKernelErrorStatus);
}

// A valid pair for order 2: 0 is in [0, 1), 1 in (0, 2), 2 in (1, 3) and 3 in (2, 3]. A case that
// changes one of the two must keep the lengths at 4 and 6.
const std::vector<double> kX = {0, 1, 2, 3}, kTx = {0, 0, 1, 2, 3, 3};
const std::vector<double> kY = {0, 1}, kTy = {0, 0, 1, 1};

// Several inputs break more than one rule, which fixes the order of the checks. In XNotIncreasing
// the third abscissa, 1, is also outside (1, 3), and in KnotsDecreasing the third, 2, is outside
// (2, 3). In KnotMultiplicityAboveTheOrder the first, 0, is not below XKNOT(3) = 0. Abscissa
// order, knot order and multiplicity are thus reported ahead of the interval checks.
INSTANTIATE_TEST_SUITE_P(
    Kernel, SplineInterpolationChecks,
    ::testing::Values(
        CheckCase{
            "XNotIncreasing",
            {0, 1, 1, 2},
            kY,
            kTx,
            kTy,
            records(
                {"", " *** FATAL    ERROR 6 from DBS2IN.  The X data values must be strictly",
                 " ***          increasing, but XDATA(2) = 1.000000000000000D+00 and XDATA(3) =",
                 " ***          1.000000000000000D+00."})},
        CheckCase{
            "YNotIncreasing",
            kX,
            {0, -1},
            kTx,
            kTy,
            records(
                {"", " *** FATAL    ERROR 7 from DBS2IN.  The Y data values must be strictly",
                 " ***          increasing, but YDATA(1) = 0.000000000000000D+00 and YDATA(2) =",
                 " ***          -1.000000000000000D+00."})},
        CheckCase{
            "KnotsDecreasing",
            kX,
            kY,
            {0, 0, 2, 1.5, 3, 3},
            kTy,
            records(
                {"",
                 " *** FATAL    ERROR 14 from DBS2IN.  The knot XKNOT(3) = 2.000000000000000D+00",
                 " ***          and XKNOT(4) = 1.500000000000000D+00.  The knots must be",
                 " ***          nondecreasing."})},
        CheckCase{
            "KnotMultiplicityAboveTheOrder",
            kX,
            kY,
            {0, 0, 0, 1, 3, 3},
            kTy,
            records({"",
                     " *** FATAL    ERROR 13 from DBS2IN.  The knots XKNOT(1) through XKNOT(3) are",
                     " ***          all equal to 0.000000000000000D+00.  The multiplicity of the",
                     " ***          knots must not exceed KXORD = 2."})},
        CheckCase{
            "FirstAbscissaBelowTheKnots",
            {-1, 1, 2, 3},
            kY,
            {0, 0, 1.5, 2.5, 3, 3},
            kTy,
            records({"",
                     " *** FATAL    ERROR 17 from DBS2IN.  The smallest element in XDATA must be",
                     " ***          greater than or equal to XKNOT(1) and less than XKNOT(1+KXORD)",
                     " ***          while XDATA(1) = -1.000000E+00, XKNOT(1) = 0.000000E+00,",
                     " ***          XKNOT(3) = 1.500000E+00 are given.  This causes the",
                     " ***          interpolation matrix to be singular."})},
        CheckCase{
            "LastAbscissaAboveTheKnots",
            {0, 1, 2, 3.5},
            kY,
            {0, 0, 1.5, 2.5, 3, 3},
            kTy,
            records({"",
                     " *** FATAL    ERROR 16 from DBS2IN.  The largest element in XDATA must be",
                     " ***          greater than XKNOT(NDATA) and less than or equal to",
                     " ***          XKNOT(NDATA+KXORD) while XDATA(NDATA) = 3.500000E+00,",
                     " ***          XKNOT(NDATA) = 2.500000E+00, XKNOT(6) = 3.000000E+00 are "
                     "given."})}),
    [](const ::testing::TestParamInfo<CheckCase>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Layout and fields

TEST(SplineMessageLayout, BreaksAtTheLastFittingBlankCutsLongWordsAndHonoursForcedBreaks) {
  // Longer than the 64 characters a continuation line can hold, so it has to be cut.
  const std::string x70(70, 'x');
  struct LayoutCase {
    detail::Kind kind;
    std::string text;
    std::vector<std::string> lines;
  };
  // A line holds at most 78 characters. The heading takes 36, leaving 42 for text on the first
  // line; the continuation prefix takes 14, leaving 64. Hence the 70 x's split into 64 and 6, and
  // the 42 a's fill the first line exactly, pushing "b" to the next. The blank at which a line is
  // broken is dropped, but the blanks of the heading and prefix stay even when no text follows.
  const LayoutCase cases[] = {
      {detail::Kind::Warning,
       "Short text.",
       {"", " *** WARNING  ERROR 9 from ABCDEF.  Short text."}},
      // No blank within the room: the word is cut at the limit.
      {detail::Kind::Fatal,
       "Word " + x70 + " end",
       {"", " *** FATAL    ERROR 9 from ABCDEF.  Word", " ***          " + std::string(64, 'x'),
        " ***          xxxxxx end"}},
      // %/ breaks the line and is not printed; the kinds with traceback print their base name.
      {detail::Kind::FatalTraceback,
       "First.%/Second part.",
       {"", " *** FATAL    ERROR 9 from ABCDEF.  First.", " ***          Second part."}},
      {detail::Kind::WarningTraceback,
       "%/",
       {"", " *** WARNING  ERROR 9 from ABCDEF.  ", " ***          "}},
      {detail::Kind::Terminal,
       std::string(42, 'a') + " b",
       {"", " *** TERMINAL ERROR 9 from ABCDEF.  " + std::string(42, 'a'), " ***          b"}},
  };
  for (const LayoutCase& c : cases) {
    // The layout returns bare lines, starting with the empty one; line endings are not part of it.
    const std::vector<std::string> got = detail::layout_message(c.kind, 9, "ABCDEF", c.text);
    EXPECT_EQ(got, c.lines) << c.text;
    for (const std::string& line : got) EXPECT_LE(line.size(), 78u) << line;
  }
}

TEST(SplineMessageLayout, NotesAndAlertsAreNotPrinted) {
  for (detail::Kind kind : {detail::Kind::Note, detail::Kind::Alert}) {
    // Not even the blank record that opens a printed message may appear.
    const testing_support::Captured got = testing_support::capture(
        [&] { legacy::print_message(kind, 1, "DBS2VL", "Quiet.", detail::MessageArgs{}); });
    EXPECT_EQ(got.out, "");
  }
}

TEST(SplineMessageFields, DoublesAndSinglesAreRoundedFromTheirBinaryValue) {
  struct DoubleCase {
    double value;
    const char* text;
  };
  // Fifteen decimals follow the point. An exponent of three digits takes the place of the letter
  // D, giving +100 and -324, so the field keeps its width. The float 18.975f is widened first and
  // shows its own error, 1.897500038146973, not the decimal it was written as.
  const DoubleCase doubles[] = {
      {18.9750003, "1.897500030000000D+01"},
      {static_cast<double>(18.975f), "1.897500038146973D+01"},
      {0.0, "0.000000000000000D+00"},
      {-2.5e-7, "-2.500000000000000D-07"},
      {0.1, "1.000000000000000D-01"},
      {0x1p-24, "5.960464477539062D-08"},  // 5.9604644775390625: halfway, to even
      {1e100, "1.000000000000000+100"},
      {0x1p-1074, "4.940656458412465-324"},
      {INFINITY, "Infinity"},
      {-INFINITY, "-Infinity"},
      {NAN, "NaN"},
  };
  for (const DoubleCase& c : doubles) EXPECT_EQ(detail::format_d(c.value), c.text);

  struct SingleCase {
    float value;
    const char* text;
  };
  // Six decimals here. The largest float is really 3.40282346...E+38, so it rounds down to
  // 3.402823; rounding its short form 3.4028235 half to even would give 3.402824.
  const SingleCase singles[] = {
      {1.0f, "1.000000E+00"},     {0.025f, "2.500000E-02"}, {-3.4028235e38f, "-3.402823E+38"},
      {0x1p-24f, "5.960464E-08"}, {0.0f, "0.000000E+00"},
  };
  for (const SingleCase& c : singles) EXPECT_EQ(detail::format_r(c.value), c.text);
}

TEST(SplineMessageFields, PlaceholdersAreFilled) {
  // Placeholder numbers count from 1 and the arrays from 0: %(I4) reads i[3] and %(R3) reads r[2].
  detail::MessageArgs args;
  args.i[0] = -12;
  args.i[3] = 7;
  args.d[1] = 2.0;
  args.r[2] = 0.5f;
  // Text fields are pasted without a separator, so %(L1)KNOT becomes YKNOT, and one template can
  // name the arrays of either direction.
  args.l[0] = "Y";
  args.l[1] = "KYORD";
  args.l[2] = "NYDATA";
  // The unknown letter in %(Q1) and the number in %(I5) match no field, and both placeholders are
  // copied through unchanged.
  EXPECT_EQ(
      detail::fill_placeholders("%(I1) %(I4) %(D2) %(R3) %(L1)KNOT %(L2) %(L3) %(Q1) %(I5)", args),
      "-12 7 2.000000000000000D+00 5.000000E-01 YKNOT KYORD NYDATA %(Q1) %(I5)");
}

}  // namespace
