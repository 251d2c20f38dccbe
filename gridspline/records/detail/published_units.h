// What a console interrupt must do to the default table's files, published where a signal
// handler can read it.
//
// The handler may only use async-signal-safe calls, so it cannot walk the unit table. Instead
// each unit of the default table publishes, in lock-free atomics, its descriptor and, while a
// record is being written to a regular file, where the file's whole records end and where the
// record being written will end. The runner's handler calls rec::apply_interrupt_cuts
// (records.h): a file whose position lies strictly between the two holds part of a record and
// is cut back to its whole records; a record that was written completely is never cut. Outputs
// are emptied when they are opened, so no other cut is ever needed.
//
// A unit in block mode (block_writes.h) publishes its block as well: where its bytes are, how
// many of them are whole records kept back and, for a regular file, the offset the block begins
// at (the handler learns from the file's position how much of it a write already took); for any
// other file, how much was handed over and whether a write is under way. The handler writes the
// rest before the cuts. Other tables publish nothing.
#pragma once

#include <cstddef>

namespace gridspline::rec::detail {

inline constexpr int kUnitSlots = 100;  // units 0 .. 99

// The descriptor of unit `slot` of the default table (-1: closed); withdraws any pending record.
void publish_unit(int slot, int fd) noexcept;
// A record from `whole` to `pending` is being written to unit `slot` (-1, -1: none is).
void publish_pending(int slot, long long whole, long long pending) noexcept;

// The block of unit `slot` (nullptr: none; withdraws what was published of an earlier one).
// `base`: where it begins in a regular file, -1 for a file of any other kind.
void publish_block(int slot, const char* data, long long base) noexcept;
// The block now holds `used` bytes of whole records (0: emptied; then `base` may move on).
void publish_block_used(int slot, long long used) noexcept;
void publish_block_base(int slot, long long base) noexcept;
// A file other than a regular one: `sent` bytes of the block have been handed over, and a
// write of more is under way (`busy`) or not.
void publish_block_sent(int slot, long long sent, bool busy) noexcept;

// Bytes of whole records at most `limit` from `data` (`size` of them): up to the last line
// feed among the first `limit`, else, when the first record is longer, through its end. Writes
// to a pipe of at most PIPE_BUF bytes are never split, so a block handed over in such pieces
// leaves only whole records however a write ends.
std::size_t whole_records_within(const char* data, std::size_t size, std::size_t limit) noexcept;
inline constexpr std::size_t kAtomicPipeWrite = 4096;

}  // namespace gridspline::rec::detail
