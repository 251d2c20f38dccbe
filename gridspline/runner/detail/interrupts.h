// Console events: control-C (SIGINT), control-BREAK (SIGQUIT) and the closing of the console
// window (SIGHUP) end the run at once, from whatever point the program was at.
#pragma once

namespace gridspline::runner::detail {

// Installs the handler for the three console events. The handler writes its one message line,
// has the record layer cut its outputs back (rec::apply_interrupt_cuts) and leaves with _exit;
// the kernel closes the descriptors.
// A console event that was ignored when the program started stays ignored.
void install_interrupt_handlers() noexcept;

// SIGPIPE and SIGXFSZ are ignored, so a refused write is a write error the layer reports.
void ignore_delivery_signals() noexcept;

// Connects each of descriptors 0, 1 and 2 that is closed to /dev/null.
void connect_closed_standard_streams() noexcept;

}  // namespace gridspline::runner::detail
