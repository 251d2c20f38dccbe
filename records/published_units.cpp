#include "records/published_units.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "records/records.h"

namespace rec {

namespace detail {

namespace {

struct SignalSlot {
  std::atomic<int> fd{-1};
  std::atomic<long long> cut_to{-1};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

SignalSlot g_slots[kUnitSlots];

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

}  // namespace detail

void apply_interrupt_cuts() noexcept {
  // Only async-signal-safe operations: atomic loads and ftruncate.
  for (detail::SignalSlot& slot : detail::g_slots) {
    const int fd = slot.fd.load();
    const long long cut = slot.cut_to.load();
    if (fd >= 0 && cut >= 0) {
      while (::ftruncate(fd, static_cast<off_t>(cut)) != 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace rec
