// matrix2grid NCOL NROW
//
// Transcribes matrix.dat (NROW rows of NCOL + 1 numbers, one row per line) in the current
// directory into grid.dat, one value per record, row after row (MATRIX).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gridspline/runner/runner.h>
#include "tools/arguments.h"
#include <gridspline/legacy/screening.h>

namespace {

constexpr int kUsageStatus = 2;
constexpr const char* kUsage = "usage: matrix2grid NCOL NROW";

void print_help() {
  std::printf(
      "%s\n"
      "\n"
      "Reads NROW rows of NCOL + 1 numbers from matrix.dat in the current directory (each row\n"
      "starts on a new line; the last number of a row is read and dropped) and writes the first\n"
      "NCOL numbers of every row to grid.dat, one value per record, row after row. For a grid\n"
      "of NX longitudes by NY latitudes pass NCOL = NX and NROW = NY.\n"
      "\n"
      "  NCOL  values per row, 0 to %d\n"
      "  NROW  number of rows, 0 or more\n",
      kUsage, gridspline::legacy::MAX_ROW - 1);
}

int usage_error(const std::string& why) {
  std::fprintf(stderr, "matrix2grid: %s; %s\n", why.c_str(), kUsage);
  return kUsageStatus;
}

}  // namespace

// The whole program, arguments included: its status, or a usage error's.
static int transcribe(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (gridspline::tools::asks_for_help(args)) {
    print_help();
    return 0;
  }
  if (args.size() != 2) {
    return usage_error("expected 2 arguments, got " + std::to_string(args.size()));
  }
  int ncol = 0;
  int nrow = 0;
  if (!gridspline::tools::parse_int(args[0], ncol)) {
    return usage_error("NCOL '" + std::string(args[0]) + "' is not an integer");
  }
  if (!gridspline::tools::parse_int(args[1], nrow)) {
    return usage_error("NROW '" + std::string(args[1]) + "' is not an integer");
  }
  if (ncol < 0) return usage_error("NCOL = " + std::to_string(ncol) + " is negative");
  if (nrow < 0) return usage_error("NROW = " + std::to_string(nrow) + " is negative");
  if (ncol > gridspline::legacy::MAX_ROW - 1) {
    return usage_error("NCOL + 1 = " + std::to_string(static_cast<long long>(ncol) + 1) +
                       " exceeds the row capacity of " + std::to_string(gridspline::legacy::MAX_ROW));
  }

  gridspline::legacy::MATRIX(ncol, nrow);
  return 0;
}

int main(int argc, char** argv) {
  // The arguments are looked at inside the runner as well: memory running out while they are
  // copied is the memory stop, as anywhere else in the run.
  int status = 0;
  const int ended = gridspline::runner::run_program([&] { status = transcribe(argc, argv); });
  return ended != 0 ? ended : status;
}
