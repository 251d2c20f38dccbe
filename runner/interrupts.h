// Console events: control-C (SIGINT), control-BREAK (SIGQUIT) and the closing of the console
// window (SIGHUP) end the run at once, from whatever point the program was at.
#pragma once

namespace runner::detail {

// Installs the handler for the three console events. The handler writes its one message line,
// has the record layer cut its outputs back (rec::apply_interrupt_cuts) and leaves with _exit;
// the kernel closes the descriptors.
void install_interrupt_handlers() noexcept;

}  // namespace runner::detail
