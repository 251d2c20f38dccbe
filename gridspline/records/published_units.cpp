#include <gridspline/records/detail/published_units.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <gridspline/records/records.h>

namespace gridspline::rec {

namespace detail {

namespace {

struct SignalSlot {
  std::atomic<int> fd{-1};
  std::atomic<long long> whole{-1};    // -1: no record on its way
  std::atomic<long long> pending{-1};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

SignalSlot g_slots[kUnitSlots];

}  // namespace

void publish_unit(int slot, int fd) noexcept {
  if (slot < 0 || slot >= kUnitSlots) return;
  // The pending record is withdrawn before the descriptor changes, so the handler never cuts a
  // descriptor number that has meanwhile been reused for another file.
  g_slots[slot].whole.store(-1);
  g_slots[slot].fd.store(fd);
}

void publish_pending(int slot, long long whole, long long pending) noexcept {
  if (slot < 0 || slot >= kUnitSlots) return;
  // `whole` last: the handler takes the pair as valid once it sees `whole`.
  g_slots[slot].whole.store(-1);
  g_slots[slot].pending.store(pending);
  g_slots[slot].whole.store(whole);
}

}  // namespace detail

void apply_interrupt_cuts() noexcept {
  // Only async-signal-safe operations: atomic loads, lseek and ftruncate. The handler runs on
  // the thread that writes, so a write is either not begun, done, or returned short.
  for (detail::SignalSlot& slot : detail::g_slots) {
    const int fd = slot.fd.load();
    const long long whole = slot.whole.load();
    if (fd < 0 || whole < 0) continue;
    const long long pending = slot.pending.load();
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at > whole && at < pending) {
      while (::ftruncate(fd, static_cast<off_t>(whole)) != 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace gridspline::rec
