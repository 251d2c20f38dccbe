// The run-time stop: its message line and the call-stack listing. Printing a stop and ending
// the run with its status is the runner's business (runner/runner.h), never the layer's.
#pragma once

#include <string>

namespace gridspline::rec::detail {

// Raises stop `number` for `unit` and the file `path`. Every stop of the layer goes through here
// (or through raise_stop), so the listing can leave these frames out.
[[noreturn]] void stop_with(int number, int unit, const std::string& path);

// The routine name shown in the listing for a demangled symbol: the bare function name, without
// namespaces, classes, template arguments or parameters.
std::string bare_routine_name(const std::string& demangled);

}  // namespace gridspline::rec::detail
