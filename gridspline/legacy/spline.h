// Tensor-product B-spline kernel: not-a-knot knots, interpolation over a grid of nodes, and
// evaluation at a point (de Boor's algorithms).
//
// Arrays count from 1 in the routines' own terms; here a pointer addresses element 1. Two-
// dimensional arrays store the first index fastest. Inputs are never changed.
//
// These are the console's adapters over the value-type core of spline/tensor_spline.h, which
// computes the same bits. Messages go to standard output (unit 6) as records. Warnings let the
// operation return its result (0 for the range warnings of DBS2VL). After a fatal or terminal
// condition the message is printed and the operation throws
// rec::RunAbort(rec::kKernelErrorStatus, ""): the run ends with every unit closed. Nothing is
// kept between calls, so the routines may run in several threads at once (as long as no message
// is printed: unit 6 is the run's).
//
// Settled choices:
// - Interpolation factors each direction's collocation band once (LAPACK dgbtrf), estimates its
//   1-norm reciprocal condition (dgbcon; warning 1 when it is at most 2^-52 or a pivot is zero),
//   solves all right-hand sides at once (dgbtrs's operations per right-hand side, vectorised
//   across them, same bits; spline/band_solve.h) and refines each solution: residual in double
//   from the unfactored band, correction through the factors, at most five corrections, stopping
//   when the componentwise backward error max |r(i)| / (|A||x| + |b|)(i) is at most 2^-52 or a
//   step fails to halve it. Refinement has failed (warning 2) when that error is then above
//   2^-30 or not a number; rows whose right-hand side is not finite are not judged.
// - Work storage belongs to each call (DBS2IN's to the build); BSCOEF must not overlap the
//   inputs, except that it may be FDATA itself when LDF == NXDATA: the coefficients then
//   replace the values, which only the pass along x reads.
// - Evaluation: the interval search starts from an estimate from the position of the point in
//   the knot range, then bisects (the core's callers may also pass the interval found last);
//   none of this changes a result. An interval beyond NXCOEF (a point at XKNOT(NXCOEF+1) with
//   caller's knots above it that are not all equal to it) is taken back to the last interval
//   of nonzero length within the range, so no coefficient beyond the spline is read. Orders
//   above 128 take their work storage for the call; its failure is terminal error 15.
// - Message fields are formed without the host's locale. A double exponent beyond two digits
//   drops the letter and takes three ("1.000000000000000+100"); infinities and NaN print as
//   "Infinity", "-Infinity", "NaN". A word longer than a line's room is cut at the limit.
//   Traceback lines: ten blanks, the routine name left-justified in 16, the kind
//   right-justified in 10 and the code in 12 (under the titles); every routine on the chain and
//   USER show the kind and code of the condition.
#pragma once

namespace gridspline::legacy {

// The not-a-knot knot sequence of order KORDER (>= 2) for NDATA abscissae given in any order.
// Writes NDATA + KORDER knots: KORDER copies of the smallest abscissa, the interior knots (the
// abscissae themselves for even orders, midpoints for odd orders) and KORDER copies of the
// largest abscissa pushed outward by the factor 1 +- 100 eps.
// Terminal errors 1, 2, 3; fatal error 4 (equal neighbours); terminal 5 of DB2NAK.
void DBSNAK(int NDATA, const double* XDATA, int KORDER, double* XKNOT);

// Coefficients of the tensor-product spline of orders KXORD, KYORD on XKNOT, YKNOT that takes
// FDATA(i, j) (leading dimension LDF) at (XDATA(i), YDATA(j)). BSCOEF is written packed
// NXDATA by NYDATA: entry (i, j) at position i + (j - 1) * NXDATA.
void DBS2IN(int NXDATA, const double* XDATA, int NYDATA, const double* YDATA, const double* FDATA,
            int LDF, int KXORD, int KYORD, const double* XKNOT, const double* YKNOT,
            double* BSCOEF);

// The value at (X, Y) of the tensor-product spline with the given orders, knots and packed
// coefficients. Outside [XKNOT(KXORD), XKNOT(NXCOEF+1)] warning 1 and 0; else outside the
// y range warning 2 and 0. Touches only KXORD x KYORD coefficients.
double DBS2VL(double X, double Y, int KXORD, int KYORD, const double* XKNOT, const double* YKNOT,
              int NXCOEF, int NYCOEF, const double* BSCOEF);

}  // namespace gridspline::legacy
