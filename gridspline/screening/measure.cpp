// Phases one and two of the order search: every pair measured, on a pool of threads, and the
// choice. The arithmetic of a pair is in score(); everything else here arranges the work so
// that the results and the sink's sequence of messages are those of the plain loop
//   for kx: knots(kx); for ky: knots(ky) once; build(kx, ky); score(kx, ky); choose
// on one thread.
//
// The threads share each pair rather than take one each: a pair's spline and its fit are a few
// megabytes, so a pair per thread would hold that many on every core. A few pairs run at once,
// in scan order, each spreading its solves and its evaluation over the whole pool; what stays
// one thread's is the residual sums, which are a small part of a pair. The x pass and the x
// intervals of an x order are made when its first pair needs them and dropped after its last.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <gridspline/screening/screen.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/separable_solve.h>
#include <gridspline/spline/block.h>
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

// Observations per slice of the work a pair spreads over the pool.
constexpr std::size_t kSliceGrain = 4096;

// Pairs measured at once: enough that one pair's single-thread steps (the residual sums) leave
// the pool busy with the others', few enough that their splines and fits stay a few.
constexpr unsigned kPairsAtOnce = 6;

// Each observation's knot interval along one direction, in two bytes where every interval fits
// (up to 65,535 coefficients): the y orders' lists, which are kept for the whole search, then
// take 4.5 MB for a quarter of a million observations rather than 9.
class interval_list {
 public:
  void reset(std::size_t n, int most) {
    release();
    narrow_ = most <= 0xffff;
    if (narrow_) {
      narrow_list_.resize(n);
    } else {
      wide_list_.resize(n);
    }
  }
  void release() {
    std::vector<std::uint16_t>().swap(narrow_list_);
    std::vector<int>().swap(wide_list_);
  }
  void set(std::size_t i, int l) {
    if (narrow_) {
      narrow_list_[i] = static_cast<std::uint16_t>(l);
    } else {
      wide_list_[i] = l;
    }
  }
  int operator[](std::size_t i) const { return narrow_ ? narrow_list_[i] : wide_list_[i]; }
  // to[0 .. m-1] = the intervals from `from`.
  void copy(std::size_t from, std::size_t m, int* to) const {
    if (narrow_) {
      for (std::size_t i = 0; i < m; ++i) to[i] = narrow_list_[from + i];
    } else {
      std::copy_n(wide_list_.begin() + static_cast<std::ptrdiff_t>(from), m, to);
    }
  }

 private:
  bool narrow_ = true;
  std::vector<std::uint16_t> narrow_list_;
  std::vector<int> wide_list_;
};

// The knots of one order of one direction and each observation's interval on them (0 for a
// point outside the range along this direction, judged as check_range() judges it). The
// kernel's search gives the same interval from any hint on knots that a build accepted
// (nondecreasing), so searching once per order gives every pair's intervals, and any slice of
// the observations may be searched on its own.
struct order_data {
  std::vector<double> knots;
  build_status knot_status = build_status::ok;
  held_messages knot_messages;
  interval_list interval;
  // x orders only: the x pass, transposed (ny by nx), when the kernel had nothing to say about
  // it; empty otherwise.
  spline::block pass;
};

void find_intervals(order_data& o, int k, int n, std::span<const float> points,
                    spline::thread_pool& pool) {
  o.interval.reset(points.size(), n);
  const double* t = o.knots.data();
  const double lo = t[k - 1];
  const double hi = t[n];
  pool.for_each_slice(points.size(), kSliceGrain, [&](std::size_t begin, std::size_t end) {
    int hint = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double p = static_cast<double>(points[i]);
      o.interval.set(i, (p < lo || p > hi) ? 0 : spline::knot_interval(t, k, n, p, hint));
    }
  });
}


// Mean and spread of the residuals of one pair, sums in observation order; fit receives the
// fitted value of each observation. The values inside the range are found all at once; those
// outside are the kernel's 0 with its warning, given in observation order.
pair_score score(const spline::tensor_spline& s, const observation_view& obs,
                 const order_data& xo, const order_data& yo, spline::block& fit,
                 const spline::message_sink& sink, spline::thread_pool& pool) {
  const std::size_t n = obs.lon.size();
  if (fit.size() != n) fit = spline::block(n);
  double* const f = fit.data();
  // Slices of kSliceGrain observations taken by whichever thread is free, so that a thread the
  // system holds up delays its own slice only.
  const std::size_t slices = (n + kSliceGrain - 1) / kSliceGrain;
  std::vector<std::size_t> order(slices);
  for (std::size_t k = 0; k < slices; ++k) order[k] = k;
  spline::task_list evaluation(pool, std::move(order), [&](std::size_t k) {
    // The coordinates as the kernel takes them, a piece at a time rather than a copy of all.
    constexpr std::size_t kPiece = 512;
    double x[kPiece];
    double y[kPiece];
    int lx[kPiece];
    int ly[kPiece];
    const std::size_t end = std::min(n, (k + 1) * kSliceGrain);
    for (std::size_t b = k * kSliceGrain; b < end; b += kPiece) {
      const std::size_t m = std::min(kPiece, end - b);
      for (std::size_t i = 0; i < m; ++i) {
        x[i] = static_cast<double>(obs.lon[b + i]);
        y[i] = static_cast<double>(obs.lat[b + i]);
      }
      xo.interval.copy(b, m, lx);
      yo.interval.copy(b, m, ly);
      spline::values_at(m, x, y, lx, ly, s.kx(), s.ky(), s.x_knots().data(), s.y_knots().data(),
                        s.nx(), s.coefficients().data(), f + b);
    }
  });
  evaluation.wait_all();
  spline::interval_hint unused;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (xo.interval[i] == 0 || yo.interval[i] == 0) [[unlikely]] {
      f[i] = fitted_value(s, obs.lon[i], obs.lat[i], unused, sink);
    }
    const double v = f[i];
    sum = static_cast<float>((v - static_cast<double>(obs.value[i])) + static_cast<double>(sum));
  }
  const double count = static_cast<double>(n);
  const double q = static_cast<double>(sum) / count;
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = (static_cast<double>(static_cast<float>(f[i])) -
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

  // Step one, per y order: the observations' intervals, which every x order's pairs use.
  // Nothing here or in the x orders' preparation is said to the sink: an x pass the kernel
  // reports on is not shared.
  const spline::separable_solve passes(nodes.nx, nodes.x, nodes.ny, nodes.y);
  for (std::size_t j = 0; j < kys; ++j) {
    if (j < limit && yo[j].knot_status != build_status::error) {
      find_intervals(yo[j], static_cast<int>(j) + 2, nodes.ny, obs.lat, pool);
    }
  }

  // Per x order, made by the first of its pairs to run: the x intervals and the x pass; given
  // back by the last of its pairs to end (every pair of the order below `limit` counts one).
  struct x_order_state {
    std::once_flag made;
    std::atomic<std::size_t> pairs_left{0};
  };
  std::vector<x_order_state> x_state(kxs);
  for (std::size_t p = 0; p < limit; ++p) ++x_state[p / kys].pairs_left;
  auto prepare = [&](std::size_t i) {
    order_data& o = xo[i];
    const int kx = static_cast<int>(i) + 2;
    find_intervals(o, kx, nodes.nx, obs.lon, pool);
    o.pass = spline::block(nx * ny);
    if (!passes.x_pass(nodes.f, nodes.ldf, kx, o.knots.data(), o.pass.data(), &pool)) {
      o.pass = spline::block();
    }
  };
  auto pair_done = [&](std::size_t i) {
    if (x_state[i].pairs_left.fetch_sub(1) == 1) {
      xo[i].pass = spline::block();
      xo[i].interval.release();
    }
  };

  // Step two, per pair: the build (the y pass alone on a shared x pass, else the kernel's single
  // call) and the score. The pair chosen so far among those done keeps its spline and its fit;
  // as the choice is the last pair of the smallest spread, it does not depend on the order in
  // which the pairs finish.
  std::vector<pair_outcome> outcomes(limit);
  std::mutex choice_mutex;
  std::size_t chosen = npairs;  // none
  double chosen_spread = 0.0;
  // The pairs' splines and fits are blocks, mapped on their own and given back whole whichever
  // thread ends them: heap arrays of their size would stay with the allocator of every thread
  // that ever ran a pair. Fits are handed from pair to pair.
  spline::block chosen_fit;
  std::vector<spline::block> spare_fits;
  std::atomic<std::size_t> first_failure{npairs};
  auto measure_pair = [&](std::size_t p) {
    pair_outcome& out = outcomes[p];
    const int kx = static_cast<int>(p / kys) + 2;
    const int ky = static_cast<int>(p % kys) + 2;
    const order_data& x_order = xo[p / kys];
    const order_data& y_order = yo[p % kys];
    std::call_once(x_state[p / kys].made, prepare, p / kys);
    spline::block coef(nx * ny);
    const bool built = !x_order.pass.empty() &&
                       passes.y_pass(x_order.pass.data(), ky, y_order.knots.data(), coef.data());
    if (!built && spline::interpolate(nodes.nx, nodes.x, nodes.ny, nodes.y, nodes.f, nodes.ldf,
                                      kx, ky, x_order.knots.data(), y_order.knots.data(),
                                      coef.data(), out.messages.sink(),
                                      &pool) == build_status::error) {
      out.failed = true;
      std::size_t seen = first_failure.load();
      while (p < seen && !first_failure.compare_exchange_weak(seen, p)) {
      }
      return;
    }
    spline::tensor_spline s =
        spline::tensor_spline::from_parts(kx, ky, x_order.knots, y_order.knots, std::move(coef));
    spline::block fit;
    {
      std::lock_guard<std::mutex> lock(choice_mutex);
      if (!spare_fits.empty()) {
        fit = std::move(spare_fits.back());
        spare_fits.pop_back();
      }
    }
    out.score = score(s, obs, x_order, y_order, fit, out.messages.sink(), pool);
    const double spread = static_cast<double>(out.score.spread);
    std::lock_guard<std::mutex> lock(choice_mutex);
    // The plain loop's rule: best starts at 1e99 and a spread <= best takes the choice.
    if (spread <= 1e99 && (chosen == npairs || spread < chosen_spread ||
                           (spread == chosen_spread && p > chosen))) {
      chosen = p;
      chosen_spread = spread;
      m.chosen = std::move(s);
      std::swap(chosen_fit, fit);
    }
    if (!fit.empty()) spare_fits.push_back(std::move(fit));
  };
  auto run = [&](std::size_t p) {
    if (p <= first_failure.load(std::memory_order_relaxed)) {  // else never reached in order
      try {
        measure_pair(p);
      } catch (...) {
        outcomes[p].error = std::current_exception();
      }
    }
    pair_done(p / kys);
  };
  std::vector<std::size_t> order(limit);
  for (std::size_t p = 0; p < limit; ++p) order[p] = p;
  spline::task_list runner(pool, std::move(order), run, std::min(kPairsAtOnce, width));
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
    const std::span<const double> f = chosen_fit.values();
    m.fitted.assign(f.begin(), f.end());
  }
  return m;
}

}  // namespace gridspline::screening
