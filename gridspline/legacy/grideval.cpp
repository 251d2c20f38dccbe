// The evaluation run: grid, spline, window, then one Output.dat record per query.
#include <gridspline/legacy/grideval.h>

#include <cfloat>
#include <cstddef>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/grid/geometry.h>
#include <gridspline/legacy/grid.h>
#include <gridspline/spline/block.h>
#include <gridspline/records/records.h>

// The value is rounded to single by a conversion, and the window compares doubles with singles
// widened: both need every operation evaluated in its own type.
static_assert(FLT_EVAL_METHOD == 0, "single and double operations must round to their own type");

namespace gridspline::legacy {

namespace {

constexpr int kInputUnit = 1;
constexpr int kOutputUnit = 2;
constexpr int kUnknown = 4;  // status code of "UNKNOWN"

}  // namespace

void run_grideval() {
  const grid::model model = load_model();
  answer_queries(model);
}

grid::model load_model() {
  const grid::geometry g = grid::geometry::legacy();
  // Written in full by the load (or the run stops) before the build reads it.
  spline::block values(static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny));
  grid::load_values_into("QUARVEL.dat", g, values.data(), static_cast<std::size_t>(g.nx));
  grid::model model;
  // The build writes the coefficients over the values (dead once the pass along x has read
  // them), so the run holds one grid-sized array where it held two. With 1,000 queries, against
  // heap storage of their own for the coefficients (zero-filled) and for the work array: page
  // faults 1070 -> 141, median task-clock 20.5 -> 16.4 ms, the build at a cold start 5.4 ->
  // 2.3 ms, peak RSS 9.4 -> 7.7 MB.
  if (grid::model::build(g, std::move(values), KX, KY, legacy::print_on_console, model) ==
      spline::build_status::error) {
    throw rec::RunAbort(rec::kKernelErrorStatus, "");
  }
  return model;
}

void answer_queries(const grid::model& model) {
  rec::open(kInputUnit, "Input.dat", "OLD");
  rec::open(kOutputUnit, "Output.dat", kUnknown);

  // Like the items of any read statement, the coordinates keep their values when a null value
  // leaves them unchanged.
  double latitude = 0.0;
  double longitude = 0.0;
  spline::interval_hint hint;
  char record[driver::kRecordLength];
  for (;;) {
    if (rec::read_list(kInputUnit, {latitude, longitude}, rec::OnEof::Return) ==
        rec::ReadResult::EndOfFile) {
      break;
    }
    driver::format_record(latitude, longitude, driver::record_value(model, latitude, longitude, hint), record);
    rec::write_record(kOutputUnit, std::string_view(record, driver::kRecordLength));
  }

  rec::close(kInputUnit);
  rec::close(kOutputUnit);
}

}  // namespace gridspline::legacy
