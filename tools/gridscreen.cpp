// gridscreen OBSFILE TOL KXMAX KYMAX
//
// Loads QUARVEL.dat from the current directory with the evaluation program's geometry, loads the
// observations of OBSFILE (DATA), chooses the spline orders that reproduce them best and splits
// them into valores.dat and valores_malos.dat (ERROR2D).
//
// The environment variable GRIDSCREEN_THREADS, when set, is the number of threads the order
// pairs are measured on (a positive integer; 1 measures them one after another on the main
// thread); unset, the processors the process may run on. The outputs are the same whatever it
// is.
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/legacy/grid.h>
#include <gridspline/records/records.h>
#include <gridspline/runner/runner.h>
#include "tools/arguments.h"
#include <gridspline/screening/screen.h>
#include <gridspline/legacy/screening.h>
#include <gridspline/spline/orders.h>

namespace {

constexpr int kUsageStatus = 2;
constexpr const char* kUsage = "usage: gridscreen OBSFILE TOL KXMAX KYMAX";

// The evaluation program's grid.
constexpr gridspline::grid::geometry kGrid = gridspline::grid::geometry::legacy();

void print_help() {
  std::printf(
      "%s\n"
      "\n"
      "Loads QUARVEL.dat (%d x %d nodes from %.1f N, %.1f E) from the current directory, keeps\n"
      "the observations of OBSFILE (longitude, latitude, value) that lie strictly inside the grid\n"
      "window, tries every pair of spline orders %d..KXMAX by %d..KYMAX, reports the pair with the\n"
      "smallest residual spread, and writes the observations whose absolute residual is below\n"
      "TOL to valores.dat, the others to valores_malos.dat.\n"
      "\n"
      "  OBSFILE  observation file, at most 100 characters\n"
      "  TOL      residual tolerance, a positive finite number\n"
      "  KXMAX    highest spline order along longitude, %d to %d\n"
      "  KYMAX    highest spline order along latitude, %d to %d\n"
      "\n"
      "The order pairs are measured on GRIDSCREEN_THREADS threads (a positive integer), by\n"
      "default on as many as the processors it may run on; the outputs do not depend on it.\n",
      kUsage, kGrid.nx, kGrid.ny, kGrid.lat0, kGrid.lon0, gridspline::spline::kMinOrder,
      gridspline::spline::kMinOrder, gridspline::spline::kMinOrder, gridspline::legacy::MAX_ORDER,
      gridspline::spline::kMinOrder, gridspline::legacy::MAX_ORDER);
}

int usage_error(const std::string& why) {
  std::fprintf(stderr, "gridscreen: %s; %s\n", why.c_str(), kUsage);
  return kUsageStatus;
}

// Read straight into a single (not through double), as the tolerance is a single. The whole
// argument must be the number; a number whose magnitude a single cannot hold is out of range.
enum class SingleText { Number, NotANumber, BelowRange, BeyondRange };

// Whether a well-formed decimal number (an optional '-', digits with an optional point, an
// optional exponent) has a magnitude below one, from the power of ten of its leading nonzero
// digit. For a number not even a double holds, nothing else tells which way it went out. The
// counts saturate far beyond any floating range, so that no length of digits overflows them.
bool magnitude_below_one(std::string_view text) {
  constexpr long long kCap = 1'000'000'000'000LL;
  std::size_t i = text.starts_with('-') ? 1 : 0;
  const auto digit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  long long lead = 0;
  bool found = false;
  for (; digit(); ++i) {
    if (found) {
      lead = std::min(lead + 1, kCap);
    } else if (text[i] != '0') {
      found = true;
    }
  }
  if (i < text.size() && text[i] == '.') {
    long long place = 0;
    for (++i; digit(); ++i) {
      place = std::max(place - 1, -kCap);
      if (!found && text[i] != '0') {
        found = true;
        lead = place;
      }
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; digit(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kCap);
    if (negative) exponent = -exponent;
  }
  return lead + exponent < 0;
}

SingleText parse_single(std::string_view text, float& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::general);
  if (text.empty() || ptr != end) return SingleText::NotANumber;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `out` alone then; the digits tell which way the value went out. A
    // number out of a double's range as well (1e400, 1e-400) leaves `wide` alone too.
    double wide = 0.0;
    const auto [wide_end, wide_ec] =
        std::from_chars(text.data(), end, wide, std::chars_format::general);
    const bool below = wide_ec == std::errc{} ? std::fabs(wide) < 1.0 : magnitude_below_one(text);
    return below ? SingleText::BelowRange : SingleText::BeyondRange;
  }
  return ec == std::errc{} ? SingleText::Number : SingleText::NotANumber;
}

int parse_order(std::string_view name, std::string_view text, int& out) {
  if (!gridspline::tools::parse_int(text, out)) {
    return usage_error(std::string(name) + " '" + std::string(text) + "' is not an integer");
  }
  if (out < gridspline::spline::kMinOrder || out > gridspline::legacy::MAX_ORDER) {
    return usage_error(std::string(name) + " = " + std::to_string(out) + " is outside " +
                       std::to_string(gridspline::spline::kMinOrder) + ".." +
                       std::to_string(gridspline::legacy::MAX_ORDER));
  }
  return 0;
}

// GRIDSCREEN_THREADS must be a positive integer when it is set.
int parse_threads(const char* text, int& out) {
  if (!gridspline::tools::parse_int(text, out) || out < 1) {
    return usage_error("GRIDSCREEN_THREADS '" + std::string(text) +
                       "' is not a positive integer");
  }
  return 0;
}

// The processors this process may run on (as taskset narrows them); 0, the hardware's count,
// when the system does not say.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

}  // namespace

// The whole program, arguments included: its status, or a usage error's.
static int screen(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (gridspline::tools::asks_for_help(args)) {
    print_help();
    return 0;
  }
  if (args.size() != 4) {
    return usage_error("expected 4 arguments, got " + std::to_string(args.size()));
  }

  // Everything is checked before any file is touched.
  const std::string_view obsfile = args[0];
  const std::size_t last = obsfile.find_last_not_of(' ');
  const std::size_t name_length = last == std::string_view::npos ? 0 : last + 1;
  if (name_length == 0) return usage_error("OBSFILE is empty");
  if (name_length > static_cast<std::size_t>(gridspline::legacy::OBSFILE_FIELD)) {
    return usage_error("OBSFILE is longer than " + std::to_string(gridspline::legacy::OBSFILE_FIELD) +
                       " characters");
  }
  float tol = 0.0f;
  gridspline::screening::single_range range = gridspline::screening::single_range::inside;
  switch (parse_single(args[1], tol)) {
    case SingleText::Number:
      break;
    case SingleText::NotANumber:
      return usage_error("TOL '" + std::string(args[1]) + "' is not a number");
    case SingleText::BelowRange:
      range = gridspline::screening::single_range::below;
      break;
    case SingleText::BeyondRange:
      range = gridspline::screening::single_range::beyond;
      break;
  }
  if (const std::string_view fault = gridspline::screening::tolerance_fault(tol, range);
      !fault.empty()) {
    return usage_error("TOL '" + std::string(args[1]) + "' " + std::string(fault));
  }
  int kxmax = 0;
  int kymax = 0;
  if (int status = parse_order("KXMAX", args[2], kxmax)) return status;
  if (int status = parse_order("KYMAX", args[3], kymax)) return status;
  unsigned threads = available_processors();
  if (const char* text = std::getenv("GRIDSCREEN_THREADS")) {
    int count = 0;
    if (int status = parse_threads(text, count)) return status;
    threads = static_cast<unsigned>(count);
  }

  // DATA leaves valores_malos.dat for ERROR2D to read back: a second run in this folder must
  // not write it in between.
  const gridspline::rec::FolderLock folder(2, "valores_malos.dat");
  const gridspline::grid::geometry& g = kGrid;
  gridspline::legacy::INICIO(g.nx, g.ny, g.lat0, g.lon0, g.step);
  int nobs = 0;
  int outside = 0;
  gridspline::legacy::DATA(g.nx, g.ny, g.lat0, g.lon0, g.step, obsfile, nobs, outside);
  gridspline::legacy::ERROR2D(g.nx, g.ny, nobs, tol, outside, kxmax, kymax, threads);
  return 0;
}

int main(int argc, char** argv) {
  // The arguments are looked at inside the runner as well: memory running out while they are
  // copied is the memory stop, as anywhere else in the run.
  int status = 0;
  const int ended = gridspline::runner::run_program([&] { status = screen(argc, argv); });
  return ended != 0 ? ended : status;
}
