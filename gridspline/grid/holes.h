// Undefined nodes ("holes"): a land mask in an ocean model, a gap in a survey. A spline through
// every node cannot be built while some nodes have no value, so a grid with holes is either
// refused (the default) or masked:
// - fill_holes gives every hole a value for the solve: the harmonic fill, in which each hole is
//   the mean of its four neighbours (of the three or two an edge or corner node has), found by
//   Gauss-Seidel sweeps over the holes in row order from a first guess layered inwards from the
//   defined nodes. It is deterministic and local: a hole's value depends on the defined nodes
//   around its own patch of holes only, and a smooth field is continued smoothly;
// - hole_mask remembers where the holes were, and a point whose spline support touches one is
//   not answered: the value there would rest on invented node values.
//
// The support of a point is the kx x ky block of nodes whose B-splines are non-zero there: along
// each axis, for the point in the knot interval [t(l), t(l+1)) (the first and last interval
// extended to the end of the axis), the nodes l - k + 1 .. l. For order 3 these are the three
// nodes nearest the point, for order 4 the two on either side. Beyond that block a hole still
// changes the value a little, as every node does an interpolating spline's, through the
// filled value: the change decays geometrically with the distance in nodes (by a factor of
// about 0.17 per node for order 3, 0.27 for order 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gridspline::grid {

// What a build does with undefined nodes.
enum class hole_policy { refuse, mask };

// Parses "refuse" or "mask"; false for anything else.
bool parse_hole_policy(std::string_view text, hole_policy& out);

class hole_mask {
 public:
  hole_mask() = default;  // no holes

  // The holes of values[j * nx + i] (row j, column i): its NaN entries. Throws
  // std::invalid_argument when values does not hold nx * ny entries or a count is below 1.
  static hole_mask of(int nx, int ny, std::span<const double> values);
  // From per-node flags (non-zero: a hole), in the same layout.
  static hole_mask from_flags(int nx, int ny, std::span<const std::uint8_t> flags);

  std::size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  int nx() const { return nx_; }
  int ny() const { return ny_; }
  bool hole(int i, int j) const;
  // Per-node flags, 1 for a hole (nx * ny entries; none for a mask without holes).
  std::vector<std::uint8_t> flags() const;

  // Whether a hole lies in columns i0..i1 and rows j0..j1 (inclusive, clipped to the grid).
  bool any_in(int i0, int i1, int j0, int j1) const;

  // Whether the spline support of the point (x, y) touches a hole, for the knots of a spline
  // of orders kx, ky through this mask's nodes (x_knots: nx + kx entries, y_knots: ny + ky).
  // A NaN coordinate touches nothing (the window already refuses it).
  bool support_touches(std::span<const double> x_knots, int kx, std::span<const double> y_knots,
                       int ky, double x, double y) const;

 private:
  int nx_ = 0;
  int ny_ = 0;
  std::size_t count_ = 0;
  // Per row, the holes before each column: row_count_[j * (nx + 1) + i] holes in columns < i.
  std::vector<std::uint32_t> row_count_;
};

// The first node of support along one axis (the support is first .. first + k - 1) of a point
// at `t` for a spline of order k with `knots` (n + k entries): the interval's index minus k - 1.
int support_start(std::span<const double> knots, int k, double t);

// Gives every NaN entry of values[j * nx + i] its harmonic fill (above) and returns how many
// there were. Throws std::invalid_argument when every node is a hole (nothing to fill from) or
// the size is not nx * ny.
std::size_t fill_holes(int nx, int ny, std::span<double> values);

// "node (row J, column I)" of the first hole, for messages; "" without holes.
std::string first_hole_text(const hole_mask& m);

}  // namespace gridspline::grid
