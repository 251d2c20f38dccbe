// The periodic interpolating spline along one axis: the exact interpolant of order k through n
// nodes x(0) < ... < x(n-1) < x(0) + P of a period P, whose value and derivatives up to order
// k - 2 are continuous everywhere, the seam included.
//
// - Knots: as the not-a-knot rule puts them inside an axis, continued round the circle: at the
//   nodes for an even order, at the midpoints of neighbouring nodes for an odd one (the last
//   midpoint between x(n-1) and x(0) + P), every knot repeated one period on.
// - Representation: an ordinary B-spline on those knots extended by whole periods, with the
//   coefficients of the last pieces copies of the first ones. Its range [t(k), t(nc+1)] holds
//   one whole period [x(0), x(0) + P] (for an odd order it reaches half a step beyond it on
//   each side), so evaluation is the ordinary one once a coordinate is brought into that turn.
// - Coefficients: periodic_coefficients(n, k) of them, nc = n + k - 1 for an even order and
//   n + k for an odd one; the one at array index c is the n periodic unknowns' (c - h) mod n,
//   h = (k - 1) / 2, unknown p being that of the B-spline centred on node p.
// - Solve: the cyclic collocation system is its band part (the B-splines that do not wrap)
//   plus a corner of rank at most k - 1; the band goes through the band factorization, solve
//   and refinement of every other build, and the corner through the Woodbury identity with a
//   small dense factorization, exactly and without iteration.
#pragma once

#include <span>
#include <vector>

namespace gridspline::spline {

// The coefficients along a periodic axis of n nodes and order k.
int periodic_coefficients(int n, int k);

// The knots, nc + k of them. Throws std::invalid_argument unless 2 <= k <= 10, n >= k, the
// nodes are finite and strictly increasing, the period is positive and finite and the last
// node lies below x(0) + period, with every knot strictly increasing.
std::vector<double> periodic_knots(std::span<const double> x, int k, double period);

// The index of the periodic unknown held at coefficient index c (0-based), and the node whose
// B-spline it is.
inline int periodic_unknown(int c, int n, int k) {
  const int p = (c - (k - 1) / 2) % n;
  return p < 0 ? p + n : p;
}

}  // namespace gridspline::spline
