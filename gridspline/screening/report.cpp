/*
 * Builds the screening's report and file records and hands them one at a time to a record_writer,
 * which sends them to a unit or collects them as text. The short reports and single observations
 * go through write_statement, which lays out a statement and forwards its records at once.
 * write_split instead lays out whole chunks into buffers, on pool workers if it can, and forwards
 * them from the calling thread in observation order. passed_on stands apart: it takes a value
 * through its printed form and back.
 */
#include <gridspline/screening/report.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/records/detail/number_text.h>

namespace gridspline::screening {

void unit_writer::record(destination to, std::string_view text) {
  const int unit = to == destination::console    ? console_
                   : to == destination::accepted ? accepted_
                                                 : rejected_;
  units_.write_record(unit, text);
}

void text_writer::record(destination to, std::string_view text) {
  std::string& out = to == destination::console    ? console
                     : to == destination::accepted ? accepted
                                                   : rejected;
  out += text;
  out += "\r\n";
}

// A statement may lay out into several records; they all go to the same destination, in layout
// order.
void write_statement(record_writer& w, destination to, std::span<const rec::WriteItem> items) {
  for (const std::string& r : rec::layout_list(items)) w.record(to, r);
}

void write_statement(record_writer& w, destination to,
                     std::initializer_list<rec::WriteItem> items) {
  // The span is built explicitly so that the call picks the span overload and does not recurse. It
  // only views the list's array, which lives until the caller's statement ends.
  write_statement(w, to, std::span<const rec::WriteItem>(items.begin(), items.size()));
}

void report_loading(record_writer& w, std::int32_t in_file, const grid::geometry::bounds& window,
                    std::int32_t in_window) {
  constexpr destination c = destination::console;
  write_statement(w, c, {" "});
  write_statement(w, c, {"Data points in file =", in_file});
  write_statement(w, c, {" "});
  write_statement(w, c, {"Data window (lat. N):", window.lat_lo, window.lat_hi});
  write_statement(w, c, {"Data window (long. E):", window.lon_lo, window.lon_hi});
  write_statement(w, c, {" "});
  write_statement(w, c, {"... data points in this window =", in_window});
}

void report_choice(record_writer& w, int kx, int ky, float mean, float spread) {
  constexpr destination c = destination::console;
  write_statement(w, c, {""});
  write_statement(w, c, {"Order in the X-direction=", std::int32_t{kx}});
  write_statement(w, c, {"Order in the Y-direction=", std::int32_t{ky}});
  write_statement(w, c, {""});
  write_statement(w, c, {"Mean =", mean});
  write_statement(w, c, {"St. D. =", spread});
  write_statement(w, c, {" "});
  write_statement(w, c, {""});
}

void report_deleted(record_writer& w, std::int32_t deleted) {
  constexpr destination c = destination::console;
  write_statement(w, c, {""});
  write_statement(w, c, {"Data points deleted  =", deleted});
  write_statement(w, c, {""});
}

void write_observation(record_writer& w, destination to, float lon, float lat, float value) {
  write_statement(w, to, {lon, lat, value});
}

// Prints x, cuts the blanks around the field and parses what is left. Seven digits do not identify
// every single (up to nine are needed), so the result can differ from x in its last bits.
float passed_on(float x) {
  const std::string field = rec::format_single(x);
  const std::size_t first = field.find_first_not_of(' ');
  const std::size_t last = field.find_last_not_of(' ');
  // Must come before the substring is cut: in an all-blank field first is npos, and substr would
  // throw.
  if (first == std::string::npos) return x;
  float back = 0.0f;
  const auto r = rec::detail::parse_single(
      std::string_view(field).substr(first, last - first + 1), back);
  return r.status == rec::detail::NumberStatus::Ok ? back : x;
}

namespace {

// The records of a run of observations, laid out one after another.
struct laid_out {
  std::string text;
  // Offsets one past each record's last character. Records of 10 and 12 characters give 10 and 22,
  // so the second is text[10, 22).
  std::vector<std::size_t> ends;     // where each record ends in text
  std::vector<unsigned char> lines;  // records per observation
};

constexpr std::size_t kChunk = 4096;  // observations laid out by one task
constexpr std::size_t kAhead = 4;     // tasks laid out beyond the one being written

}  // namespace

// lay_out(c) writes only laid[c], so different chunks can be laid out at the same time.
// write_out(c) runs in ascending c on the calling thread and alone touches the writer, before and
// the rejected count. fitted and accepted need an entry per observation, as does marked unless it
// is empty.
std::int32_t write_split(record_writer& w, const observation_view& obs,
                         std::span<const float> fitted, std::span<const unsigned char> accepted,
                         spline::thread_pool* pool, std::span<const unsigned char> marked,
                         const std::function<void(std::size_t)>& before) {
  const std::size_t n = obs.lon.size();
  // Rounds up: 10000 observations give 14095 / 4096 = 3 chunks, the last holding 1808. No
  // observations give no chunks and a result of 0.
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<laid_out> laid(chunks);
  auto lay_out = [&](std::size_t c) {
    laid_out& k = laid[c];
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      const rec::WriteItem items[] = {obs.lon[i], obs.lat[i], obs.value[i], fitted[i]};
      const std::vector<std::string> records =
          rec::layout_list(std::span<const rec::WriteItem>(items, accepted[i] ? 3 : 4));
      for (const std::string& r : records) {
        k.text += r;
        k.ends.push_back(k.text.size());
      }
      k.lines.push_back(static_cast<unsigned char>(records.size()));
    }
  };
  std::int32_t rejected = 0;
  auto write_out = [&](std::size_t c) {
    const laid_out& k = laid[c];
    // Runs through the whole chunk, as ends does, and is not reset per observation. j counts
    // observations within the chunk, i within the whole set.
    std::size_t record = 0;
    std::size_t i = c * kChunk;
    for (std::size_t j = 0; j < k.lines.size(); ++j, ++i) {
      if (before && !marked.empty() && marked[i]) before(i);
      const destination to = accepted[i] ? destination::accepted : destination::rejected;
      // Counts observations, not records: one laid out over two records still adds 1.
      if (!accepted[i]) ++rejected;
      for (unsigned l = 0; l < k.lines[j]; ++l, ++record) {
        const std::size_t from = record == 0 ? 0 : k.ends[record - 1];
        w.record(to, std::string_view(k.text).substr(from, k.ends[record] - from));
      }
    }
    // Given back at once: assigning an empty one would keep the text's buffer (a string
    // assigned from a short one keeps its capacity), and every chunk's would stay to the end.
    const laid_out spent = std::move(laid[c]);
  };
  if (pool != nullptr && pool->size() > 1 && chunks > 1) {
    std::vector<std::size_t> order(chunks);
    for (std::size_t c = 0; c < chunks; ++c) order[c] = c;
    // Declared after laid and lay_out, which the tasks use, so it is destroyed before them, also
    // when the writer throws.
    spline::task_list tasks(*pool, std::move(order), lay_out, 0, kAhead);
    for (std::size_t c = 0; c < chunks; ++c) {
      // A worker may still be filling laid[c], so write_out must not read it before this returns.
      tasks.wait(c);
      write_out(c);
    }
  } else {
    for (std::size_t c = 0; c < chunks; ++c) {
      lay_out(c);
      write_out(c);
    }
  }
  return rejected;
}

}  // namespace gridspline::screening
