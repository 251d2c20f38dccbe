// The query loop, made once for each record format so that the loop over a million queries
// carries no choice of format.
#include <gridspline/driver/query_loop.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/driver/full_record.h>

// The value is rounded to single by a conversion, and the window compares doubles with singles
// widened: both need every operation evaluated in its own type.
static_assert(FLT_EVAL_METHOD == 0, "single and double operations must round to their own type");

namespace gridspline::driver {

namespace {

// A query as the records show it (`longitude` as given) and the longitude the model is asked
// at (`at`, wrapped where the grid's longitude is geographic).
struct query {
  double latitude;
  double longitude;
  double at;
};

// A point the model does not answer: in the window with a hole in its support, or outside.
void count_unanswered(const grid::model& model, const query& q, query_tally& t) {
  if (model.in_hole_support(q.latitude, q.at)) {
    ++t.holes;
  } else {
    ++t.outside;
  }
}

// The 35-column record of the value field. A field too long for its columns is asterisks,
// whose first column no number begins with: so an answered point's value field, and either
// coordinate's, is counted as overflowed from its first character.
struct fixed_record {
  char text[kRecordLength];
  std::string_view make(const grid::model& model, const query& q, bool, query_tally& t,
                        spline::interval_hint& hint) {
    const bool answered = model.answers(q.latitude, q.at);
    format_record(q.latitude, q.longitude,
                  record_value(model, answered, q.latitude, q.at, hint), text);
    if (!answered) count_unanswered(model, q, t);
    t.overflowed += (text[0] == '*') + (text[14] == '*') + (answered && text[29] == '*');
    return std::string_view(text, kRecordLength);
  }
};

// The shortest round-trip numbers; the record's own line feed gives way to the writer's.
struct full_record {
  char text[kFullRecordCapacity];
  std::string_view make(const grid::model& model, const query& q, bool lon_lat, query_tally& t,
                        spline::interval_hint& hint) {
    const bool answered = model.answers(q.latitude, q.at);
    if (!answered) count_unanswered(model, q, t);
    // NaN where the model does not answer: the record says nan there.
    const double value = answered ? model.answered_value(q.latitude, q.at, hint)
                                  : model.value(q.latitude, q.at, hint);
    const std::size_t n =
        lon_lat ? format_full_record(q.longitude, q.latitude, value, text)
                : format_full_record(q.latitude, q.longitude, value, text);
    return std::string_view(text, n - 1);
  }
};

// What every loop does around its queries: `answer_one` reads a query and writes its record,
// false at the end of the queries. A stop on a query (or on the input) is the run's failure;
// the records answered before it are still written when the output keeps records back. Should
// that fail too, the stop that ended the loop is the one to report, the output keeping whole
// records.
template <class AnswerOne>
std::size_t answer_all(const query_streams& s, query_tally& tally, AnswerOne&& answer_one) {
  std::size_t count = 0;
  try {
    while (answer_one()) ++count;
  } catch (const rec::Stop& stop) {
    if (stop.unit() != s.output) {
      try {
        s.units.flush(s.output);
      } catch (const rec::Stop&) {
      }
    }
    throw;
  }
  s.units.flush(s.output);
  tally.queries = count;
  if (s.tally != nullptr) *s.tally = tally;
  return count;
}

template <class Record>
std::size_t loop(const grid::model& model, const query_streams& s) {
  rec::UnitTable& units = s.units;
  double latitude = 0.0;
  double longitude = 0.0;
  spline::interval_hint hint;
  Record record;
  query_tally tally;
  // A longitude wraps into the model's turn: from the grid's west edge (its first node, or half
  // a step west of it for a pixel-registered grid, whose window starts there), or for a global
  // grid from the first node of its circle.
  const double lon0 = model.longitude_turn();
  return answer_all(s, tally, [&] {
    if ((s.lon_lat ? units.read_list(s.input, {longitude, latitude}, rec::OnEof::Return)
                   : units.read_list(s.input, {latitude, longitude}, rec::OnEof::Return)) ==
        rec::ReadResult::EndOfFile) {
      return false;
    }
    const double at = s.wrap_longitude ? grid::wrap_longitude(longitude, lon0) : longitude;
    const query q{latitude, longitude, at};
    units.write_record(s.output, record.make(model, q, s.lon_lat, tally, hint), s.line_end);
    return true;
  });
}

// One query of an N-D grid: its coordinates as given (query order) and the point the spline is
// asked at (its axis order, the longitude wrapped).
struct nd_point {
  std::array<double, spline::kNdMaxDims> given{};
  std::array<double, spline::kNdMaxDims> at{};
  std::size_t dims = 0;
};

struct nd_full_record {
  char text[kFullFieldsCapacity];
  std::string_view make(const nd_queries& m, const nd_point& q, bool answered,
                        spline::nd_hint& hint) {
    std::array<double, kMaxFullFields> fields{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < q.dims; ++i) fields[n++] = q.given[i];
    const std::span<const double> point(q.at.data(), q.dims);
    fields[n++] = answered ? m.spline(point, hint) : std::nan("");
    if (m.derivatives) {
      std::array<int, spline::kNdMaxDims> nu{};
      for (std::size_t i = 0; i < q.dims; ++i) {
        if (!answered) {
          fields[n++] = std::nan("");
          continue;
        }
        const std::size_t a = static_cast<std::size_t>(m.axes[i]);
        nu[a] = 1;
        fields[n++] = m.spline(point, std::span<const int>(nu.data(), q.dims), hint);
        nu[a] = 0;
      }
    }
    const std::size_t len = format_full_fields(std::span<const double>(fields.data(), n), text);
    return std::string_view(text, len - 1);
  }
};

struct nd_fixed_record {
  char text[kRecordLength];
  std::string_view make(const nd_queries& m, const nd_point& q, bool answered,
                        spline::nd_hint& hint, query_tally& t) {
    const std::span<const double> point(q.at.data(), q.dims);
    const float value = answered ? static_cast<float>(m.spline(point, hint)) : kSentinel;
    format_record(q.given[static_cast<std::size_t>(m.latitude)],
                  q.given[static_cast<std::size_t>(m.longitude)], value, text);
    t.overflowed += (text[0] == '*') + (text[14] == '*') + (answered && text[29] == '*');
    return std::string_view(text, kRecordLength);
  }
};

}  // namespace

std::size_t answer_nd_queries(const nd_queries& m, const query_streams& s) {
  rec::UnitTable& units = s.units;
  const std::size_t d = m.axes.size();
  if (d < 1 || d > static_cast<std::size_t>(spline::kNdMaxDims) ||
      d != static_cast<std::size_t>(m.spline.dims())) {
    throw std::invalid_argument("answer_nd_queries: one coordinate per axis of the spline");
  }
  nd_point q;
  q.dims = d;
  std::array<rec::ReadItem, spline::kNdMaxDims> items = {q.given[0], q.given[1], q.given[2],
                                                        q.given[3]};
  const std::span<const rec::ReadItem> read(items.data(), d);
  spline::nd_hint hint;
  nd_full_record full;
  nd_fixed_record fixed;
  query_tally tally;
  std::array<std::span<const double>, spline::kNdMaxDims> knots{};
  std::array<int, spline::kNdMaxDims> orders{};
  for (std::size_t a = 0; a < d; ++a) {
    knots[a] = m.spline.knots(static_cast<int>(a));
    orders[a] = m.spline.order(static_cast<int>(a));
  }
  const bool masked = m.holes != nullptr && !m.holes->empty();
  return answer_all(s, tally, [&] {
    if (units.read_list(s.input, read, rec::OnEof::Return) == rec::ReadResult::EndOfFile) {
      return false;
    }
    bool has_nan = false;
    for (std::size_t i = 0; i < d; ++i) {
      const std::size_t a = static_cast<std::size_t>(m.axes[i]);
      const double x = q.given[i];
      q.at[a] = static_cast<int>(a) == m.wrap_axis ? grid::wrap_longitude(x, m.wrap_from) : x;
      has_nan = has_nan || std::isnan(x);
    }
    const std::span<const double> point(q.at.data(), d);
    bool answered = !has_nan && m.spline.contains(point);
    if (!answered) {
      ++tally.outside;
    } else if (masked && m.holes->support_touches(std::span(knots.data(), d),
                                                  std::span(orders.data(), d), point)) {
      answered = false;
      ++tally.holes;
    }
    const std::string_view record = s.format == record_format::full
                                        ? full.make(m, q, answered, hint)
                                        : fixed.make(m, q, answered, hint, tally);
    units.write_record(s.output, record, s.line_end);
    return true;
  });
}

std::size_t answer_queries(const grid::model& model, const query_streams& s) {
  if (s.format == record_format::full) return loop<full_record>(model, s);
  return loop<fixed_record>(model, s);
}

}  // namespace gridspline::driver
