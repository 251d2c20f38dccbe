// What a console interrupt must do to the default table's files, published where a signal
// handler can read it.
//
// The handler may only use async-signal-safe calls, so it cannot walk the unit table. Instead
// each unit of the default table publishes, in lock-free atomics, its descriptor and the length
// its file must be cut to if the run ended now (-1: leave the file as it is). The runner's
// handler calls rec::apply_interrupt_cuts (records.h), which applies those cuts with ftruncate;
// the kernel closes the descriptors when the process ends. Other tables publish nothing.
#pragma once

namespace rec::detail {

inline constexpr int kUnitSlots = 100;  // units 0 .. 99

// What ending the run now must do for unit `slot` of the default table.
void publish_unit(int slot, int fd, long long cut_to) noexcept;
void publish_cut(int slot, long long cut_to) noexcept;

}  // namespace rec::detail
