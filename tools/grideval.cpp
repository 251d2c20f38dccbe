// grideval: the legacy run without arguments, else the run its options configure.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/driver/configured_run.h>
#include <gridspline/legacy/grideval.h>
#include <gridspline/driver/options.h>
#include <gridspline/runner/runner.h>

namespace {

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
      std::fprintf(stderr, "grideval: %s; %s\n", command.error.c_str(),
                   std::string(gridspline::driver::usage_line()).c_str());
      return gridspline::driver::kUsageStatus;
    case action::run:
      break;
  }
  if (command.config.legacy) {
    gridspline::legacy::run_grideval();
  } else {
    gridspline::driver::run(command.config);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is looked at inside the runner as well: memory running out while it is
  // copied is the memory stop, as anywhere else in the run.
  int status = 0;
  const int ended = gridspline::runner::run_program([&] { status = grideval(argc, argv); });
  return ended != 0 ? ended : status;
}
