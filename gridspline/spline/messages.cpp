/*
 * Turns the conditions an operation meets into laid-out text records, hands them to a sink and
 * keeps the worst outcome as a status. Report::post queues conditions with their arguments
 * unformatted; deliver later runs each through make_message, which fills the placeholders, breaks
 * the text into lines and may add a traceback. The result goes to send, which updates the status
 * before calling the sink. Report::terminal skips the queue and sends at once.
 */
#include <gridspline/spline/detail/messages.h>

#include <charconv>
#include <cmath>
#include <utility>

namespace gridspline::spline::detail {

namespace {

constexpr std::size_t kLineLimit = 78;
// The 14 characters of the prefix and these 64 add up to kLineLimit, so the three constants must
// change together.
constexpr std::size_t kContinuationRoom = 64;
constexpr std::string_view kContinuationPrefix = " ***          ";  // " ***" + ten blanks

// No name is longer than 8 characters, the width layout_message pads to. The traceback kinds print
// the same word as their plain forms.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Note:
      return "NOTE";
    case Kind::Alert:
      return "ALERT";
    case Kind::Warning:
    case Kind::WarningTraceback:
      return "WARNING";
    case Kind::Fatal:
    case Kind::FatalTraceback:
      return "FATAL";
    case Kind::Terminal:
      return "TERMINAL";
  }
  return "";
}

// A kind refused here is dropped by send before it can touch the status or reach the sink.
bool printed(Kind kind) { return kind != Kind::Note && kind != Kind::Alert; }

// std::to_chars rounds once from the exact binary value (halfway to even) and, unlike the C
// library's conversions, does not follow the host's locale; only the exponent's letter differs
// from the layout wanted.
std::string exponent_form(double x, int decimals, char letter) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // The longest result, with 15 decimals, is 23 characters: sign, digit, point, 15 decimals and an
  // exponent such as e-308. That is why the conversion's error code goes unchecked.
  char buf[48];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, decimals);
  std::string s(buf, r.ptr);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // Two exponent digits keep the letter; a third digit takes its place.
  if (s.size() - e - 2 > 2) {
    // 1.5e+100 at one decimal becomes 1.5+100, as long as a number with a letter and two exponent
    // digits.
    s.erase(e, 1);
  } else {
    s[e] = letter;
  }
  return s;
}

// `text` right-justified in a field of `width`.
void append_right(std::string& out, const std::string& text, std::size_t width) {
  // A text wider than the field is kept whole and pushes later columns to the right.
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

// Appends one filled placeholder; returns false when `name` is not one.
bool append_placeholder(std::string& out, std::string_view name, const MessageArgs& args) {
  // The digits 1 to 4 become indices 0 to 3; the letters with fewer arguments check their own
  // bound below. Nothing is appended before a false return, since the caller then copies the
  // placeholder as it stands.
  if (name.size() != 2 || name[1] < '1' || name[1] > '4') return false;
  const int n = name[1] - '1';
  switch (name[0]) {
    case 'I':
      out += std::to_string(args.i[n]);
      return true;
    case 'D':
      if (n >= 2) return false;
      out += format_d(args.d[n]);
      return true;
    case 'R':
      if (n >= 3) return false;
      out += format_r(args.r[n]);
      return true;
    case 'L':
      if (n >= 3) return false;
      out += args.l[n] != nullptr ? args.l[n] : "";
      return true;
    default:
      return false;
  }
}

// Splits `text` into lines of at most `room` characters (the first line has `first_room`).
void break_lines(std::string_view text, std::size_t first_room, std::vector<std::string>& lines,
                 std::string first_prefix) {
  std::string prefix = std::move(first_prefix);
  std::size_t room = first_room;
  bool first = true;
  // Only the first line carries the caller's prefix and room; emitting it switches both to the
  // continuation values.
  auto emit = [&](std::string_view piece) {
    lines.push_back(prefix + std::string(piece));
    if (first) {
      first = false;
      prefix = std::string(kContinuationPrefix);
      room = kContinuationRoom;
    }
  };
  // "%/" cuts the text into segments that each begin a line.
  std::size_t start = 0;
  // Each pass emits at least one line, so an empty text still prints its prefix, and a text ending
  // in "%/" closes with a line holding the prefix alone.
  while (true) {
    const std::size_t mark = text.find("%/", start);
    std::string_view segment =
        text.substr(start, mark == std::string_view::npos ? std::string_view::npos : mark - start);
    while (segment.size() > room) {
      // The last blank at index <= room leaves at most `room` characters before it.
      std::size_t cut = segment.rfind(' ', room);
      if (cut == std::string_view::npos) {
        emit(segment.substr(0, room));
        segment.remove_prefix(room);
      } else {
        emit(segment.substr(0, cut));
        // Just the blank at the cut is dropped; others in a run stay on one side of the break or
        // the other.
        segment.remove_prefix(cut + 1);
      }
    }
    emit(segment);
    if (mark == std::string_view::npos) break;
    start = mark + 2;
  }
}

}  // namespace

std::string format_d(double x) { return exponent_form(x, 15, 'D'); }

// Widening to double is exact, and a float's decimal exponent never needs three digits, so the E
// always stays: 0.5 gives 5.000000E-01.
std::string format_r(float x) { return exponent_form(static_cast<double>(x), 6, 'E'); }

// Filled text is not scanned again, so "%(" inside an argument stays literal. A "%/" passes
// through, even from an argument, and breaks the line later in layout_message.
std::string fill_placeholders(std::string_view text, const MessageArgs& args) {
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, 2, "%(") == 0) {
      const std::size_t close = text.find(')', pos + 2);
      if (close != std::string_view::npos &&
          append_placeholder(out, text.substr(pos + 2, close - pos - 2), args)) {
        pos = close + 1;
        continue;
      }
    }
    out += text[pos++];
  }
  return out;
}

std::vector<std::string> layout_message(Kind kind, int code, std::string_view routine,
                                        std::string_view filled_text) {
  std::string head = " *** ";
  std::string name = kind_name(kind);
  name.resize(8, ' ');
  head += name;
  head += " ERROR ";
  head += std::to_string(code);
  head += " from ";
  head += routine;
  head += ".  ";
  std::vector<std::string> lines;
  lines.emplace_back();  // the blank record that opens every message
  // Sizes are unsigned, so a head longer than the limit would wrap to a huge room without this
  // test. The fixed parts take 29 characters: code 3 from a six-letter routine makes a head of 36
  // and leaves 42. It is computed before head is moved away.
  const std::size_t room = head.size() < kLineLimit ? kLineLimit - head.size() : 0;
  break_lines(filled_text, room, lines, std::move(head));
  return lines;
}

std::vector<std::string> traceback_lines(Kind kind, int code,
                                         const std::vector<std::string_view>& chain) {
  // Columns: the routine name left-justified in 16, the kind right-justified under
  // "Error type" (10) and the code right-justified under "  Error code" (12).
  std::vector<std::string> lines;
  lines.emplace_back("    Here is a traceback of subprogram calls in reverse order:");
  lines.emplace_back("          Routine name    Error type  Error code");
  lines.emplace_back("          ------------    ----------  ----------");
  std::vector<std::string_view> names = chain;
  // The chain runs from the innermost routine outwards, so the user's program comes last.
  names.emplace_back("USER");
  for (std::string_view routine : names) {
    std::string line(10, ' ');
    line += routine;
    if (routine.size() < 16) line.append(16 - routine.size(), ' ');
    append_right(line, std::to_string(static_cast<int>(kind)), 10);
    append_right(line, std::to_string(code), 12);
    lines.push_back(std::move(line));
  }
  return lines;
}

// A non-empty caller, not the kind, decides whether a traceback follows. Placeholders are filled
// before the layout so that lines are broken at their final lengths.
[[gnu::cold, gnu::noinline]] message make_message(Kind kind, int code, std::string_view routine,
                                                  std::string_view text, const MessageArgs& args,
                                                  std::string_view caller) {
  message m;
  m.kind = static_cast<int>(kind);
  m.code = code;
  m.records = layout_message(kind, code, routine, fill_placeholders(text, args));
  if (!caller.empty()) {
    for (std::string& line : traceback_lines(kind, code, {routine, caller})) {
      m.records.push_back(std::move(line));
    }
  }
  return m;
}

// Formatting waits until deliver, so strings that args points to must live until then. Conditions
// beyond the capacity are dropped and do not affect the status.
[[gnu::cold, gnu::noinline]] void Report::post(Kind kind, int code, const char* text,
                                               const MessageArgs& args) {
  // The operations post at most a handful of conditions per call; the capacity is far above it.
  if (count_ < kCapacity) posted_[count_++] = Posted{kind, code, text, args};
}

// The status only gets worse: a warning after a fatal condition leaves it at error. It is updated
// even when there is no sink.
[[gnu::cold, gnu::noinline]] void Report::send(Kind kind, message m) {
  if (!printed(kind)) return;
  if (kind == Kind::Fatal || kind == Kind::FatalTraceback || kind == Kind::Terminal) {
    status_ = build_status::error;
  } else if (status_ == build_status::ok) {
    status_ = build_status::warning;
  }
  if (sink_) sink_(m);
}

[[gnu::cold, gnu::noinline]] build_status Report::deliver() {
  const int count = count_;
  // Emptied before sending, so a later deliver does not repeat these conditions, even if the sink
  // throws midway.
  count_ = 0;
  for (int n = 0; n < count; ++n) {
    const Posted& p = posted_[n];
    send(p.kind, make_message(p.kind, p.code, operation_, p.text, p.args));
  }
  return status_;
}

[[gnu::cold, gnu::noinline]] build_status Report::fatal(int code, const char* text,
                                                        const MessageArgs& args) {
  // Queued rather than sent directly, so conditions posted earlier go out first.
  post(Kind::Fatal, code, text, args);
  return deliver();
}

// Names the routine passed in rather than the report's operation. Conditions already posted stay
// queued until the next deliver.
[[gnu::cold, gnu::noinline]] build_status Report::terminal(std::string_view routine, int code,
                                                           std::string_view text,
                                                           const MessageArgs& args,
                                                           std::string_view caller) {
  send(Kind::Terminal, make_message(Kind::Terminal, code, routine, text, args, caller));
  return status_;
}

}  // namespace gridspline::spline::detail
