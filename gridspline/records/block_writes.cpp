// Block writes: a unit's records kept back and handed to the system in blocks of whole records.
#include <gridspline/records/detail/block_writes.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <gridspline/records/detail/published_units.h>
#include <gridspline/records/detail/run_stop.h>
#include <gridspline/records/detail/unit_table.h>
#include <gridspline/records/records.h>

namespace gridspline::rec {

namespace detail {

namespace {

// Hands `size` bytes to `fd` in one or more writes; returns how many it took (errno tells why
// not all).
std::size_t write_regular(SystemCalls& calls, int fd, const char* data, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const long n = calls.write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      errno = ENOSPC;  // a regular file that takes nothing more is full
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The last line feed among the first `size` bytes, plus one; 0 if none.
std::size_t whole_prefix(const char* data, std::size_t size) noexcept {
  while (size > 0 && data[size - 1] != '\n') --size;
  return size;
}

// Writes `size` bytes of whole records at `data` (the unit's block, or a record longer than
// it, as published); false when the file refused some of them (errno set). A regular file then
// ends at the last whole record it took, and its offset is there.
bool flush(Unit& u, const char* data, std::size_t size, bool published) noexcept {
  const int fd = u.file.get();
  const auto emptied = [&] {
    if (published) {
      publish_block_used(u.number, 0);
      publish_block_sent(u.number, 0, false);
    }
  };
  if (u.block->regular) {
    const long long base = u.whole_end;
    const std::size_t done = write_regular(*u.calls, fd, data, size);
    if (done == size) {
      // Emptied before the base moves on: the handler never takes written bytes as pending.
      emptied();
      u.whole_end = base + static_cast<long long>(done);
      if (published) publish_block_base(u.number, u.whole_end);
      return true;
    }
    const int error = errno;
    const long long keep = base + static_cast<long long>(whole_prefix(data, done));
    const long long end = base + static_cast<long long>(size);
    // From here the interrupt path's cut, not the block, covers the part record in the file.
    if (published) publish_pending(u.number, keep, end);
    emptied();
    while (u.calls->ftruncate(fd, keep) != 0 && errno == EINTR) {
    }
    ::lseek(fd, static_cast<off_t>(keep), SEEK_SET);
    u.whole_end = keep;
    if (published) {
      publish_block_base(u.number, keep);
      publish_pending(u.number, -1, -1);
    }
    errno = error;
    return false;
  }
  // Any other file: in pieces of whole records that a pipe takes in one go, so a write that
  // ends early, or one the handler cannot know the outcome of, never splits a record.
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t piece = whole_records_within(data + sent, size - sent, kAtomicPipeWrite);
    if (published) publish_block_sent(u.number, static_cast<long long>(sent), true);
    std::size_t done = 0;
    while (done < piece) {
      const long n = u.calls->write(fd, data + sent + done, piece - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n == 0 ? ENOSPC : errno;
        emptied();
        errno = error;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    sent += piece;
    if (published) publish_block_sent(u.number, static_cast<long long>(sent), false);
  }
  emptied();
  return true;
}

// The unit's block written and emptied.
bool flush(Unit& u, bool published) noexcept {
  WriteBlock& b = *u.block;
  if (b.used == 0) return true;
  const std::size_t size = b.used;
  b.used = 0;
  return flush(u, b.data.get(), size, published);
}

}  // namespace

void write_block(Unit& u, bool published) {
  if (!u.block) return;
  if (!flush(u, published)) stop_with(kWriteErrorStop, u.number, u.path);
  u.written = true;
}

bool write_block_quietly(Unit& u, bool published) noexcept {
  if (!u.block || u.block->used == 0) return true;
  const bool whole = flush(u, published);
  u.written = true;
  return whole;
}

void append_to_block(Unit& u, std::string_view record, LineEnd end, bool published) {
  WriteBlock& b = *u.block;
  const std::size_t ending = end == LineEnd::CrLf ? 2 : 1;
  const std::size_t size = record.size() + ending;
  if (b.used + size > WriteBlock::kCapacity) write_block(u, published);
  if (size > WriteBlock::kCapacity) {
    // A record longer than the block is written alone, from the unit's record buffer.
    try {
      u.out.assign(record);
      u.out += end == LineEnd::CrLf ? "\r\n" : "\n";
    } catch (const std::bad_alloc&) {
      stop_with(kMemoryStop, u.number, u.path);
    }
    const long long base = b.regular ? u.whole_end : -1;
    if (published) {
      publish_block(u.number, u.out.data(), base);
      publish_block_used(u.number, static_cast<long long>(u.out.size()));
    }
    const bool whole = flush(u, u.out.data(), u.out.size(), published);
    if (published) publish_block(u.number, b.data.get(), b.regular ? u.whole_end : -1);
    if (!whole) stop_with(kWriteErrorStop, u.number, u.path);
    u.written = true;
    return;
  }
  char* at = b.data.get() + b.used;
  std::memcpy(at, record.data(), record.size());
  if (ending == 2) at[record.size()] = '\r';
  at[size - 1] = '\n';
  b.used += size;
  // Only now, with the record complete, may the handler see it.
  if (published) publish_block_used(u.number, static_cast<long long>(b.used));
}

void before_input_wait(void* table, int fd) {
  const UnitTable& t = *static_cast<const UnitTable*>(table);
  if (!TableAccess::files(t)->block_writes) return;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1) return;  // something to read (or its end): no wait
  Unit* units = TableAccess::units(t);
  for (int unit = 0; unit < kUnitSlots; ++unit) {
    Unit& u = units[unit];
    if (u.connected && u.block && u.block->used > 0) write_block(u, TableAccess::published(t));
  }
}

}  // namespace detail

void UnitTable::set_block_writes(int unit, bool on) {
  detail::Unit& u = detail::unit_for_io(units_, calls_, unit);
  if (u.read_only || u.input) detail::stop_with(kOpenFailureStop, unit, u.path);
  if (!on) {
    if (!u.block) return;
    detail::write_block(u, published_);
    if (published_) detail::publish_block(unit, nullptr, -1);
    u.block.reset();
    return;
  }
  if (u.block) return;
  try {
    auto block = std::make_unique<detail::WriteBlock>();
    block->data.reset(new char[detail::WriteBlock::kCapacity]);
    block->regular = u.whole_end >= 0;
    u.block = std::move(block);
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, u.path);
  }
  if (published_) detail::publish_block(unit, u.block->data.get(), u.block->regular ? u.whole_end : -1);
  // Every input of the table has the wait hook from its open; from now on it acts.
  files_->block_writes = true;
}

void UnitTable::flush(int unit) {
  detail::Unit* u = static_cast<unsigned>(unit) < static_cast<unsigned>(detail::kUnitSlots)
                        ? &units_[unit]
                        : nullptr;
  if (u == nullptr || !u->connected || !u->block) return;
  detail::write_block(*u, published_);
}

}  // namespace gridspline::rec
