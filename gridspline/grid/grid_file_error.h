// The refusal of a grid file, whatever its kind.
#pragma once

#include <stdexcept>

namespace gridspline::grid {

// A grid file that cannot serve as the model: its message (one line) is for the user.
class grid_file_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace gridspline::grid
