/*
 * Passes kernel messages to a record unit one record at a time, and turns a kernel error status
 * into an exception that ends the run.
 */
#include <gridspline/grid/message_records.h>

#include <string>

namespace gridspline::grid {

void write_message(rec::UnitTable& units, int unit, const spline::message& m) {
  for (const std::string& record : m.records) units.write_record(unit, record);
}

spline::message_sink unit_sink(rec::UnitTable& units, int unit) {
  // The table is captured by reference, the unit number by value.
  return [&units, unit](const spline::message& m) { write_message(units, unit, m); };
}

spline::build_status end_run_on_kernel_error(spline::build_status status) {
  if (status == spline::build_status::error) [[unlikely]] {
    throw rec::RunAbort(rec::kKernelErrorStatus, "");
  }
  return status;
}

}  // namespace gridspline::grid
