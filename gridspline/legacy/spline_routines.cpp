// The upper-case routines over the core: messages printed on unit 6 as they come, and the run's
// abort after a fatal or terminal condition. The only file of the kernel that knows the record
// layer.
#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include <gridspline/grid/message_records.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/detail/evaluate.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/messages.h>
#include <gridspline/legacy/spline.h>
#include <gridspline/legacy/detail/console.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::legacy {

// The routines adapt the spline core, whose names they use throughout.
using namespace gridspline::spline;

namespace {

using detail::Kind;
using detail::MessageArgs;

// Every message's records on unit 6 of the programs' table.
const message_sink& console() {
  static const message_sink sink = grid::unit_sink(rec::default_units(), rec::kConsoleUnit);
  return sink;
}

// After a fatal or terminal condition the run ends with every unit closed.
using grid::end_run_on_kernel_error;

[[noreturn, gnu::cold, gnu::noinline]] void terminal(std::string_view routine, int code,
                                                     const char* text, const MessageArgs& args,
                                                     std::string_view caller = {}) {
  detail::Report report("DBS2VL", console());
  end_run_on_kernel_error(report.terminal(routine, code, text, args, caller));
  throw std::logic_error("a terminal condition must end the run");
}

[[noreturn, gnu::cold, gnu::noinline]] void order_error(int code, const char* text, int order) {
  MessageArgs args;
  args.i[0] = order;
  terminal("DBS2VL", code, text, args);
}

[[noreturn, gnu::cold, gnu::noinline]] void count_error(int code, const char* text, int count,
                                                         int order) {
  MessageArgs args;
  args.i[0] = count;
  args.i[1] = order;
  terminal("DB22VL", code, text, args, "DBS2VL");
}

[[noreturn, gnu::cold, gnu::noinline]] void storage_error(int KXORD, int KYORD) {
  MessageArgs args;
  args.i[0] = KXORD;
  args.i[1] = KYORD;
  terminal("DBS2VL", 15, detail::text::kVlStorage, args);
}

// The range warning, printed at once; the value is 0.
[[gnu::cold, gnu::noinline]] double out_of_range(range r, double X, double Y) {
  console()(range_message(r, X, Y));
  return 0.0;
}

// Orders whose evaluation needs work storage from the caller: taken for the call, its failure
// is terminal error 15 (before the coefficient counts are checked).
[[gnu::cold, gnu::noinline]] std::vector<double> large_storage(int KXORD, int KYORD) {
  std::vector<double> work;
  try {
    work.resize(detail::heap_work_size(KXORD, KYORD));
  } catch (const std::bad_alloc&) {
    storage_error(KXORD, KYORD);
  } catch (const std::length_error&) {
    storage_error(KXORD, KYORD);
  }
  return work;
}

[[gnu::cold, gnu::noinline]] double value_large(double X, double Y, int KXORD, int KYORD,
                                                const double* XKNOT, const double* YKNOT,
                                                int NXCOEF, int NYCOEF, const double* BSCOEF);

}  // namespace

void print_message(detail::Kind kind, int code, std::string_view routine, std::string_view text,
                   const detail::MessageArgs& args) {
  if (kind == detail::Kind::Note || kind == detail::Kind::Alert) return;
  console()(make_message(kind, code, routine, text, args));
}

void DBSNAK(int NDATA, const double* XDATA, int KORDER, double* XKNOT) {
  end_run_on_kernel_error(not_a_knot(NDATA, XDATA, KORDER, XKNOT, console()));
}

void DBS2IN(int NXDATA, const double* XDATA, int NYDATA, const double* YDATA, const double* FDATA,
            int LDF, int KXORD, int KYORD, const double* XKNOT, const double* YKNOT,
            double* BSCOEF) {
  end_run_on_kernel_error(interpolate(NXDATA, XDATA, NYDATA, YDATA, FDATA, LDF, KXORD, KYORD,
                                      XKNOT, YKNOT, BSCOEF, console()));
}

double DBS2VL(double X, double Y, int KXORD, int KYORD, const double* XKNOT, const double* YKNOT,
              int NXCOEF, int NYCOEF, const double* BSCOEF) {
  if (KXORD <= 0) [[unlikely]] order_error(1, detail::text::kVlOrderX, KXORD);
  if (KYORD <= 0) [[unlikely]] order_error(2, detail::text::kVlOrderY, KYORD);
  if (detail::heap_work_size(KXORD, KYORD) != 0) [[unlikely]] {
    return value_large(X, Y, KXORD, KYORD, XKNOT, YKNOT, NXCOEF, NYCOEF, BSCOEF);
  }
  if (NXCOEF < KXORD) [[unlikely]] count_error(3, detail::text::kVlCountX, NXCOEF, KXORD);
  if (NYCOEF < KYORD) [[unlikely]] count_error(4, detail::text::kVlCountY, NYCOEF, KYORD);
  const range r = detail::check_range_inline(X, Y, KXORD, KYORD, XKNOT, YKNOT, NXCOEF, NYCOEF);
  if (r != range::inside) [[unlikely]] return out_of_range(r, X, Y);
  // No hint is kept between calls (the interface has no argument for one): measured, the search
  // from the position estimate alone costs nothing over a hint kept per thread.
  interval_hint hint;
  return detail::evaluate(X, Y, KXORD, KYORD, XKNOT, YKNOT, NXCOEF, NYCOEF, BSCOEF, hint,
                          nullptr, nullptr, nullptr);
}

namespace {

double value_large(double X, double Y, int KXORD, int KYORD, const double* XKNOT,
                   const double* YKNOT, int NXCOEF, int NYCOEF, const double* BSCOEF) {
  std::vector<double> work = large_storage(KXORD, KYORD);
  if (NXCOEF < KXORD) count_error(3, detail::text::kVlCountX, NXCOEF, KXORD);
  if (NYCOEF < KYORD) count_error(4, detail::text::kVlCountY, NYCOEF, KYORD);
  const range r = detail::check_range_inline(X, Y, KXORD, KYORD, XKNOT, YKNOT, NXCOEF, NYCOEF);
  if (r != range::inside) [[unlikely]] return out_of_range(r, X, Y);
  interval_hint hint;
  return detail::evaluate(X, Y, KXORD, KYORD, XKNOT, YKNOT, NXCOEF, NYCOEF, BSCOEF, hint,
                          nullptr, nullptr, work.data());
}

}  // namespace

}  // namespace gridspline::legacy
