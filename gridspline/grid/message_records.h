// The spline kernel's messages and conditions in the record layer's terms, for runs that print
// a build's messages and end on its fatal or terminal condition: the console sink of the
// programs (their default table's unit 6), or any unit of any table.
#pragma once

#include <gridspline/records/records.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::grid {

// Each record of `m`, in order, as one record of `unit` of `units`. Failures are the record
// layer's stops.
void write_message(rec::UnitTable& units, int unit, const spline::message& m);

// A sink that writes every message it is given to `unit` of `units`; the table must outlive
// the sink.
spline::message_sink unit_sink(rec::UnitTable& units, int unit);

// A build's status as a run takes it: a fatal or terminal condition (build_status::error), whose
// records the build's sink has already written, ends the run with the kernel's status and no
// message of its own (rec::RunAbort(rec::kKernelErrorStatus, "")); any other status is
// returned.
spline::build_status end_run_on_kernel_error(spline::build_status status);

}  // namespace gridspline::grid
