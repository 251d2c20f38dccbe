// grideval: the legacy run without arguments, else the run its options configure.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/driver/configured_run.h>
#include <gridspline/legacy/grideval.h>
#include <gridspline/driver/options.h>
#include <gridspline/records/records.h>
#include <gridspline/runner/runner.h>

namespace {

// Exit status of a filter whose reader has gone, as a shell reports one killed by SIGPIPE.
constexpr int kBrokenPipeStatus = 128 + 13;

// Whether descriptor 1 was closed when the program started (looked at before the runner
// connects a closed one to /dev/null).
bool g_standard_output_closed = false;

// Standard output is a pipe or socket that nobody reads any more.
bool reader_gone() {
  struct stat info {};
  if (::fstat(1, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return false;
  pollfd p{1, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// ", record N" for a stop on what a record of an input holds (or, for a record too long, on
// the one that could not be read), so that the line tells where to look.
std::string record_of(const gridspline::rec::Stop& stop) {
  const long long read = gridspline::rec::default_units().record_number(stop.unit());
  switch (stop.number()) {
    case gridspline::rec::kSyntaxStop:
    case gridspline::rec::kConversionStop:
      return read > 0 ? ", record " + std::to_string(read) : "";
    case gridspline::rec::kRecordTooLongStop:
      return ", record " + std::to_string(read + 1);
    default:
      return "";
  }
}

// A configured run is for people at a terminal or in a pipeline: a stop is its one line (the
// call-stack listing is the historic run's), and records into a pipe whose reader has gone end
// the run quietly, as any filter ends then.
void run_for_people(const gridspline::driver::run_config& config) {
  try {
    gridspline::driver::run(config);
  } catch (const gridspline::rec::Stop& stop) {
    if (config.output == "-" && stop.unit() == gridspline::rec::kConsoleUnit &&
        stop.number() == gridspline::rec::kWriteErrorStop && reader_gone()) {
      throw gridspline::rec::RunAbort(kBrokenPipeStatus, "");
    }
    throw gridspline::rec::RunAbort(stop.exit_status(), stop.message_line() + record_of(stop));
  } catch (const std::bad_alloc&) {
    throw gridspline::rec::RunAbort(gridspline::rec::kMemoryStop,
                                    "runerr: severe (41): insufficient virtual memory");
  }
}

// Help and version go to standard output; a text that cannot be written is a failure.
int print(const std::string& text) {
  const bool written = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  return written ? 0 : gridspline::driver::kHelpWriteStatus;
}

// The whole program, the command line included: its status, or that of help, version or a
// usage error.
int grideval(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const gridspline::driver::parsed_command command = gridspline::driver::parse_command_line(args);
  using action = gridspline::driver::parsed_command::action;
  switch (command.what) {
    case action::help:
      return print(gridspline::driver::help_text());
    case action::version:
      return print(gridspline::driver::version_text());
    case action::usage_error:
      // The reason quotes arguments as given: escaped, they cannot split the line or reach the
      // terminal raw.
      std::fprintf(stderr, "grideval: %s; %s\n", gridspline::rec::escaped(command.error).c_str(),
                   std::string(gridspline::driver::usage_line()).c_str());
      return gridspline::driver::kUsageStatus;
    case action::run:
      break;
  }
  if (command.config.legacy) {
    gridspline::legacy::run_grideval();
  } else {
    gridspline::driver::run_config config = command.config;
    config.standard_output_closed = g_standard_output_closed;
    run_for_people(config);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_standard_output_closed = ::fcntl(1, F_GETFD) == -1 && errno == EBADF;
  // The command line is looked at inside the runner as well: memory running out while it is
  // copied is the memory stop, as anywhere else in the run.
  int status = 0;
  const int ended = gridspline::runner::run_program([&] { status = grideval(argc, argv); });
  return ended != 0 ? ended : status;
}
