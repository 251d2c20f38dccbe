// The kernel's messages: the texts with their placeholders, the layout of a message as the
// console shows it, the traceback of an internal step, and the deferred reporting of warnings
// and fatal conditions to the caller's sink until the called operation returns.
//
// Everything here is off the evaluation's hot path: the routines that report are cold and never
// inlined, so the hot loops carry no formatting code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline::detail {

// Kinds of condition, by their numbers. Notes and alerts are never printed.
enum class Kind : int {
  Note = 1,
  Alert = 2,
  Warning = 3,
  Fatal = 4,
  Terminal = 5,
  WarningTraceback = 6,
  FatalTraceback = 7,
};

// The values a message text refers to: %(I1)..%(I4), %(D1), %(D2), %(R1)..%(R3), %(L1)..%(L3).
struct MessageArgs {
  int i[4] = {0, 0, 0, 0};
  double d[2] = {0.0, 0.0};
  float r[3] = {0.0f, 0.0f, 0.0f};
  const char* l[3] = {"", "", ""};
};

// A double as d.ddddddddddddddd, D, the exponent's sign and two digits, rounded once from the
// exact binary value (halfway to even). An exponent beyond two digits takes three and drops the
// letter (1.000000000000000+100); infinities and NaN print as "Infinity", "-Infinity", "NaN".
std::string format_d(double x);
// A single as d.dddddd, E, the exponent's sign and two digits, from its exact binary value.
std::string format_r(float x);

// Fills the placeholders of `text`. An unknown or malformed placeholder is left as it stands.
std::string fill_placeholders(std::string_view text, const MessageArgs& args);

// The records of one message: a blank record, the first line " *** KIND     ERROR code from
// ROUTINE.  text..." and the continuation lines " ***" + ten blanks + at most 64 characters.
// No record exceeds 78 characters; lines break at the last blank that lets them fit (that blank
// is dropped), a word longer than the room is cut at the limit, and "%/" forces a break.
std::vector<std::string> layout_message(Kind kind, int code, std::string_view routine,
                                        std::string_view filled_text);

// The traceback records after a terminal condition of an internal step: `chain` runs from the
// routine where the condition arose out to the operation the caller called; "USER" is appended.
// Every routine on the chain carries the condition it passes on: the same kind and code.
std::vector<std::string> traceback_lines(Kind kind, int code,
                                         const std::vector<std::string_view>& chain);

// The message of one condition: its records, with the traceback after them when `caller` is
// given (the condition arose in an internal step of that operation).
message make_message(Kind kind, int code, std::string_view routine, std::string_view text,
                     const MessageArgs& args, std::string_view caller = {});

// The messages of one call, passed to the caller's sink, and the worst condition among them.
// Warnings and fatal conditions are posted and passed on when the operation returns (naming
// it); a terminal condition is passed on at once. Notes and alerts are never passed on.
class Report {
 public:
  Report(const char* operation, const message_sink& sink) : operation_(operation), sink_(sink) {}
  void post(Kind kind, int code, const char* text, const MessageArgs& args);
  bool empty() const { return count_ == 0; }
  // Passes on what was posted, in order; returns the status so far.
  build_status deliver();
  // Posts a fatal condition and delivers: build_status::error.
  build_status fatal(int code, const char* text, const MessageArgs& args);
  // A terminal condition of `routine`, passed on at once: build_status::error.
  build_status terminal(std::string_view routine, int code, std::string_view text,
                        const MessageArgs& args, std::string_view caller = {});
  build_status status() const { return status_; }

 private:
  void send(Kind kind, message m);

  struct Posted {
    Kind kind;
    int code;
    const char* text;
    MessageArgs args;
  };
  static constexpr int kCapacity = 8;
  const char* operation_;
  const message_sink& sink_;
  Posted posted_[kCapacity];
  int count_ = 0;
  build_status status_ = build_status::ok;
};

// The message texts.
namespace text {
inline constexpr const char* kNakOrder =
    "The order of the spline must be at least 2 while KORDER = %(I1) is given.";
inline constexpr const char* kNakCount =
    "The number of data points must be at least as large as the order of the spline while "
    "NDATA = %(I1) and KORDER = %(I2) are given.";
inline constexpr const char* kNakStorage =
    "The required storage cannot be allocated.  Workspace allocation was based on NDATA = "
    "%(I1).";
inline constexpr const char* kNakDistinct =
    "Points in the data point abscissas array, XDATA, must be distinct, but XDATA(%(I1)) = "
    "XDATA(%(I2)) = %(D1).";

inline constexpr const char* kInOrderX =
    "The order of the spline in the X direction must be at least 1 while KXORD = %(I1) is "
    "given.";
inline constexpr const char* kInOrderY =
    "The order of the spline in the Y direction must be at least 1 while KYORD = %(I1) is "
    "given.";
inline constexpr const char* kInCountX =
    "The number of data points of the spline in the X direction must be at least as large as "
    "the order of the spline in the X direction while NXDATA = %(I1) and KXORD = %(I2) are "
    "given.";
inline constexpr const char* kInCountY =
    "The number of data points of the spline in the Y direction must be at least as large as "
    "the order of the spline in the Y direction while NYDATA = %(I1) and KYORD = %(I2) are "
    "given.";
inline constexpr const char* kInStorage =
    "The required storage cannot be allocated based on NXDATA, NYDATA, KXORD, and KYORD where "
    "NXDATA = %(I3), NYDATA = %(I4), KXORD = %(I1), and KYORD = %(I2).";
inline constexpr const char* kInLeading =
    "The leading dimension of FDATA must be at least as large as NXDATA while LDF = %(I1) and "
    "NXDATA = %(I2) are given.";
inline constexpr const char* kInIncreasingX =
    "The X data values must be strictly increasing, but XDATA(%(I1)) = %(D1) and XDATA(%(I2)) "
    "= %(D2).";
inline constexpr const char* kInIncreasingY =
    "The Y data values must be strictly increasing, but YDATA(%(I1)) = %(D1) and YDATA(%(I2)) "
    "= %(D2).";
inline constexpr const char* kInMultiplicity =
    "The knots %(L1)KNOT(%(I1)) through %(L1)KNOT(%(I2)) are all equal to %(D1).  The "
    "multiplicity of the knots must not exceed %(L2) = %(I3).";
inline constexpr const char* kInNondecreasing =
    "The knot %(L1)KNOT(%(I1)) = %(D1) and %(L1)KNOT(%(I2)) = %(D2).  The knots must be "
    "nondecreasing.";
inline constexpr const char* kInFirst =
    "The smallest element in %(L1)DATA must be greater than or equal to %(L1)KNOT(1) and less "
    "than %(L1)KNOT(1+%(L2)) while %(L1)DATA(1) = %(R1), %(L1)KNOT(1) = %(R2), "
    "%(L1)KNOT(%(I2)) = %(R3) are given.  This causes the interpolation matrix to be singular.";
inline constexpr const char* kInInterior =
    "The Ith smallest element (I=%(I1)) in %(L1)DATA must be in the interval "
    "(%(L1)KNOT(I),%(L1)KNOT(I+%(L2))) while %(L1)DATA(%(I1)) = %(R1), %(L1)KNOT(%(I1)) = "
    "%(R2), %(L1)KNOT(%(I2)) = %(R3) are given.  This causes the interpolation matrix to be "
    "singular.";
inline constexpr const char* kInLast =
    "The largest element in %(L1)DATA must be greater than %(L1)KNOT(NDATA) and less than or "
    "equal to %(L1)KNOT(NDATA+%(L2)) while %(L1)DATA(NDATA) = %(R1), %(L1)KNOT(NDATA) = %(R2), "
    "%(L1)KNOT(%(I2)) = %(R3) are given.";
inline constexpr const char* kInNearlySingular =
    "The interpolation matrix in the %(L1) direction is nearly singular, try higher precision "
    "if possible.";
inline constexpr const char* kInRefinement =
    "The interpolation matrix in the %(L1) direction is nearly singular.  Iterative refinement "
    "failed, try higher precision if possible.";

inline constexpr const char* kVlOrderX =
    "The order of the spline in the X direction must be at least 1 while KXORD = %(I1) is "
    "given.";
inline constexpr const char* kVlOrderY =
    "The order of the spline in the Y direction must be at least 1 while KYORD = %(I1) is "
    "given.";
inline constexpr const char* kVlStorage =
    "The required storage cannot be allocated based on KXORD and KYORD where KXORD = %(I1) and "
    "KYORD = %(I2).";
inline constexpr const char* kVlCountX =
    "The number of coefficients of the spline in the X direction must be at least as large as "
    "the order of the spline in the X direction while NXCOEF = %(I1) and KXORD = %(I2) are "
    "given.";
inline constexpr const char* kVlCountY =
    "The number of coefficients of the spline in the Y direction must be at least as large as "
    "the order of the spline in the Y direction while NYCOEF = %(I1) and KYORD = %(I2) are "
    "given.";
inline constexpr const char* kVlRangeX =
    "The point X = %(D1) does not satisfy XKNOT(KXORD) .LE. X .LE. XKNOT(NXCOEF+1).  The value "
    "zero is returned in this case.";
inline constexpr const char* kVlRangeY =
    "The point Y = %(D1) does not satisfy YKNOT(KYORD) .LE. Y .LE. YKNOT(NYCOEF+1).  The value "
    "zero is returned in this case.";
}  // namespace text

}  // namespace gridspline::spline::detail
