// The spline orders the programs and the Python package offer along each direction: from 2
// (piecewise linear) up to 10. The kernel itself builds any order from 1 up; the limit is what
// the tools promise, what the screening's residual tables hold and what the multi-point
// evaluation is tuned for.
#pragma once

namespace gridspline::spline {

inline constexpr int kMinOrder = 2;
inline constexpr int kMaxOrder = 10;

}  // namespace gridspline::spline
