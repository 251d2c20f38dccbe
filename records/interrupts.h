// Console interrupts: control-C (SIGINT), control-BREAK (SIGQUIT) and the closing of the console
// window (SIGHUP) end the run at once, from whatever point the program was at.
//
// The handler may only use async-signal-safe calls, so it cannot walk the unit table. Instead
// each unit publishes, in lock-free atomics, its descriptor and the length its file must be cut
// to if the run ended now (-1: leave the file as it is). The handler writes its one message line,
// applies those cuts with ftruncate and leaves with _exit; the kernel closes the descriptors.
#pragma once

namespace rec::detail {

inline constexpr int kUnitSlots = 100;  // units 0 .. 99

// What ending the run now must do for unit `slot`.
void publish_unit(int slot, int fd, long long cut_to) noexcept;
void publish_cut(int slot, long long cut_to) noexcept;

// Installs the handler for the three console events.
void install_interrupt_handlers() noexcept;

// Exit statuses of the console events. An interrupt is a failure, so control-C must not end with
// status 0: it ends with 130, the shell's status for a run killed by SIGINT.
inline constexpr int kControlCStatus = 130;
inline constexpr int kControlBreakStatus = 1;
inline constexpr int kWindowCloseStatus = 2;

}  // namespace rec::detail
