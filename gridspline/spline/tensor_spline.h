// The tensor-product B-spline kernel as values: not-a-knot knots, interpolation over a grid of
// nodes and evaluation at a point (de Boor's algorithms), with no hidden state.
//
// - Nothing is kept between calls: work storage belongs to the call that needs it, and the
//   interval search of an evaluation starts from a hint the caller owns (any value is safe; it
//   only makes the search shorter when points come close to each other). Any number of splines
//   can be built and evaluated side by side, from any number of threads.
// - Building reports each warning and error to the caller's sink as the records the console
//   would show, and returns the worst condition met. After an error nothing is written to the
//   caller's output. Nothing is printed and nothing is thrown for a condition of the data.
// - Evaluation is a const call that allocates nothing (orders above 128 excepted, which take a
//   buffer for the call).
// - Results are bit-identical to the upper-case routines of the legacy face, which adapt this
//   core to the console. The raw-array kernel beneath this class is in detail/kernel.h.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gridspline/spline/block.h>
#include <gridspline/spline/isa.h>

namespace gridspline::spline {

// A kernel message exactly as it would be printed on the console: kind (3 warning, 4 fatal,
// 5 terminal, 6/7 traceback kinds as the kernel numbers them), code, and the records without
// line ends (the blank record, the " *** ..." lines, traceback lines).
struct message {
  int kind = 0;
  int code = 0;
  std::vector<std::string> records;
};
// Called once per message, in order. An empty sink drops the messages (the status remains).
using message_sink = std::function<void(const message&)>;
enum class build_status { ok = 0, warning = 1, error = 2 };  // error: fatal/terminal condition
struct interval_hint {  // caller-owned; 0 = no hint
  int x = 0;
  int y = 0;
};
enum class range { inside, outside_x, outside_y };

class thread_pool;

class tensor_spline {  // a value: copyable, movable, no hidden state
 public:
  tensor_spline() = default;
  tensor_spline(const tensor_spline&) = default;
  tensor_spline& operator=(const tensor_spline&) = default;
  // A moved-from spline is empty.
  tensor_spline(tensor_spline&& other) noexcept;
  tensor_spline& operator=(tensor_spline&& other) noexcept;

  // Not-a-knot knots of each direction and the coefficients through f(i, j) = f[i + j*ldf]
  // (i along x, from 0). With a pool, the lines of each direction are solved on its threads:
  // the same bits and messages on any number of threads, and no work storage of the grid's
  // size. On build_status::error `out` is left unchanged. Throws
  // std::invalid_argument when a count or ldf is beyond the kernel's int range, std::bad_alloc
  // when the spline's own storage cannot be had.
  static build_status build(std::span<const double> x, std::span<const double> y,
                            const double* f, std::size_t ldf, int kx, int ky,
                            const message_sink& sink, tensor_spline& out,
                            thread_pool* pool = nullptr);
  // The same through f(i, j) = f[i + j*nx] (packed, x fastest), whose storage becomes the
  // coefficients': they are written over the values, which are dead by then, so the build
  // allocates no storage of their size. Throws as the other build does, and
  // std::invalid_argument when f does not hold x.size() * y.size() values; f is then left as
  // it was. Past those checks f is consumed (left empty) whatever the status; on
  // build_status::error `out` is left unchanged. Same bits as the other build.
  static build_status build(std::span<const double> x, std::span<const double> y, block&& f,
                            int kx, int ky, const message_sink& sink, tensor_spline& out,
                            thread_pool* pool = nullptr);
  // The spline periodic along x (spline/periodic.h): nodes x, strictly increasing with the last
  // below x.front() + period, orders kx along x and ky along y (2..10, at most as many as the
  // nodes), f(i, j) = f[i + j * nx] consumed as in the build above. Its x knots are
  // periodic_knots(x, kx, period) and its nx() is periodic_coefficients(x.size(), kx); evaluate
  // it at an x brought into [x.front(), x.front() + period]. Throws std::invalid_argument for
  // arguments no periodic spline is made of (before f is consumed).
  static build_status build_periodic_x(std::span<const double> x, double period,
                                       std::span<const double> y, block&& f, int kx, int ky,
                                       const message_sink& sink, tensor_spline& out,
                                       thread_pool* pool = nullptr);
  // From stored parts (pickling); throws std::invalid_argument when sizes disagree: orders
  // below 1, fewer knots than twice the order, or coef not nx by ny (nx = xknot.size() - kx).
  static tensor_spline from_parts(int kx, int ky, std::vector<double> xknot,
                                  std::vector<double> yknot, std::vector<double> coef);
  // The same taking the coefficients' storage itself (no copy); on a throw it is left as it was.
  static tensor_spline from_parts(int kx, int ky, std::vector<double> xknot,
                                  std::vector<double> yknot, block&& coef);

  int kx() const { return kx_; }
  int ky() const { return ky_; }
  int nx() const { return nx_; }  // coefficients along x
  int ny() const { return ny_; }
  std::span<const double> x_knots() const { return xknot_; }
  std::span<const double> y_knots() const { return yknot_; }
  // Packed nx by ny, x fastest.
  std::span<const double> coefficients() const { return coef_.values(); }

  range check(double x, double y) const;
  double operator()(double x, double y, interval_hint& hint) const;  // outside: 0.0, no message
  double operator()(double x, double y) const;

  // An empty spline (default-constructed or moved from) has orders 0, counts every point as
  // outside x and evaluates to 0 everywhere.
  bool empty() const { return kx_ == 0; }

  // The interval estimates' scales (guess_scale of each knot array), which the batch kernel
  // uses so that its estimates are the single-point call's.
  double x_scale() const { return x_scale_; }
  double y_scale() const { return y_scale_; }

 private:
  tensor_spline(int kx, int ky, std::vector<double> xknot, std::vector<double> yknot,
                block coef);
  // Throws std::invalid_argument unless the sizes make a spline (from_parts' rules).
  static void check_parts(int kx, int ky, std::size_t xknots, std::size_t yknots,
                          std::size_t coefs);

  int kx_ = 0;
  int ky_ = 0;
  int nx_ = 0;
  int ny_ = 0;
  std::vector<double> xknot_;
  std::vector<double> yknot_;
  block coef_;  // large and written in full by every build: never zero-filled
  // Derived from the knots, for the interval search's first estimate.
  double x_scale_ = 0.0;
  double y_scale_ = 0.0;
};

// Batch evaluation: out[i] = s(x[i], y[i]) for every i, the same bits as the single-point call
// (with a fresh hint) for every point, whatever the instruction set, the block boundaries or
// the neighbouring points. Every pair of orders up to 10 runs one kernel vectorised across
// points, with the vectors of default_isa() (gridspline/spline/isa.h): intervals found from the
// knot-position estimate and checked, then the recurrences of several points side by side,
// each lane doing the scalar operations in their order. A point that kernel cannot place
// (outside the range, NaN, on the last knot, an estimate off by more than one) and every
// higher order go through the single-point evaluation. Throws std::invalid_argument unless x,
// y and out have one length; out must not overlap x or y.
void values(const tensor_spline& s, std::span<const double> x, std::span<const double> y,
            std::span<double> out);
// The same with the kernel of `i` (an unsupported one falls back to sse2).
void values(const tensor_spline& s, std::span<const double> x, std::span<const double> y,
            std::span<double> out, isa i);

}  // namespace gridspline::spline
