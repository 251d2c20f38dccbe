#include "records/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace rec::detail {

namespace {

struct SignalSlot {
  std::atomic<int> fd{-1};
  std::atomic<long long> cut_to{-1};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

SignalSlot g_slots[kUnitSlots];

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
  // Only async-signal-safe calls from here on: write, ftruncate, _exit.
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
  for (SignalSlot& slot : g_slots) {
    const int fd = slot.fd.load();
    const long long cut = slot.cut_to.load();
    if (fd >= 0 && cut >= 0) {
      while (::ftruncate(fd, static_cast<off_t>(cut)) != 0 && errno == EINTR) {
      }
    }
  }
  _exit(status);
}

}  // namespace

void publish_unit(int slot, int fd, long long cut_to) noexcept {
  if (slot < 0 || slot >= kUnitSlots) return;
  // The cut is withdrawn before the descriptor changes, so the handler never cuts a descriptor
  // number that has meanwhile been reused for another file.
  g_slots[slot].cut_to.store(-1);
  g_slots[slot].fd.store(fd);
  g_slots[slot].cut_to.store(cut_to);
}

void publish_cut(int slot, long long cut_to) noexcept {
  if (slot < 0 || slot >= kUnitSlots) return;
  g_slots[slot].cut_to.store(cut_to);
}

void install_interrupt_handlers() noexcept {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_console_event;
  sigfillset(&action.sa_mask);  // one event ends the run; a second one waits for the first
  action.sa_flags = 0;
  for (int sig : {SIGINT, SIGQUIT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace rec::detail
