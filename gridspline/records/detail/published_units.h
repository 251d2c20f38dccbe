// What a console interrupt must do to the default table's files, published where a signal
// handler can read it.
//
// The handler may only use async-signal-safe calls, so it cannot walk the unit table. Instead
// each unit of the default table publishes, in lock-free atomics, its descriptor and, while a
// record is being written to a regular file, where the file's whole records end and where the
// record being written will end. The runner's handler calls rec::apply_interrupt_cuts
// (records.h): a file whose position lies strictly between the two holds part of a record and
// is cut back to its whole records; a record that was written completely is never cut. Outputs
// are emptied when they are opened, so no other cut is ever needed. Other tables publish nothing.
#pragma once

namespace gridspline::rec::detail {

inline constexpr int kUnitSlots = 100;  // units 0 .. 99

// The descriptor of unit `slot` of the default table (-1: closed); withdraws any pending record.
void publish_unit(int slot, int fd) noexcept;
// A record from `whole` to `pending` is being written to unit `slot` (-1, -1: none is).
void publish_pending(int slot, long long whole, long long pending) noexcept;

}  // namespace gridspline::rec::detail
