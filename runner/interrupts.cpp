/*
 * Ends the run from inside a signal handler: one fixed line goes to standard error, the record
 * layer then cuts its outputs, and the process leaves with the status belonging to the signal. The
 * messages are static arrays, so the handler neither allocates nor formats.
 */
#include "runner/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "records/records.h"
#include "runner/runner.h"

namespace runner::detail {

namespace {

// A short write advances text and goes on with the remainder. EINTR retries; another error drops
// the rest silently, so the handler still reaches its exit.
void write_all(int fd, const char* text, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

extern "C" void on_console_event(int signal_number) {
  // Only async-signal-safe calls from here on: write, the layer's atomic loads and ftruncate,
  // _exit.
  static constexpr char kControlC[] =
      "runerr: error (200): program aborting due to control-C event\n";
  static constexpr char kControlBreak[] =
      "runerr: error (200): program aborting due to control-BREAK event\n";
  static constexpr char kWindowClose[] =
      "runerr: error (200): program aborting due to window-CLOSE event\n";
  // SIGINT has no branch: its values are the defaults. Each size leaves out the terminating NUL.
  const char* line = kControlC;
  std::size_t size = sizeof kControlC - 1;
  int status = kControlCStatus;
  if (signal_number == SIGQUIT) {
    line = kControlBreak;
    size = sizeof kControlBreak - 1;
    status = kControlBreakStatus;
  } else if (signal_number == SIGHUP) {
    line = kWindowClose;
    size = sizeof kWindowClose - 1;
    status = kWindowCloseStatus;
  }
  write_all(2, line, size);
  // Must come before _exit, which runs no destructors or atexit handlers that could do it later.
  rec::apply_interrupt_cuts();
  _exit(status);
}

}  // namespace

void install_interrupt_handlers() noexcept {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_console_event;
  sigfillset(&action.sa_mask);  // one event ends the run; a second one waits for the first
  action.sa_flags = 0;
  for (int sig : {SIGINT, SIGQUIT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace runner::detail
