/*
 * Picks the pair of spline orders whose interpolant has the smallest residual spread at the
 * observations, then judges each observation against a tolerance with that interpolant. screen
 * checks sizes and hands node coordinates and values to measure, which builds a spline per order
 * pair and has score rate it. The best spline so far is moved into the measurement, so the final
 * pass evaluates it without a rebuild. Both passes go through fitted_value, which treats points
 * outside the spline's range alike.
 */
#include "screening/screen.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include "spline/messages.h"

// The residual sums are exact sequences of single and double roundings.
static_assert(FLT_EVAL_METHOD == 0, "single and double operations must round to their own type");

namespace screening {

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

// Clamps before the cast, since a negative int would become a huge size: -3 gives 0 entries.
std::size_t entries(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Phase one for one pair: mean and spread of the residuals, sums in observation order. `fit` is
// the caller's buffer of one single per observation.
pair_score score(const spline::tensor_spline& s, const observation_view& obs,
                 std::vector<float>& fit, const spline::message_sink& sink) {
  const std::size_t n = obs.lon.size();
  spline::interval_hint hint;
  // Kept in single precision on purpose: each step adds in double and rounds back, so a double sum
  // or another order could change the mean.
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = fitted_value(s, obs.lon[i], obs.lat[i], hint, sink);
    fit[i] = static_cast<float>(v);
    sum = static_cast<float>((v - static_cast<double>(obs.value[i])) + static_cast<double>(sum));
  }
  const double count = static_cast<double>(n);
  // No observations make this 0 / 0, a NaN that carries into the spread. The squares below use the
  // rounded fit but the unrounded q, and divide by n, not n - 1: residuals 1 and 3 give sum 4, q
  // 2, squares 2 and spread 1.
  const double q = static_cast<double>(sum) / count;
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = (static_cast<double>(fit[i]) - static_cast<double>(obs.value[i])) - q;
    squares += d * d;
  }
  return {s.kx(), s.ky(), static_cast<float>(q), static_cast<float>(std::sqrt(squares / count))};
}

}  // namespace

build_failed::build_failed(int kx, int ky)
    : std::runtime_error("spline build of orders " + std::to_string(kx) + " x " +
                         std::to_string(ky) + " failed"),
      kx_(kx),
      ky_(ky) {}

// A point out of range posts a warning and counts as a fitted value of 0, so its residual is minus
// the observed value. It still enters the sums, and warns again for each pair measured.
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

// The comparison is strict: fitted 2.5 against observed 2.0 with tol 0.5 is rejected. A NaN on
// either side also compares false and rejects.
bool accepts(double fitted, float observed, float tol) {
  return std::fabs(fitted - static_cast<double>(observed)) < static_cast<double>(tol);
}

measurement measure(const node_arrays& nodes, const observation_view& obs, int kxmax, int kymax,
                    const spline::message_sink& sink) {
  measurement m;
  // Orders start at 2, so a smaller maximum leaves no pair; screen recognises this by kx being 0.
  if (kxmax < 2 || kymax < 2) return m;
  std::vector<float> fit(obs.lon.size());
  // The knots of each order are the same for every pair that uses it; the kernel's knot step
  // has no warnings, so building them once says what the first pair's step would say. The y
  // knots are built when the first pair needs them, where that pair's step stands.
  std::vector<std::vector<double>> yknots(static_cast<std::size_t>(kymax) + 1);
  // Above the largest finite single, so the first finite spread is taken, while an infinite one is
  // not.
  double best = 1e99;
  for (int kx = 2; kx <= kxmax; ++kx) {
    std::vector<double> xknot(entries(nodes.nx + kx));
    if (spline::not_a_knot(nodes.nx, nodes.x, kx, xknot.data(), sink) ==
        spline::build_status::error) {
      // No y order is in play yet; 2 names the first pair that would have used these knots.
      throw build_failed(kx, 2);
    }
    for (int ky = 2; ky <= kymax; ++ky) {
      std::vector<double>& yknot = yknots[static_cast<std::size_t>(ky)];
      // Empty means not built yet. Slots are indexed by order, so 0 and 1 stay unused.
      if (yknot.empty()) {
        yknot.resize(entries(nodes.ny + ky));
        if (spline::not_a_knot(nodes.ny, nodes.y, ky, yknot.data(), sink) ==
            spline::build_status::error) {
          throw build_failed(kx, ky);
        }
      }
      // Allocated afresh for each pair because the spline below takes it over; the knot vectors
      // are not moved, as later pairs need them.
      std::vector<double> coef(entries(nodes.nx) * entries(nodes.ny));
      if (spline::interpolate(nodes.nx, nodes.x, nodes.ny, nodes.y, nodes.f, nodes.ldf, kx, ky,
                              xknot.data(), yknot.data(), coef.data(),
                              sink) == spline::build_status::error) {
        throw build_failed(kx, ky);
      }
      spline::tensor_spline s =
          spline::tensor_spline::from_parts(kx, ky, xknot, yknot, std::move(coef));
      const pair_score p = score(s, obs, fit, sink);
      m.pairs.push_back(p);
      // A tie goes to the later pair: spreads 0.5, 0.3, 0.3 choose the third. A NaN spread
      // compares false and is passed over.
      if (static_cast<double>(p.spread) <= best) {
        best = static_cast<double>(p.spread);
        m.kx = kx;
        m.ky = ky;
        m.chosen = std::move(s);
      }
    }
  }
  return m;
}

screen_result screen(const grid::geometry& g, std::span<const double> values,
                     const observation_set& obs, float tol, int kxmax, int kymax,
                     const spline::message_sink& sink) {
  g.validate();
  // The node count is multiplied as size_t, since a product such as 50000 x 50000 would overflow
  // int.
  const std::size_t nx = static_cast<std::size_t>(g.nx);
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
  // x and y must stay alive through this call, which gets raw pointers into them. The closing g.nx
  // is the leading dimension: values are packed, nx to a run.
  measurement m = measure({g.nx, x.data(), g.ny, y.data(), values.data(), g.nx}, view, kxmax,
                          kymax, sink);
  screen_result r;
  r.kx = m.kx;
  r.ky = m.ky;
  r.pairs = std::move(m.pairs);
  // With no pair chosen there is no spline to evaluate, so fitted and accepted stay empty.
  if (m.kx == 0) return r;
  const std::size_t n = obs.lon.size();
  r.fitted.resize(n);
  r.accepted.resize(n);
  spline::interval_hint hint;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = fitted_value(m.chosen, obs.lon[i], obs.lat[i], hint, sink);
    r.fitted[i] = static_cast<float>(v);
    // Judged on the double v, not the single just stored, so repeating the test from r.fitted can
    // differ close to the tolerance.
    r.accepted[i] = accepts(v, obs.value[i], tol) ? 1 : 0;
  }
  return r;
}

}  // namespace screening
