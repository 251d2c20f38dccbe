// Console interrupts: control-C (SIGINT), control-BREAK (SIGQUIT) and the closing of the console
// window (SIGHUP) end the run at once from a signal handler.
//
// The handler may run while the main thread is anywhere, even inside the unit table, so it
// never touches the unit table itself. It reads a mirror kept here instead: per unit, the
// descriptor and what closing it must do to the file. The mirror is plain sig_atomic_t slots,
// updated by the unit table in an order that leaves every intermediate state safe to act on.
#pragma once

namespace rec::detail {

// What closing a unit's file must do to its length.
enum CloseCut : int {
  kCutNothing = 0,        // leave the file as it is
  kCutToEmpty = 1,        // opened "UNKNOWN" and no record written yet: the file ends empty
  kCutAtPosition = 2,     // the first record is being written: keep exactly what was written
};

inline constexpr int kUnitSlots = 100;

// Records that `unit` holds `fd` and what its close must do (fd -1: the unit is released).
void mirror_unit(int unit, int fd, int cut) noexcept;
// Changes only what the close of `unit` must do.
void mirror_cut(int unit, int cut) noexcept;

// Applies the close rule of one file descriptor (async-signal-safe).
void apply_cut(int fd, int cut) noexcept;

// Installs the handlers for SIGINT, SIGQUIT and SIGHUP. Idempotent.
void install_interrupt_handlers() noexcept;

// Exit status of an interrupted run, by signal (control-C 130, control-BREAK 1, window-CLOSE 2).
int interrupt_exit_status(int signal_number) noexcept;

}  // namespace rec::detail
