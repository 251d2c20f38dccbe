// The console of the upper-case routines: kernel messages printed on unit 6 as the records the
// kernel lays out. Only the legacy face prints; the core hands its messages to a caller's sink.
#pragma once

#include <string_view>

#include <gridspline/spline/detail/messages.h>

namespace gridspline::legacy {

// Prints a message's records on unit 6; notes and alerts are not printed.
void print_message(spline::detail::Kind kind, int code, std::string_view routine,
                   std::string_view text, const spline::detail::MessageArgs& args);

}  // namespace gridspline::legacy
