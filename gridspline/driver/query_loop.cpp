// The query loop, made once for each record format so that the loop over a million queries
// carries no choice of format.
#include <gridspline/driver/query_loop.h>

#include <cfloat>
#include <string_view>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/driver/full_record.h>

// The value is rounded to single by a conversion, and the window compares doubles with singles
// widened: both need every operation evaluated in its own type.
static_assert(FLT_EVAL_METHOD == 0, "single and double operations must round to their own type");

namespace gridspline::driver {

namespace {

// The 35-column record of the value field.
struct fixed_record {
  char text[kRecordLength];
  std::string_view make(const grid::model& model, double latitude, double longitude,
                        spline::interval_hint& hint) {
    format_record(latitude, longitude, record_value(model, latitude, longitude, hint), text);
    return std::string_view(text, kRecordLength);
  }
};

// The shortest round-trip numbers; the record's own line feed gives way to the writer's.
struct full_record {
  char text[kFullRecordCapacity];
  std::string_view make(const grid::model& model, double latitude, double longitude,
                        spline::interval_hint& hint) {
    const std::size_t n =
        format_full_record(latitude, longitude, model.value(latitude, longitude, hint), text);
    return std::string_view(text, n - 1);
  }
};

template <class Record>
std::size_t loop(const grid::model& model, const query_streams& s) {
  rec::UnitTable& units = s.units;
  double latitude = 0.0;
  double longitude = 0.0;
  spline::interval_hint hint;
  Record record;
  std::size_t count = 0;
  while (units.read_list(s.input, {latitude, longitude}, rec::OnEof::Return) !=
         rec::ReadResult::EndOfFile) {
    units.write_record(s.output, record.make(model, latitude, longitude, hint), s.line_end);
    ++count;
  }
  return count;
}

}  // namespace

std::size_t answer_queries(const grid::model& model, const query_streams& s) {
  if (s.format == record_format::full) return loop<full_record>(model, s);
  return loop<fixed_record>(model, s);
}

}  // namespace gridspline::driver
