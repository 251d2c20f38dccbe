// The two building blocks shared by interpolation and evaluation: the interval search on a knot
// sequence and the values of the B-splines that are nonzero at a point.
//
// Knot arrays are addressed from element 1: t[0] is t(1). Indices returned are 1-based.
#pragma once

namespace spline::detail {

// The interval of x in t(1..L), L >= 2: the largest l with t(l) <= x < t(l+1). When x equals
// the last knot t(L), the largest l with t(l) < t(L): the right end of the range belongs to the
// last interval of nonzero length. Below t(1) the result is 1, above t(L) it is L, and a NaN
// gives 1. `hint` is the result of an earlier search (any value is accepted) and is updated; a
// point near the last one is found in a few comparisons, any other by bisection.
//
// The search never reads outside t(1..L), whatever the knots hold.
inline int find_interval(const double* t, int L, double x, int& hint) {
  int h = hint;
  if (h < 1 || h >= L) h = 1;
  // Fast path: the hinted interval or one of its neighbours.
  if (t[h - 1] <= x) {
    if (x < t[h]) return h;
    if (h + 1 < L && x < t[h + 1]) {
      hint = h + 1;
      return h + 1;
    }
  } else if (h > 1 && t[h - 2] <= x) {
    hint = h - 1;
    return h - 1;
  }
  // The number m of knots t(1..L) <= x, by a bisection whose steps depend on L only (no
  // unpredictable branches): for nondecreasing knots, the largest m with t(m) <= x, or 0.
  int base = 0;
  int len = L;
  while (len > 1) {
    const int half = len / 2;
    base = (t[base + half] <= x) ? base + half : base;
    len -= half;
  }
  int m = base + (t[base] <= x ? 1 : 0);
  if (m == 0) {
    m = 1;  // below the range, or NaN
  } else if (m == L) {
    if (x == t[L - 1]) {
      // The last knot: step back over the knots equal to it.
      m = L - 1;
      while (m > 1 && !(t[m - 1] < t[L - 1])) --m;
    }
  }
  hint = m;
  return m;
}

// Guards an interval against the edges of a spline of order k with n coefficients: the result
// lies in k..n, and when the search gave an index beyond n (x at t(n+1) with knots above it not
// all equal to it) it is the last interval of nonzero length up to t(n+1), whose polynomial
// piece takes the value at the end of the range. For the knots the kernel builds, and for any
// point that passed the range check, the search already gives k <= l <= n.
inline int clamp_interval(const double* t, int k, int n, int l) {
  if (l > n) {
    l = n;
    while (l > k && !(t[l - 1] < t[l])) --l;
  }
  if (l < k) l = k;
  return l;
}

}  // namespace spline::detail
