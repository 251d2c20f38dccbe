// The process runner: what a program's `main` does around its body, and what no library does.
// It sets the floating-point environment, takes the console events (SIGINT, SIGQUIT, SIGHUP),
// prints a stop (its message line and call-stack listing) or an abort's message on standard
// error, closes every unit of the default table (rec::default_units) and turns the way the body
// ended into the process exit status. Library code only throws rec::Stop and rec::RunAbort; a
// host program that embeds the libraries (a test, a Python module, a server) need not use the
// runner at all and then keeps its console, its signals and its floating-point environment.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>

namespace gridspline::runner {

// Exit statuses of the console events. An interrupt is a failure, so control-C must not end with
// status 0: it ends with 130, the shell's status for a run killed by SIGINT.
inline constexpr int kControlCStatus = 130;
inline constexpr int kControlBreakStatus = 1;
inline constexpr int kWindowCloseStatus = 2;

// Runs a program's body and ends the run from one place; returns the exit status for `main`.
// Before the body: round to nearest with every floating-point exception masked (a division by
// zero gives an infinity and the run goes on), and the console-interrupt handlers installed.
//   Normal end: units closed, status 0.
//   rec::Stop: message line and listing on standard error, units closed, its exit status.
//   rec::RunAbort: its message (if any) on standard error, units closed, its status.
//   std::bad_alloc anywhere in the body: stop 41, as a rec::Stop.
// A console event ends the process from its handler, at whatever point the body is: one line
// "runerr: error (200): program aborting due to control-C event" (control-BREAK, window-CLOSE)
// on standard error, the default table's pending cuts applied (rec::apply_interrupt_cuts), exit
// status 130, 1 or 2.
int run_program(void (*body)(void*), void* context);

// The same for any callable object, a lambda written in place or a named one (const or not).
template <class F>
  requires std::invocable<std::remove_reference_t<F>&>
int run_program(F&& body) {
  using Body = std::remove_reference_t<F>;
  Body* const target = std::addressof(body);
  return run_program([](void* c) { (*static_cast<Body*>(c))(); },
                     static_cast<void*>(const_cast<std::remove_cv_t<Body>*>(target)));
}

}  // namespace gridspline::runner
