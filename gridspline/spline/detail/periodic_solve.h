// The solve of a periodic axis (spline/periodic.h) for every line of a build: the collocation
// band factored once, the rank-deficient corner through the Woodbury identity, each line
// solved in place.
#pragma once

#include <cstddef>
#include <vector>

#include <gridspline/spline/block.h>
#include <gridspline/spline/detail/collocation.h>
#include <gridspline/spline/detail/line_solve.h>
#include <gridspline/spline/detail/messages.h>

namespace gridspline::spline {
class thread_pool;
}  // namespace gridspline::spline

namespace gridspline::spline::detail {

class periodic_axis {
 public:
  // The axis of `d` (its knots periodic_knots()'s) factored; posts warning 1 of the axis when
  // the band or the corner system is nearly singular. Throws std::bad_alloc.
  periodic_axis(const Direction& d, Report& report);

  // Every line (n values each, in place: lines.out == lines.in) becomes its n periodic unknowns;
  // warning 2 of the axis when a refinement of the band solve failed. The same bits on any
  // number of threads.
  void solve(const Lines& lines, LineWork& work, Report& report) const;

  int n() const { return n_; }

 private:
  const char* axis_;
  int n_;
  int k_;
  int m_ = 0;                    // rows with a wrapped entry: the corner's rank at most
  std::vector<int> corner_row_;  // those rows
  // Row a of the corner: its wrapped entries, (column, value) pairs.
  std::vector<std::vector<std::pair<int, double>>> corner_;
  std::vector<double> z_;        // B^-1 U, n x m, row p at z_[p * m]
  std::vector<double> g_;        // I + V^T B^-1 U, factored in place (m x m, row-major)
  std::vector<int> g_pivot_;
  block reals_;                  // the factored band
  std::vector<int> ints_;
  Band band_;
};

// Copies the n periodic unknowns of every line into the nc coefficients a spline of the
// extended knots needs: line elements at `element` apart in both; line (a, b) of the unknowns
// at in + a * in_outer + b * in_inner, its coefficients at out + a * out_outer + b * out_inner.
void expand_periodic(int n, int k, const Lines& lines);

// The same for `outer` blocks of n x `stride` values (the axis's unknowns `stride` apart, the
// block's other elements between them), in `values` itself grown to outer x nc x stride when
// its storage can grow in place (block::grow_in_place): the blocks spread where they lie, the
// last first, a wave of blocks at a time read out on `pool`'s threads (none: the caller's)
// and written to their places. False, `values` unchanged, when it cannot grow in place or when
// a block is too large to be held apart (the caller then spreads into a new block).
bool spread_periodic_in_place(block& values, std::size_t outer, std::size_t stride, int n, int k,
                              thread_pool* pool);

}  // namespace gridspline::spline::detail
