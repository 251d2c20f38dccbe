// The steps of one direction of the tensor-product interpolation that every build shares: the
// knot checks, the collocation band and its factorization. interpolate() runs them for x and y;
// the N-dimensional build runs them for each of its axes, so that a direction's band, factors
// and messages are the same bits whichever build asks for them.
#pragma once

#include <gridspline/spline/detail/messages.h>

namespace gridspline::spline::detail {

// One direction of the tensor product.
struct Direction {
  const char* axis;        // "X" or "Y" (the name its messages give it)
  const char* order_name;  // "KXORD" or "KYORD"
  int n;                   // nodes
  const double* x;         // abscissae x(1..n)
  const double* t;         // knots t(1..n+k)
  int k;                   // order
};

// Work arrays of one direction, carved out of the caller's workspace.
struct Band {
  int n = 0;
  int k = 0;
  int ldab = 0;        // rows of the factored band: 3k - 2
  double* ab = nullptr;    // LAPACK band storage for the factorization, (3k-2) x n
  double* rows = nullptr;  // unfactored rows: row i holds A(i, i-k+1 .. i+k-1), (2k-1) x n
  double* scratch = nullptr;  // 3 n doubles
  int* ipiv = nullptr;        // n pivots (LAPACK's lapack_int, which is int here)
  int* iwork = nullptr;       // n
  double* solve_work = nullptr;  // band::work_size(n) doubles
  int* flagged = nullptr;        // n ints: the columns to refine
};

// The knot checks of one direction (fatal 13 to 17, posted to `report`): false on the first
// failure.
bool check_knots(const Direction& d, Report& report);

// Fills the unfactored rows and the LAPACK band of the collocation matrix
// A(i, c) = B(c, k, t)(x(i)); returns its 1-norm.
double collocation(const Direction& d, Band& b);

// Factors the band in place (LAPACK dgbtrf) and tells whether it is well conditioned: the
// reciprocal of its 1-norm condition as dgbcon estimates it from `anorm` is above 2^-52 (false
// for a zero pivot). `scratch` and `iwork` are overwritten.
//
// dgbcon costs far more than the factorization on a long axis (its careful triangular solves
// search the whole vector at every step: n^2 / 2 operations, a third of a second at 10,800
// nodes), so it runs only when a cheap bound cannot settle the question: |A^-1| is at most
// what A^-T's elementary steps give on a vector of ones in absolute values (exact for a
// totally positive band factored without row swaps, as a collocation matrix usually is), and
// dgbcon's estimate of ||A^-1|| never exceeds ||A^-1|| beyond rounding. A bound of
// ||A^-1|| ||A|| below 2^32 therefore means dgbcon's answer would have been above 2^-52, with
// a margin far wider than any rounding of either.
bool factor(Band& b, double anorm);
// The same decision by dgbcon alone, for the tests that the bound never disagrees with it.
bool factor_by_estimate(Band& b, double anorm);

}  // namespace gridspline::spline::detail
