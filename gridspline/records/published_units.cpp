#include <gridspline/records/detail/published_units.h>

#include <poll.h>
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
  std::atomic<const char*> block{nullptr};
  std::atomic<long long> block_used{0};
  std::atomic<long long> block_base{-1};
  std::atomic<long long> block_sent{0};
  std::atomic<bool> block_busy{false};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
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

void publish_block(int slot, const char* data, long long base) noexcept {
  if (slot < 0 || slot >= kUnitSlots) return;
  // The pointer last: the handler looks at nothing else of a slot without it.
  g_slots[slot].block.store(nullptr);
  g_slots[slot].block_used.store(0);
  g_slots[slot].block_sent.store(0);
  g_slots[slot].block_busy.store(false);
  g_slots[slot].block_base.store(base);
  g_slots[slot].block.store(data);
}

void publish_block_used(int slot, long long used) noexcept {
  if (slot >= 0 && slot < kUnitSlots) g_slots[slot].block_used.store(used);
}

void publish_block_base(int slot, long long base) noexcept {
  if (slot >= 0 && slot < kUnitSlots) g_slots[slot].block_base.store(base);
}

void publish_block_sent(int slot, long long sent, bool busy) noexcept {
  if (slot < 0 || slot >= kUnitSlots) return;
  g_slots[slot].block_busy.store(true);
  g_slots[slot].block_sent.store(sent);
  g_slots[slot].block_busy.store(busy);
}

std::size_t whole_records_within(const char* data, std::size_t size, std::size_t limit) noexcept {
  if (size <= limit) return size;  // a block ends with a whole record
  for (std::size_t n = limit; n > 0; --n) {
    if (data[n - 1] == '\n') return n;
  }
  for (std::size_t n = limit; n < size; ++n) {
    if (data[n] == '\n') return n + 1;
  }
  return size;
}

namespace {

// Hands `size` bytes to `fd`; returns how many it took.
long long write_some(int fd, const char* data, long long size) noexcept {
  long long done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// The last line feed among the first `size` bytes, plus one; 0 if none.
long long whole_prefix(const char* data, long long size) noexcept {
  while (size > 0 && data[size - 1] != '\n') --size;
  return size;
}

// The block of one slot, from the handler. A regular file's position says how much of the
// block it holds already (a write may have been under way); the rest is written, and what a
// failure leaves of a record is cut off. Another file is written only when no write of the
// block was under way, whose outcome the handler cannot know, in pieces that are whole
// records, each only once the file can take it (a reader that has stopped reading must not
// hold the end of the run).
void write_pending_block(SignalSlot& slot, int fd) noexcept {
  const char* data = slot.block.load();
  if (data == nullptr) return;
  const long long used = slot.block_used.load();
  const long long base = slot.block_base.load();
  if (used <= 0) return;
  if (base >= 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const long long done = static_cast<long long>(at) - base;
    if (at < 0 || done < 0 || done >= used) return;
    const long long wrote = write_some(fd, data + done, used - done);
    if (done + wrote < used) {
      const long long keep = base + whole_prefix(data, done + wrote);
      while (::ftruncate(fd, static_cast<off_t>(keep)) != 0 && errno == EINTR) {
      }
    }
    return;
  }
  if (slot.block_busy.load()) return;
  long long sent = slot.block_sent.load();
  while (sent < used) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) != 1 || (p.revents & POLLOUT) == 0) return;
    const long long piece = static_cast<long long>(whole_records_within(
        data + sent, static_cast<std::size_t>(used - sent), kAtomicPipeWrite));
    if (write_some(fd, data + sent, piece) != piece) return;
    sent += piece;
  }
}

}  // namespace

}  // namespace detail

void apply_interrupt_cuts() noexcept {
  for (detail::SignalSlot& slot : detail::g_slots) {
    const int fd = slot.fd.load();
    if (fd >= 0) detail::write_pending_block(slot, fd);
  }
  // Only async-signal-safe operations: atomic loads, lseek, poll, write and ftruncate. The
  // blocks kept back are written first, then partial records cut. The handler runs on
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
