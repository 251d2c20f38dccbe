// Undefined nodes ("holes"): a land mask in an ocean model, a gap in a survey. A spline through
// every node cannot be built while some nodes have no value, so a grid with holes is either
// refused (the default) or masked:
// - fill_holes gives every hole a value for the solve: the harmonic fill, in which each hole is
//   the mean of its neighbours along the axes (2 per axis, fewer at an edge or a corner: four in
//   the interior of a 2-D grid, six in 3-D), found by Gauss-Seidel sweeps over the holes in
//   storage order from a first guess layered inwards from the defined nodes. It is
//   deterministic and local: a hole's value depends on the defined nodes around its own patch
//   of holes only, and a smooth field is continued smoothly;
// - a mask remembers where the holes were, and a point whose spline support touches one is
//   not answered: the value there would rest on invented node values.
//
// The support of a point is the block of nodes whose B-splines are non-zero there, k nodes
// along each axis of order k: for the point in the knot interval [t(l), t(l+1)) (the first and
// last interval extended to the end of the axis), the nodes l - k + 1 .. l. For order 3 these
// are the three nodes nearest the point, for order 4 the two on either side. Beyond that block
// a hole still changes the value a little, as every node does an interpolating spline's,
// through the filled value: the change decays geometrically with the distance in nodes (by a
// factor of about 0.17 per node for order 3, 0.27 for order 4).
//
// Grids of one to four dimensions are stored axis 0 fastest: node (i0, i1, ..) at
// i0 + n0 * (i1 + n1 * (..)), as spline::nd_spline has them. The 2-D face (hole_mask and the
// nx, ny overloads, row j and column i at j * nx + i) is that layout with the column as axis 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gridspline::grid {

// What a build does with undefined nodes.
enum class hole_policy { refuse, mask };

// Parses "refuse" or "mask"; false for anything else.
bool parse_hole_policy(std::string_view text, hole_policy& out);

// The most axes a mask has.
inline constexpr int kMaxHoleDims = 4;

// Where the holes of a grid of one to four dimensions are. A value; no hidden state.
class nd_hole_mask {
 public:
  nd_hole_mask() = default;  // no holes, no axes

  // The holes of `values` (layout above): its NaN entries. Throws std::invalid_argument for no
  // count or more than kMaxHoleDims of them, a count below 1, or values.size() not their
  // product.
  static nd_hole_mask of(std::span<const int> counts, std::span<const double> values);
  // From per-node flags (non-zero: a hole), in the same layout; throws as `of` does.
  static nd_hole_mask from_flags(std::span<const int> counts,
                                 std::span<const std::uint8_t> flags);

  std::size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  int dims() const { return dims_; }
  int size(int axis) const { return n_[static_cast<std::size_t>(axis)]; }
  // Whether the node of index[a] along each axis a is a hole (an index outside: false).
  bool hole(std::span<const int> index) const { return any_in(index, index); }
  // Per-node flags, 1 for a hole (one per node; none for a mask without holes).
  std::vector<std::uint8_t> flags() const;
  // The index per axis of the first hole in storage order; empty without holes.
  std::vector<int> first_hole() const;

  // Whether a hole lies in the box lo[a] .. hi[a] (inclusive, clipped to the grid) along every
  // axis a. Throws std::invalid_argument unless lo and hi give one bound per axis.
  bool any_in(std::span<const int> lo, std::span<const int> hi) const;

  // Whether the spline support of `point` touches a hole, for the knots of a spline of
  // orders[a] through this mask's nodes (knots[a]: size(a) + orders[a] entries). A NaN
  // coordinate touches nothing (the range already refuses it). Throws std::invalid_argument
  // unless the three give one entry per axis and the knots fit the counts.
  bool support_touches(std::span<const std::span<const double>> knots,
                       std::span<const int> orders, std::span<const double> point) const;

 private:
  int dims_ = 0;
  std::array<int, kMaxHoleDims> n_{};
  std::size_t count_ = 0;
  // Per line along axis 0, the holes before each node: line_count_[line * (n0 + 1) + i]
  // holes at i0 < i, lines numbered as the nodes (i1 + n1 * (i2 + ..)).
  std::vector<std::uint32_t> line_count_;
};

// The 2-D face: columns along axis 0, rows along axis 1.
class hole_mask {
 public:
  hole_mask() = default;  // no holes

  // The holes of values[j * nx + i] (row j, column i): its NaN entries. Throws
  // std::invalid_argument when values does not hold nx * ny entries or a count is below 1.
  static hole_mask of(int nx, int ny, std::span<const double> values);
  // From per-node flags (non-zero: a hole), in the same layout.
  static hole_mask from_flags(int nx, int ny, std::span<const std::uint8_t> flags);

  std::size_t count() const { return nodes_.count(); }
  bool empty() const { return nodes_.empty(); }
  int nx() const { return nx_; }
  int ny() const { return ny_; }
  bool hole(int i, int j) const { return any_in(i, i, j, j); }
  // Per-node flags, 1 for a hole (nx * ny entries; none for a mask without holes).
  std::vector<std::uint8_t> flags() const { return nodes_.flags(); }
  // The same holes as a mask of two axes.
  const nd_hole_mask& nodes() const { return nodes_; }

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
  nd_hole_mask nodes_;
};

// The first node of support along one axis (the support is first .. first + k - 1) of a point
// at `t` for a spline of order k with `knots` (n + k entries): the interval's index minus k - 1.
int support_start(std::span<const double> knots, int k, double t);

// Gives every NaN entry of `values` (layout above) its harmonic fill and returns how many there
// were. Throws std::invalid_argument when every node is a hole (nothing to fill from), or for
// counts or a size that nd_hole_mask::of refuses.
std::size_t fill_holes(std::span<const int> counts, std::span<double> values);
// The same on values[j * nx + i]: the size must be nx * ny.
std::size_t fill_holes(int nx, int ny, std::span<double> values);

// "node (row J, column I)" of the first hole, for messages; "" without holes.
std::string first_hole_text(const hole_mask& m);

}  // namespace gridspline::grid
