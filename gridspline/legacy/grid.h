// The grid model's upper-case interface: node values and coordinates (DATA_2D), the spline
// through them (VALOR_2D), the loader of QUARVEL.dat (INICIO) and the interpolant construction
// (INTERPOL_2D). They adapt the value-type core (grid/geometry.h, grid/model.h,
// spline/tensor_spline.h) to the blocks and the console: kernel messages are printed on unit 6
// and a fatal or terminal condition ends the run (rec::RunAbort(rec::kKernelErrorStatus, "")).
//
// Both blocks are static, zero-filled at start and live for the whole run. Arrays count from 1
// in the model's terms (index 0 here is element 1) and store the first index fastest.
#pragma once

#include <cstddef>

#include <gridspline/spline/tensor_spline.h>

namespace gridspline::legacy {

inline constexpr int MAX_NODES = 560;  // nodes per axis DATA_2D can hold
inline constexpr int MAX_KNOTS = 571;  // entries of each knot sequence

struct Data2D {
  double FDATA[MAX_NODES * MAX_NODES];  // FDATA(i, j) at [(i-1) + (j-1) * MAX_NODES]
  double XDATA[MAX_NODES];              // longitude of node column i
  double YDATA[MAX_NODES];              // latitude of node row j
};

struct Valor2D {
  double XKNOT[MAX_KNOTS];
  double YKNOT[MAX_KNOTS];
  double BSCOEF[MAX_NODES * MAX_NODES];  // packed NX by NY: (i, j) at [(i-1) + (j-1) * NX]
};

extern Data2D DATA_2D;
extern Valor2D VALOR_2D;

// Loads NX x NY node values from QUARVEL.dat in the current directory (one free-form read of one
// double per value, rows south to north, each row west to east), then computes the node
// coordinates XDATA(i) = LON0 + (i-1) * STEP and YDATA(j) = LAT0 + (j-1) * STEP.
// The latitude origin comes before the longitude origin. Failures are the record layer's stops.
void INICIO(const int& NX, const int& NY, const double& LAT0, const double& LON0,
            const double& STEP);

// Builds the not-a-knot tensor-product spline of orders KX, KY through DATA_2D into VALOR_2D.
// Refused (RunAbort(rec::kCapacityStatus), nothing built) when the blocks cannot hold it.
void INTERPOL_2D(const int& NX, const int& NY, const int& KX, const int& KY);

// INTERPOL_2D's refusal on its own: throws what INTERPOL_2D throws for these arguments when the
// blocks cannot hold the spline, else returns.
void check_interpol_capacity(int nx, int ny, int kx, int ky);

// INTERPOL_2D's build without its capacity check and its console: the kernel's knots and
// interpolation over DATA_2D into VALOR_2D, messages to `sink`. The caller keeps the arguments
// within the blocks (check_interpol_capacity). On build_status::error VALOR_2D may hold the
// knots of a direction that was built.
spline::build_status interpolate_blocks(int nx, int ny, int kx, int ky,
                                        const spline::message_sink& sink);

// The upper-case routines' sink: each record of the message on unit 6 of the default table, in
// order (grid::write_message).
void print_on_console(const spline::message& m);

}  // namespace gridspline::legacy
