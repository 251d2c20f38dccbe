// The two building blocks shared by interpolation and evaluation: the interval search on a knot
// sequence and the values of the B-splines that are nonzero at a point.
//
// Knot arrays are addressed from element 1: t[0] is t(1). Indices returned are 1-based.
#pragma once

namespace gridspline::spline::detail {

// The interval of x in t(1..L), L >= 2: the largest l with t(l) <= x < t(l+1). When x equals
// the last knot t(L), the largest l with t(l) < t(L): the right end of the range belongs to the
// last interval of nonzero length. Below t(1) the result is 1, above t(L) it is L, and a NaN
// gives 1.
//
// The search starts from `hint`, the result of an earlier search (any value is accepted; 0 or
// below for none; it is updated), so a point near the last one is found in a few comparisons. Failing
// that it asks `guess()` for an estimate (such as the position of x on a nearly uniform knot
// range) and tries it and its neighbours, and only then bisects. Neither changes the result,
// only how fast it is found. The search never reads outside t(1..L), whatever the knots hold.
template <class Guess>
inline int find_interval(const double* t, int L, double x, int& hint, Guess&& guess) {
  // t(l) <= x < t(l+1) for 1 <= l < L.
  auto inside = [&](int l) { return l >= 1 && l < L && t[l - 1] <= x && x < t[l]; };
  const int h = hint;
  // Without a hint the estimate comes first: the caller that has none loses nothing to it.
  if (h > 0) {
    if (inside(h)) return h;
    if (inside(h + 1)) return hint = h + 1;
    if (inside(h - 1)) return hint = h - 1;
  }
  const int g = guess();
  if (inside(g)) return hint = g;
  if (inside(g + 1)) return hint = g + 1;
  if (inside(g - 1)) return hint = g - 1;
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

// An estimate of the interval of x in [t(k), t(n+1)], exact when the knots between are evenly
// spaced and off by about one for the not-a-knot sequence of evenly spaced abscissae:
// k + (x - t(k)) * scale with scale = (n + 1 - k) / (t(n+1) - t(k)). Any value is safe:
// find_interval checks the estimate before it uses it.
inline double guess_scale(const double* t, int k, int n) {
  return static_cast<double>(n + 1 - k) / (t[n] - t[k - 1]);
}
inline int guess_interval(const double* t, int k, int n, double scale, double x) {
  const double g = (x - t[k - 1]) * scale;
  // Written so that a NaN or an infinity lands on k.
  return (g >= 0.0 && g < static_cast<double>(n + 1 - k)) ? k + static_cast<int>(g) : k;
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

}  // namespace gridspline::spline::detail
