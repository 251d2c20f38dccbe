// The storage the node values are loaded into: spline::block, which a build can then take over
// as the spline's coefficients (see grid::model::build).
#pragma once

#include "spline/block.h"

namespace grid {

using value_block = spline::block;

}  // namespace grid
