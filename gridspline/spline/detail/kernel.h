// The raw-array kernel beneath tensor_spline: the knots, the interpolation and the evaluation in
// the terms of the upper-case routines, for their adapters and for callers inside the library
// that evaluate many splines sharing knots (the order search).
#pragma once

#include <cstddef>

#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

class thread_pool;

// Raw-array core, what the upper-case adapters call (1-based semantics as DBSNAK/DBS2IN/DBS2VL:
// a pointer addresses element 1, two-dimensional arrays store the first index fastest). The
// conditions, their order and their messages are those of the upper-case routines; on
// build_status::error the output array is left unchanged.

// The n + k not-a-knot knots of order k (>= 2) for n abscissae given in any order.
build_status not_a_knot(int n, const double* x, int k, double* knots, const message_sink& sink);

// The nx by ny coefficients (packed, x fastest) of the spline of orders kx, ky on the knots that
// takes f(i, j) = f[(i - 1) + (j - 1) * ldf] at (x(i), y(j)). coef must not overlap the inputs,
// with one exception: coef may be f itself when ldf == nx, the coefficients then replacing the
// values (only the pass along x reads f, and it has read all of it before the pass along y
// writes coef; on build_status::error f is left as it was).
build_status interpolate(int nx, const double* x, int ny, const double* y, const double* f,
                         int ldf, int kx, int ky, const double* xknot, const double* yknot,
                         double* coef, const message_sink& sink);
// The same with the lines of each direction solved on the threads of `pool` (nullptr: the call
// above): the same coefficients and messages on any number of threads, and no work storage of
// the grid's size (a few lines' worth per thread).
build_status interpolate(int nx, const double* x, int ny, const double* y, const double* f,
                         int ldf, int kx, int ky, const double* xknot, const double* yknot,
                         double* coef, const message_sink& sink, thread_pool* pool);

// Where (x, y) lies against [xknot(kx), xknot(nx+1)] x [yknot(ky), yknot(ny+1)]: the bounds
// belong to the range, x is judged first, and a NaN passes. Requires kx, ky >= 1.
range check_range(double x, double y, int kx, int ky, const double* xknot, const double* yknot,
                  int nx, int ny);

// The warning DBS2VL gives for a point outside the range, as it prints it: kind 3, code 1 for
// x (naming x), 2 for y (naming y). For range::inside a message of kind 0 and no records.
message range_message(range r, double x, double y);

// Precondition: check_range(...) == range::inside, 1 <= kx <= nx, 1 <= ky <= ny. Same bits as
// DBS2VL. Reads only the kx by ky coefficients that are nonzero at the point.
double value(double x, double y, int kx, int ky, const double* xknot, const double* yknot,
             int nx, int ny, const double* coef, interval_hint& hint);

// The evaluation in two steps, for callers that evaluate the same points on many splines that
// share the knots of one direction: the interval of a point along one direction (knots t(1..n+k)
// of order k, n coefficients), found once per knot sequence, then the value with both intervals
// given. For a point that check_range() puts inside, value_at(x, y, knot_interval(xknot, kx, nx,
// x, h.x), knot_interval(yknot, ky, ny, y, h.y), ...) has the bits of value(x, y, ...). `hint` is
// the caller's, as a member of interval_hint. Requires 1 <= k <= n.
int knot_interval(const double* t, int k, int n, double x, int& hint);
double value_at(double x, double y, int lx, int ly, int kx, int ky, const double* xknot,
                const double* yknot, int nx, const double* coef);
// value_at() at n points: out[i] = value_at(x[i], y[i], lx[i], ly[i], ...), the same bits, for
// every i with lx[i] != 0 and ly[i] != 0; out[i] is left as it is for the others. Runs the
// batch kernel of values() with the intervals given (orders up to 10 vectorised across
// points, with default_isa()'s vectors). Each nonzero lx[i] must lie in kx..nx, ly[i] in ky..ny.
void values_at(std::size_t n, const double* x, const double* y, const int* lx, const int* ly,
               int kx, int ky, const double* xknot, const double* yknot, int nx,
               const double* coef, double* out);
// The same with the kernel of `i` (an unsupported one falls back to sse2).
void values_at(std::size_t n, const double* x, const double* y, const int* lx, const int* ly,
               int kx, int ky, const double* xknot, const double* yknot, int nx,
               const double* coef, double* out, isa i);

}  // namespace gridspline::spline
