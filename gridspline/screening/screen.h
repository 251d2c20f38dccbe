// The order search over scattered observations as a value-type core: for every pair of spline
// orders it builds the grid's interpolant, measures the residuals (fitted minus observed) at the
// observations, chooses the pair of smallest spread and splits the observations by a tolerance.
// No globals: the caller owns the grid, the observations and the result; kernel messages go to
// the caller's sink. ERROR2D (screening/screening.h) adapts it to DATAXYZ, the files and the
// console.
//
// The arithmetic, which fixes every number the reports and files show:
// - Pairs are measured kx = 2..kxmax outer, ky = 2..kymax inner. For each, every observation's
//   fitted value v is the spline's double value at (double(lon), double(lat)). The running sum
//   of residuals is a single: sum = float((v - double(z)) + double(sum)), in observation order.
//   The mean q = double(sum) / double(n) (0/0, a NaN, for no observation) is kept unrounded for
//   the spread, which is sqrt(S / n) with S = sum of ((double(float(v)) - double(z)) - q)^2 in
//   double, in observation order: the sum takes the double fit, the spread the single one.
//   mean = float(q), spread = float(sqrt(S / n)).
// - Choice: best starts at 1e99 (double); scanning in measuring order, a pair whose widened
//   spread is <= best becomes the choice, so ties go to the pair scanned later and a NaN spread
//   is never chosen.
// - Split: an observation is accepted when |v - double(z)| < double(tol), computed in double
//   from the chosen pair's fit; a residual equal to the tolerance is rejected.
// - An observation outside the spline's range (possible only when the observations were not
//   windowed with the grid's own geometry) gets the kernel's value there, 0.0, and the sink
//   receives the kernel's range warning for it, as DBS2VL prints it.
// How the work is shared, which changes no bit of any result and no message:
// - The pairs are measured on a caller's thread pool (spline/thread_pool.h), or on a pool of
//   `threads` threads made for the call (the calling thread among them; 0 means the hardware's
//   count). Each pair's sums run in observation order on one thread, and the
//   messages of each pair are held until every earlier pair's have gone, so the sink receives
//   exactly the sequence a single thread gives it, always from the calling thread. A pair
//   whose build fails ends the search there as in a single-thread run: later pairs are
//   abandoned and their messages dropped.
// - The knots, and each observation's knot intervals, are found once per order. The x pass of
//   the tensor-product solve (the solve along x, its refinement and its transpose) depends
//   only on the x order, so it is done once per x order and only the y pass once per pair;
//   any order whose shared pass the kernel has something to say about is built pair by pair
//   in the kernel's own single call, so that its messages are the ones the console shows.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/spline/tensor_spline.h>
#include <gridspline/spline/thread_pool.h>

namespace gridspline::screening {

struct observation_set {
  std::vector<float> lon, lat, value;
};
// Observations held elsewhere (DATAXYZ); the three spans have the same size.
struct observation_view {
  std::span<const float> lon, lat, value;
};

// The grid as the kernel's raw arrays, as the upper-case blocks hold it: x(1..nx), y(1..ny),
// f(i, j) = f[(i - 1) + (j - 1) * ldf].
struct node_arrays {
  int nx = 0;
  const double* x = nullptr;
  int ny = 0;
  const double* y = nullptr;
  const double* f = nullptr;
  int ldf = 0;
};

struct pair_score {
  int kx;
  int ky;
  float mean;
  float spread;
};

// Phases one and two: every pair measured and the choice.
struct measurement {
  std::vector<pair_score> pairs;       // in scan order
  int kx = 0, ky = 0;                  // the chosen pair (0, 0 when none)
  spline::tensor_spline chosen;        // its spline (empty when none)
  // Its fitted value per observation, as fitted_value() gives it (0.0 outside the range, where
  // the sink received the range warning while the pair was measured); empty when none.
  std::vector<double> fitted;
};

struct screen_result {
  int kx = 0, ky = 0;                   // the chosen pair (0, 0 when none)
  std::vector<pair_score> pairs;        // every pair measured, in scan order
  std::vector<float> fitted;            // fitted value per observation with the chosen pair
  std::vector<unsigned char> accepted;  // 1 when |residual| < tol
};

// A pair's build ended in a fatal or terminal kernel condition (already passed to the sink).
class build_failed : public std::runtime_error {
 public:
  build_failed(int kx, int ky);
  int kx() const noexcept { return kx_; }
  int ky() const noexcept { return ky_; }

 private:
  int kx_;
  int ky_;
};

// The spline's value at an observation: the kernel's value at (double(lon), double(lat)); outside
// its range 0.0, with the kernel's range warning to `sink`.
double fitted_value(const spline::tensor_spline& s, float lon, float lat,
                    spline::interval_hint& hint, const spline::message_sink& sink);

// The split rule: strictly below the tolerance, in double.
bool accepts(double fitted, float observed, float tol);

// Where the number a tolerance was made from lies against a single's range: inside it, of a
// nonzero magnitude that rounds to zero (below), or of a finite one that rounds to an infinity
// (beyond).
enum class single_range { inside, below, beyond };
single_range range_of(double given);

// The tolerance rule, which every caller of the split applies before any file is touched: the
// number must lie inside a single's range, and its single `tol` must be positive and finite.
// What is wrong with it, as the end of a sentence naming it ("is below the smallest positive
// single", "is beyond the largest single", "is not positive and finite"), or an empty view.
std::string_view tolerance_fault(float tol, single_range range);

// Measures every pair (kx, ky) in 2..kxmax x 2..kymax (none when either is below 2) and
// chooses one, on `threads` threads (0: the hardware's count; fewer when the system grants
// fewer, down to the calling thread alone). Throws build_failed when a build fails.
measurement measure(const node_arrays& nodes, const observation_view& obs, int kxmax, int kymax,
                    const spline::message_sink& sink, unsigned threads = 1);
// The same on the threads of `pool`.
measurement measure(const node_arrays& nodes, const observation_view& obs, int kxmax, int kymax,
                    const spline::message_sink& sink, spline::thread_pool& pool);

// The whole search on a geometry's grid: values[j * nx + i] as grid::model::build takes them.
// With no pair chosen, fitted and accepted are empty. Throws std::invalid_argument for an
// invalid geometry, a value count other than nx * ny or observation vectors of unequal sizes,
// build_failed when a build fails. `threads` as for measure().
screen_result screen(const grid::geometry& g, std::span<const double> values,
                     const observation_set& obs, float tol, int kxmax, int kymax,
                     const spline::message_sink& sink, unsigned threads = 1);
screen_result screen(const grid::geometry& g, std::span<const double> values,
                     const observation_set& obs, float tol, int kxmax, int kymax,
                     const spline::message_sink& sink, spline::thread_pool& pool);

}  // namespace gridspline::screening
