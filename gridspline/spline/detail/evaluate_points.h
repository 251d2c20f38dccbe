// The vector widths of values_at() (spline/tensor_spline.h), for tests that run each in turn.
#pragma once

#include <cstddef>

namespace gridspline::spline::detail {

// The widths this processor can run, widest first (8 with AVX-512, 4 with AVX2, 2 always).
int batch_widths(int* widths);  // fills up to 3 entries, returns how many

// values_at() with `width` points per vector (one of batch_widths()).
void values_at_width(int width, std::size_t n, const double* x, const double* y, const int* lx,
                     const int* ly, int kx, int ky, const double* xknot, const double* yknot,
                     int nx, const double* coef, double* out);

}  // namespace gridspline::spline::detail
