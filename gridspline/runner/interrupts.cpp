#include <gridspline/runner/detail/interrupts.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <gridspline/records/records.h>
#include <gridspline/runner/runner.h>

namespace gridspline::runner::detail {

namespace {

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
  for (int sig : {SIGINT, SIGQUIT, SIGHUP}) {
    // A signal the parent ignored (nohup, a background job of a script) was meant to pass this
    // run by; taking it over would end a run its starter wanted to survive the event.
    struct sigaction before;
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

void ignore_delivery_signals() noexcept {
  // A console whose reader has gone (SIGPIPE) and a file beyond the size limit (SIGXFSZ) would
  // kill the run between two records with no message and a file half written. Ignored, the
  // write fails instead (EPIPE, EFBIG) and is the write-error stop, which cuts a file back to
  // its last whole record.
  for (int sig : {SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_IGN);
}

void connect_closed_standard_streams() noexcept {
  // Started with descriptor 0, 1 or 2 closed, the next open would take that number, and the
  // console or the stop message would be written into an input or output file. A closed one
  // is connected to /dev/null before any file is opened (the lowest free number is the one).
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);  // cannot happen while lower ones are open
  }
}

}  // namespace gridspline::runner::detail
