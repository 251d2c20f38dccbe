#include "records/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rec::detail {
namespace {

// The handler's view of the unit table. Descriptors of -1 are free slots; unit 6 on the console
// is never mirrored (standard output is not ours to cut).
volatile sig_atomic_t g_fd[kUnitSlots];
volatile sig_atomic_t g_cut[kUnitSlots];

struct MirrorInit {
  MirrorInit() {
    for (int i = 0; i < kUnitSlots; ++i) {
      g_fd[i] = -1;
      g_cut[i] = kCutNothing;
    }
  }
};
MirrorInit g_mirror_init;

void write_all(int fd, const char* text, std::size_t length) noexcept {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

extern "C" void on_console_event(int signal_number) {
  const char* event = "control-C";
  if (signal_number == SIGQUIT) event = "control-BREAK";
  if (signal_number == SIGHUP) event = "window-CLOSE";
  static const char kPrefix[] = "runerr: error (200): program aborting due to ";
  static const char kSuffix[] = " event\n";
  // One write for the whole line, so it cannot interleave with another writer mid-line.
  char line[128];
  std::size_t n = 0;
  for (const char* p = kPrefix; *p != '\0'; ++p) line[n++] = *p;
  for (const char* p = event; *p != '\0'; ++p) line[n++] = *p;
  for (const char* p = kSuffix; *p != '\0'; ++p) line[n++] = *p;
  write_all(2, line, n);
  // Records are never buffered, so closing is only a matter of the length rule.
  for (int unit = 0; unit < kUnitSlots; ++unit) {
    int fd = g_fd[unit];
    if (fd < 0) continue;
    apply_cut(fd, g_cut[unit]);
    ::close(fd);
  }
  _exit(interrupt_exit_status(signal_number));
}

}  // namespace

void mirror_unit(int unit, int fd, int cut) noexcept {
  if (unit < 0 || unit >= kUnitSlots) return;
  if (fd < 0) {
    g_fd[unit] = -1;
    g_cut[unit] = kCutNothing;
  } else {
    g_cut[unit] = cut;
    g_fd[unit] = fd;
  }
}

void mirror_cut(int unit, int cut) noexcept {
  if (unit < 0 || unit >= kUnitSlots) return;
  g_cut[unit] = cut;
}

void apply_cut(int fd, int cut) noexcept {
  if (cut == kCutToEmpty) {
    (void)::ftruncate(fd, 0);
  } else if (cut == kCutAtPosition) {
    off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here >= 0) (void)::ftruncate(fd, here);
  }
}

void install_interrupt_handlers() noexcept {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_console_event;
  sigemptyset(&action.sa_mask);
  // A second console event while the first is handled waits; the first one decides the status.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGQUIT);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

int interrupt_exit_status(int signal_number) noexcept {
  // An interrupted run is a failure: control-C must not report success.
  if (signal_number == SIGQUIT) return 1;
  if (signal_number == SIGHUP) return 2;
  return 130;
}

}  // namespace rec::detail
