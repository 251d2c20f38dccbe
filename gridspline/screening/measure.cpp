// Phases one and two of the order search: every pair measured, on a pool of threads, and the
// choice. The arithmetic of a pair is in score(); everything else here arranges the work so
// that the results and the sink's sequence of messages are those of the plain loop
//   for kx: knots(kx); for ky: knots(ky) once; build(kx, ky); score(kx, ky); choose
// on one thread.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <gridspline/screening/screen.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/separable_solve.h>
#include <gridspline/spline/thread_pool.h>

// The residual sums are exact sequences of single and double roundings.
static_assert(FLT_EVAL_METHOD == 0, "single and double operations must round to their own type");

namespace gridspline::screening {

namespace {

using spline::build_status;

std::size_t entries(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Messages held back until the earlier pairs' have been passed on.
struct held_messages {
  std::vector<spline::message> list;
  spline::message_sink sink() {
    return [this](const spline::message& m) { list.push_back(m); };
  }
  void pass_on(const spline::message_sink& to) const {
    if (to) {
      for (const spline::message& m : list) to(m);
    }
  }
};

// The knots of one order of one direction and each observation's interval on them (0 for a
// point outside the range along this direction, judged as check_range() judges it). The
// kernel's search gives the same interval from any hint on knots that a build accepted
// (nondecreasing), so searching once per order gives every pair's intervals.
struct order_data {
  std::vector<double> knots;
  build_status knot_status = build_status::ok;
  held_messages knot_messages;
  std::vector<int> interval;
  // x orders only: the x pass, transposed (ny by nx), when the kernel had nothing to say about
  // it; empty otherwise.
  std::vector<double> pass;
};

void find_intervals(order_data& o, int k, int n, std::span<const float> points) {
  o.interval.resize(points.size());
  const double* t = o.knots.data();
  const double lo = t[k - 1];
  const double hi = t[n];
  int hint = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double p = static_cast<double>(points[i]);
    o.interval[i] = (p < lo || p > hi) ? 0 : spline::knot_interval(t, k, n, p, hint);
  }
}

// The observations' coordinates as the kernel takes them.
struct points {
  std::vector<double> x, y;
};

// Mean and spread of the residuals of one pair, sums in observation order; fit receives the
// fitted value of each observation. The values inside the range are found all at once; those
// outside are the kernel's 0 with its warning, given in observation order.
pair_score score(const spline::tensor_spline& s, const observation_view& obs, const points& at,
                 const order_data& xo, const order_data& yo, std::vector<double>& fit,
                 const spline::message_sink& sink) {
  const std::size_t n = obs.lon.size();
  fit.resize(n);
  spline::values_at(n, at.x.data(), at.y.data(), xo.interval.data(), yo.interval.data(), s.kx(),
                    s.ky(), s.x_knots().data(), s.y_knots().data(), s.nx(),
                    s.coefficients().data(), fit.data());
  spline::interval_hint unused;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (xo.interval[i] == 0 || yo.interval[i] == 0) [[unlikely]] {
      fit[i] = fitted_value(s, obs.lon[i], obs.lat[i], unused, sink);
    }
    const double v = fit[i];
    sum = static_cast<float>((v - static_cast<double>(obs.value[i])) + static_cast<double>(sum));
  }
  const double count = static_cast<double>(n);
  const double q = static_cast<double>(sum) / count;
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = (static_cast<double>(static_cast<float>(fit[i])) -
                      static_cast<double>(obs.value[i])) -
                     q;
    squares += d * d;
  }
  return {s.kx(), s.ky(), static_cast<float>(q), static_cast<float>(std::sqrt(squares / count))};
}

// What one pair's task leaves for the calling thread.
struct pair_outcome {
  held_messages messages;
  pair_score score{};
  bool failed = false;         // its build ended in an error (already among the messages)
  std::exception_ptr error;    // anything else it threw
};

}  // namespace

measurement measure(const node_arrays& nodes, const observation_view& obs, int kxmax, int kymax,
                    const spline::message_sink& sink, unsigned threads) {
  if (kxmax < 2 || kymax < 2) return {};
  spline::thread_pool pool(threads);
  return measure(nodes, obs, kxmax, kymax, sink, pool);
}

measurement measure(const node_arrays& nodes, const observation_view& obs, int kxmax, int kymax,
                    const spline::message_sink& sink, spline::thread_pool& pool) {
  measurement m;
  if (kxmax < 2 || kymax < 2) return m;
  const unsigned width = pool.size();
  const auto kxs = static_cast<std::size_t>(kxmax - 1);
  const auto kys = static_cast<std::size_t>(kymax - 1);
  const std::size_t npairs = kxs * kys;
  auto pair_index = [kys](int kx, int ky) {
    return static_cast<std::size_t>(kx - 2) * kys + static_cast<std::size_t>(ky - 2);
  };

  // The knots of every order, here on the calling thread: the knot step reports only errors,
  // and the plain loop stops at the first pair whose knots fail, so the pairs measured are the
  // ones before `limit`. Their messages are passed on where the plain loop would build them.
  std::vector<order_data> xo(kxs);
  std::vector<order_data> yo(kys);
  for (int kx = 2; kx <= kxmax; ++kx) {
    order_data& o = xo[static_cast<std::size_t>(kx - 2)];
    o.knots.resize(entries(nodes.nx + kx));
    o.knot_status = spline::not_a_knot(nodes.nx, nodes.x, kx, o.knots.data(),
                                       o.knot_messages.sink());
  }
  for (int ky = 2; ky <= kymax; ++ky) {
    order_data& o = yo[static_cast<std::size_t>(ky - 2)];
    o.knots.resize(entries(nodes.ny + ky));
    o.knot_status = spline::not_a_knot(nodes.ny, nodes.y, ky, o.knots.data(),
                                       o.knot_messages.sink());
  }
  std::size_t limit = npairs;
  for (int kx = 2; kx <= kxmax && limit == npairs; ++kx) {
    if (xo[static_cast<std::size_t>(kx - 2)].knot_status == build_status::error) {
      limit = pair_index(kx, 2);
    } else if (kx == 2) {
      for (int ky = 2; ky <= kymax; ++ky) {
        if (yo[static_cast<std::size_t>(ky - 2)].knot_status == build_status::error) {
          limit = pair_index(2, ky);
          break;
        }
      }
    }
  }
  const std::size_t nx = entries(nodes.nx);
  const std::size_t ny = entries(nodes.ny);
  points at;
  at.x.assign(obs.lon.begin(), obs.lon.end());
  at.y.assign(obs.lat.begin(), obs.lat.end());

  // Step one, per order: the observations' intervals and, for x orders, the shared x pass.
  // Nothing here is said to the sink: an x pass the kernel reports on is not shared.
  const spline::separable_solve passes(nodes.nx, nodes.x, nodes.ny, nodes.y);
  {
    // Tasks: the x passes, costliest first (0 .. kxs-1), then the x intervals (kxs .. 2 kxs - 1),
    // then the y intervals (2 kxs ..).
    std::vector<std::size_t> tasks;
    for (std::size_t i = kxs; i-- > 0;) {
      if (pair_index(static_cast<int>(i) + 2, 2) < limit) tasks.push_back(i);
    }
    for (std::size_t i = 0; i < kxs; ++i) {
      if (pair_index(static_cast<int>(i) + 2, 2) < limit) tasks.push_back(kxs + i);
    }
    for (std::size_t j = 0; j < kys; ++j) {
      if (j < limit && yo[j].knot_status != build_status::error) tasks.push_back(2 * kxs + j);
    }
    std::vector<std::exception_ptr> errors(2 * kxs + kys);
    auto run = [&](std::size_t task) {
      try {
        if (task >= 2 * kxs) {
          const std::size_t j = task - 2 * kxs;
          find_intervals(yo[j], static_cast<int>(j) + 2, nodes.ny, obs.lat);
        } else if (task >= kxs) {
          const std::size_t i = task - kxs;
          find_intervals(xo[i], static_cast<int>(i) + 2, nodes.nx, obs.lon);
        } else {
          order_data& o = xo[task];
          o.pass.resize(nx * ny);
          if (!passes.x_pass(nodes.f, nodes.ldf, static_cast<int>(task) + 2, o.knots.data(),
                             o.pass.data())) {
            o.pass = {};
          }
        }
      } catch (...) {
        errors[task] = std::current_exception();
      }
    };
    spline::task_list runner(pool, std::move(tasks), run);
    runner.wait_all();
    for (const std::exception_ptr& e : errors) {
      if (e) std::rethrow_exception(e);
    }
  }

  // Step two, per pair: the build (the y pass alone on a shared x pass, else the kernel's single
  // call) and the score. The pair chosen so far among those done keeps its spline and its fit;
  // as the choice is the last pair of the smallest spread, it does not depend on the order in
  // which the pairs finish.
  std::vector<pair_outcome> outcomes(limit);
  std::mutex choice_mutex;
  std::size_t chosen = npairs;  // none
  double chosen_spread = 0.0;
  std::vector<std::vector<double>> spare_fits;
  std::atomic<std::size_t> first_failure{npairs};
  auto run = [&](std::size_t p) {
    if (p > first_failure.load(std::memory_order_relaxed)) return;  // never reached in order
    pair_outcome& out = outcomes[p];
    const int kx = static_cast<int>(p / kys) + 2;
    const int ky = static_cast<int>(p % kys) + 2;
    const order_data& x_order = xo[p / kys];
    const order_data& y_order = yo[p % kys];
    try {
      std::vector<double> coef(nx * ny);
      const bool built = !x_order.pass.empty() &&
                         passes.y_pass(x_order.pass.data(), ky, y_order.knots.data(),
                                       coef.data());
      if (!built && spline::interpolate(nodes.nx, nodes.x, nodes.ny, nodes.y, nodes.f, nodes.ldf,
                                        kx, ky, x_order.knots.data(), y_order.knots.data(),
                                        coef.data(), out.messages.sink()) ==
                        build_status::error) {
        out.failed = true;
        std::size_t seen = first_failure.load();
        while (p < seen && !first_failure.compare_exchange_weak(seen, p)) {
        }
        return;
      }
      spline::tensor_spline s =
          spline::tensor_spline::from_parts(kx, ky, x_order.knots, y_order.knots,
                                            std::move(coef));
      std::vector<double> fit;
      {
        std::lock_guard<std::mutex> lock(choice_mutex);
        if (!spare_fits.empty()) {
          fit = std::move(spare_fits.back());
          spare_fits.pop_back();
        }
      }
      out.score = score(s, obs, at, x_order, y_order, fit, out.messages.sink());
      const double spread = static_cast<double>(out.score.spread);
      std::lock_guard<std::mutex> lock(choice_mutex);
      // The plain loop's rule: best starts at 1e99 and a spread <= best takes the choice.
      if (spread <= 1e99 && (chosen == npairs || spread < chosen_spread ||
                             (spread == chosen_spread && p > chosen))) {
        chosen = p;
        chosen_spread = spread;
        m.chosen = std::move(s);
        std::swap(m.fitted, fit);
      }
      if (fit.capacity() != 0) spare_fits.push_back(std::move(fit));
    } catch (...) {
      out.error = std::current_exception();
    }
  };
  // One thread measures in scan order, so each pair's messages go out as it ends; more take the
  // costliest pairs first (the evaluation grows as kx * kx * ky), so that none is left to run
  // alone at the end.
  std::vector<std::size_t> order(limit);
  for (std::size_t p = 0; p < limit; ++p) order[p] = p;
  if (width > 1) {
    auto cost = [kys](std::size_t p) {
      const std::size_t kx = p / kys + 2;
      const std::size_t ky = p % kys + 2;
      return kx * kx * ky + 2 * ky * ky;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cost(a) > cost(b); });
  }
  spline::task_list runner(pool, std::move(order), run);
  for (std::size_t p = 0; p < npairs; ++p) {
    const int kx = static_cast<int>(p / kys) + 2;
    const int ky = static_cast<int>(p % kys) + 2;
    if (ky == 2) {
      const order_data& o = xo[p / kys];
      o.knot_messages.pass_on(sink);
      if (o.knot_status == build_status::error) throw build_failed(kx, 2);
    }
    if (kx == 2) {
      const order_data& o = yo[p % kys];
      o.knot_messages.pass_on(sink);
      if (o.knot_status == build_status::error) throw build_failed(kx, ky);
    }
    if (p >= limit) break;  // not reached: the knot step above has thrown
    runner.wait(p);
    const pair_outcome& out = outcomes[p];
    out.messages.pass_on(sink);
    if (out.error) std::rethrow_exception(out.error);
    if (out.failed) throw build_failed(kx, ky);
    m.pairs.push_back(out.score);
  }
  if (chosen != npairs) {
    m.kx = static_cast<int>(chosen / kys) + 2;
    m.ky = static_cast<int>(chosen % kys) + 2;
  }
  return m;
}

}  // namespace gridspline::screening
