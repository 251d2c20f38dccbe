// Tensor-product B-spline kernel: not-a-knot knots, interpolation over a grid of nodes, and
// evaluation at a point (de Boor's algorithms).
//
// Arrays count from 1 in the routines' own terms; here a pointer addresses element 1. Two-
// dimensional arrays store the first index fastest. Inputs are never changed.
//
// Messages go to standard output (unit 6). Warnings let the operation return its result (0 for
// the range warnings of DBS2VL). After a fatal or terminal condition the message is printed and
// the operation throws rec::RunAbort(rec::kKernelErrorStatus, ""): the run ends with every unit
// closed.
#pragma once

namespace spline {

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

}  // namespace spline
