#include <gridspline/records/detail/run_stop.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/records/records.h>

namespace gridspline::rec {

namespace {

constexpr int kMaxFrames = 64;

// The stack walker is loaded by the C library on its first use, which needs a free file
// descriptor and memory; a stop for "too many open files" must still get its listing, so the
// walker is loaded once at start-up.
[[maybe_unused]] const bool g_stack_walker_loaded = [] {
  void* frame[1];
  return ::backtrace(frame, 1) >= 0;
}();

const char* message_text(int number) noexcept {
  switch (number) {
    case kAccessStop:
      return "permission to access file denied, unit %d, file %s";
    case kRecordTooLongStop:
      return "input record too long, unit %d, file %s";
    case kEndOfFileStop:
      return "end-of-file during read, unit %d, file %s";
    case kFileNotFoundStop:
      return "file not found, unit %d, file %s";
    case kOpenFailureStop:
      return "open failure, unit %d, file %s";
    case kWriteErrorStop:
      return "error during write, unit %d, file %s";
    case kReadErrorStop:
      return "error during read, unit %d, file %s";
    case kMemoryStop:
      return "insufficient virtual memory";
    case kDeviceStop:
      return "no such device, unit %d, file %s";
    case kNameErrorStop:
      return "file name specification error, unit %d, file %s";
    case kReadOnlyStop:
      return "write to READONLY file, unit %d, file %s";
    case kSyntaxStop:
      return "free-form I/O syntax error, unit %d, file %s";
    case kConversionStop:
      return "input conversion error, unit %d, file %s";
    default:
      return "unknown error, unit %d, file %s";
  }
}

std::string demangled_name(const char* symbol) {
  if (symbol == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(symbol);
}

// Frames of the stop machinery itself, which the listing leaves out.
bool is_stop_frame(const std::string& name) {
  auto starts = [&name](std::string_view what) {
    constexpr std::string_view kLayer = "gridspline::rec::";
    return name.size() >= kLayer.size() + what.size() && name.starts_with(kLayer) &&
           std::string_view(name).substr(kLayer.size()).starts_with(what);
  };
  return starts("Stop::Stop") || starts("raise_stop") || starts("UnitTable::raise_stop") ||
         starts("detail::stop_with") ||
         (starts("detail::") && name.find("::stop(") != std::string::npos);
}

void pad_right(std::string& out, std::string_view text, std::size_t width) {
  text = text.substr(0, width);
  out.append(text);
  out.append(width - text.size(), ' ');
}

void pad_left(std::string& out, std::string_view text, std::size_t width) {
  text = text.substr(0, width);
  out.append(width - text.size(), ' ');
  out.append(text);
}

}  // namespace

Stop::Stop(int number, int unit, std::string path)
    : number_(number), unit_(unit), path_(std::move(path)) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  if (n > 0) frames_.assign(frames, frames + n);
}

namespace {

// A path may hold any byte but NUL. The message is one line that may go straight to
// a terminal, so a line end or an escape sequence in a name must not break the line or reach
// the terminal raw: control characters are written as C escapes (\n, \t, \r, else \xhh),
// and a backslash as \\ so that every escape reads back unambiguously.
void append_escaped(std::string& line, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F && c != '\\') {
      line += c;
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += "\\x";
      line += kHex[u >> 4];
      line += kHex[u & 0xF];
    }
  }
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string Stop::message_line() const {
  std::string line = "runerr: severe (";
  line += std::to_string(number_);
  line += "): ";
  for (const char* p = message_text(number_); *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      line += std::to_string(unit_);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      append_escaped(line, path_);
      ++p;
    } else {
      line += *p;
    }
  }
  return line;
}

std::string Stop::listing() const {
  std::string out;
  pad_right(out, "Image", 19);
  pad_right(out, "PC", 10);
  pad_right(out, "Routine", 19);
  pad_right(out, "Line", 12);
  pad_right(out, "Source", 19);
  out += '\n';
  struct Frame {
    void* pc;
    bool known;
    Dl_info info;
    std::string name;
  };
  std::vector<Frame> frames;
  frames.reserve(frames_.size());
  for (void* pc : frames_) {
    Frame f{pc, false, {}, {}};
    // The frames hold return addresses; the call itself lies one byte before. After a call that
    // never returns the return address may already belong to the next routine.
    f.known = ::dladdr(static_cast<char*>(pc) - 1, &f.info) != 0;
    if (f.known) f.name = demangled_name(f.info.dli_sname);
    frames.push_back(std::move(f));
  }
  // The listing starts below the stop machinery (a tool that wraps backtrace may add a frame of
  // its own above it).
  std::size_t first = 0;
  for (std::size_t i = 0; i < frames.size() && i < 8; ++i) {
    if (is_stop_frame(frames[i].name)) first = i + 1;
  }
  for (std::size_t i = first; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const Dl_info& info = f.info;
    const bool known = f.known;
    const std::string& name = f.name;
    void* pc = f.pc;
    std::string image = "Unknown";
    if (known && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
      image = info.dli_fname;
      image = image.substr(image.rfind('/') + 1);
    }
    const auto base = reinterpret_cast<std::uintptr_t>(known ? info.dli_fbase : nullptr);
    const auto address = reinterpret_cast<std::uintptr_t>(pc) - base;
    char pc_text[17];
    std::snprintf(pc_text, sizeof pc_text, "%08X", static_cast<unsigned>(address & 0xFFFFFFFFu));
    const std::string routine = name.empty() ? "Unknown" : detail::bare_routine_name(name);
    pad_right(out, image, 17);
    out += "  ";
    out += pc_text;
    out += "  ";
    pad_right(out, routine, 17);
    out += "  ";
    pad_left(out, "Unknown", 10);
    out += "  ";
    out += "Unknown";
    out += '\n';
  }
  return out;
}

const char* Stop::what() const noexcept {
  try {
    if (what_.empty()) what_ = message_line();
  } catch (...) {
    return "runerr: severe";
  }
  return what_.c_str();
}

namespace detail {

void stop_with(int number, int unit, const std::string& path) { throw Stop(number, unit, path); }

std::string bare_routine_name(const std::string& demangled) {
  std::string s = demangled;
  // Drop a parameter list at the end (and what follows it, such as "const"), matching brackets.
  auto strip_group = [&s](char open, char close) {
    const std::size_t last = s.rfind(close);
    if (last == std::string::npos) return;
    int depth = 0;
    for (std::size_t i = last + 1; i-- > 0;) {
      if (s[i] == close) ++depth;
      if (s[i] == open && --depth == 0) {
        if (i > 0) s.erase(i);
        return;
      }
    }
  };
  if (!s.empty() && (s.back() == ')' || s.find(") const") != std::string::npos))
    strip_group('(', ')');
  if (!s.empty() && s.back() == '>') strip_group('<', '>');
  // The last component after "::" outside brackets.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '<') ++depth;
    if (c == ')' || c == '>') --depth;
    if (depth == 0 && c == ':' && s[i + 1] == ':') start = i + 2;
  }
  s = s.substr(start);
  return s.empty() ? demangled : s;
}

}  // namespace detail

}  // namespace gridspline::rec
