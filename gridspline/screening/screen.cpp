/*
 * Splits scattered observations by how far they lie from a spline through the grid. screen()
 * checks its input, lets measure() score the order pairs and choose one, then goes through the
 * observations once with the chosen fit, calling fitted_value for points outside the spline and
 * accepts for the decision. range_of and tolerance_fault are for callers to apply to the tolerance
 * beforehand; screen() uses tol as it comes.
 */
#include <gridspline/screening/screen.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include <gridspline/spline/detail/messages.h>

// The residual sums are exact sequences of single and double roundings.
static_assert(FLT_EVAL_METHOD == 0, "single and double operations must round to their own type");

namespace gridspline::screening {

namespace {

// The kernel's range warning of DBS2VL, passed on as DBS2VL passes it: code 1 for x, 2 for y.
[[gnu::cold, gnu::noinline]] void range_warning(int code, double point,
                                                const spline::message_sink& sink) {
  namespace d = spline::detail;
  d::Report report("DBS2VL", sink);
  d::MessageArgs args;
  args.d[0] = point;
  report.post(d::Kind::Warning, code, code == 1 ? d::text::kVlRangeX : d::text::kVlRangeY, args);
  report.deliver();
}

}  // namespace

build_failed::build_failed(int kx, int ky)
    : std::runtime_error("spline build of orders " + std::to_string(kx) + " x " +
                         std::to_string(ky) + " failed"),
      kx_(kx),
      ky_(ky) {}

// The range is checked first, so the spline is evaluated, and hint used, only for points inside.
// Any result other than inside or outside_x is reported as a y warning.
double fitted_value(const spline::tensor_spline& s, float lon, float lat,
                    spline::interval_hint& hint, const spline::message_sink& sink) {
  const double x = static_cast<double>(lon);
  const double y = static_cast<double>(lat);
  const spline::range r = s.check(x, y);
  if (r == spline::range::inside) [[likely]] return s(x, y, hint);
  if (r == spline::range::outside_x) {
    range_warning(1, x, sink);
  } else {
    range_warning(2, y, sink);
  }
  return 0.0;
}

// A NaN fit or observation makes the comparison false, so it is rejected.
bool accepts(double fitted, float observed, float tol) {
  return std::fabs(fitted - static_cast<double>(observed)) < static_cast<double>(tol);
}

// 1e-50 rounds to zero and is below; 1e39 and -1e39 round to infinities and are beyond. Zero, NaN
// and infinite input count as inside, which leaves them to tolerance_fault's last test.
single_range range_of(double given) {
  if (!std::isfinite(given) || given == 0.0) return single_range::inside;
  const float single = static_cast<float>(given);
  if (single == 0.0f) return single_range::below;
  if (std::isinf(single)) return single_range::beyond;
  return single_range::inside;
}

// The range goes first because a number such as 1e-50 arrives with tol already 0 and would
// otherwise get the less exact last message. The negated comparison there also catches a NaN.
std::string_view tolerance_fault(float tol, single_range range) {
  switch (range) {
    case single_range::below:
      return "is below the smallest positive single";
    case single_range::beyond:
      return "is beyond the largest single";
    case single_range::inside:
      break;
  }
  if (!(tol > 0.0f) || !std::isfinite(tol)) return "is not positive and finite";
  return {};
}

screen_result screen(const grid::geometry& g, std::span<const double> values,
                     const observation_set& obs, float tol, int kxmax, int kymax,
                     const spline::message_sink& sink, unsigned threads) {
  spline::thread_pool pool(threads);
  return screen(g, values, obs, tol, kxmax, kymax, sink, pool);
}

screen_result screen(const grid::geometry& g, std::span<const double> values,
                     const observation_set& obs, float tol, int kxmax, int kymax,
                     const spline::message_sink& sink, spline::thread_pool& pool) {
  g.validate();
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  // Multiplied as std::size_t, since a product of two ints could overflow: 50000 x 50000 is beyond
  // a 32-bit int.
  if (values.size() != nx * static_cast<std::size_t>(g.ny)) {
    throw std::invalid_argument("screening::screen: " + std::to_string(values.size()) +
                                " values for a grid of " + std::to_string(g.nx) + " x " +
                                std::to_string(g.ny) + " nodes");
  }
  if (obs.lat.size() != obs.lon.size() || obs.value.size() != obs.lon.size()) {
    throw std::invalid_argument("screening::screen: observation vectors of unequal sizes");
  }
  const std::vector<double> x = g.lon_nodes();
  const std::vector<double> y = g.lat_nodes();
  const observation_view view{obs.lon, obs.lat, obs.value};
  // The node arrays and the view are borrowed, not copied, so x, y, values and obs must stay alive
  // during the call. The last g.nx is ldf, which matches values[j * nx + i].
  measurement m = measure({g.nx, x.data(), g.ny, y.data(), values.data(), g.nx}, view, kxmax,
                          kymax, sink, pool);
  screen_result r;
  r.kx = m.kx;
  r.ky = m.ky;
  r.pairs = std::move(m.pairs);
  // No pair was chosen, so there is no spline to evaluate; the scores are already moved into the
  // result, and fitted and accepted stay empty.
  if (m.kx == 0) return r;
  const std::size_t n = obs.lon.size();
  r.fitted.resize(n);
  r.accepted.resize(n);
  // The measurement's fit of the chosen pair is this split's; the points outside the spline's
  // range are evaluated again so that the sink hears of them again, as in its own loop.
  spline::interval_hint hint;
  for (std::size_t i = 0; i < n; ++i) {
    // Both branches give 0.0 for a point outside; the second evaluation matters only for its
    // warning.
    const double v =
        m.chosen.check(static_cast<double>(obs.lon[i]), static_cast<double>(obs.lat[i])) ==
                spline::range::inside
            ? m.fitted[i]
            : fitted_value(m.chosen, obs.lon[i], obs.lat[i], hint, sink);
    r.fitted[i] = static_cast<float>(v);
    // Takes the double v, not the rounded r.fitted[i]. With a fit of 1.00000001, an observation of
    // 1 and a tolerance of 5e-9, the residual 1e-8 is rejected, while the rounded fit, exactly 1,
    // would be accepted.
    r.accepted[i] = accepts(v, obs.value[i], tol) ? 1 : 0;
  }
  return r;
}

}  // namespace gridspline::screening
