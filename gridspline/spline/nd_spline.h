// The tensor-product not-a-knot spline in one to four dimensions, as a value.
//
// - Axes: each a strictly increasing sequence of finite coordinates, any spacing, with an order
//   of its own (2..10) and at least that many nodes. Its knots are not_a_knot()'s.
// - Values: one per node, axis 0 fastest: node (i0, i1, ...) at i0 + n0 * (i1 + n1 * (...)).
//   The coefficients have the same layout and are written over the values (the build consumes
//   them), so a build holds little more than the values themselves.
// - Build: one axis after another, axis 0 first, each by the band factorization, solve and
//   refinement of interpolate() (spline/detail/collocation.h, band_solve.h). Conditions of the
//   data (a nearly singular band, a refinement that fails, a knot check) go to the caller's sink
//   as records and set the status, as tensor_spline::build does (the axes named X, Y, Z, T and
//   their orders KXORD .. KTORD; the operation DBS2IN in two dimensions, NDSPLINE otherwise);
//   bad arguments throw std::invalid_argument before anything is consumed. Peak memory is the
//   values plus a few lines' worth of work storage per axis.
// - Evaluation: const, no hidden state; the interval hints are the caller's. The value or any
//   partial derivative (an order per axis; an order at or above that axis's spline order gives
//   0) is de Boor's recurrence applied along axis 0 for every line of coefficients the point
//   touches, then along axis 1 over those results, and so on. Outside the range of any axis,
//   [t(k), t(n+1)], the result is 0; a NaN coordinate passes the range and gives NaN.
// - In two dimensions, with no derivative, the coefficients and the values are those of
//   tensor_spline (axis 0 as x) to the bit, and so are the messages of the build.
// - The batch calls give each point the bits of the single-point call whatever the batch, its
//   length or the instruction set.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include <gridspline/spline/block.h>
#include <gridspline/spline/isa.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

class thread_pool;

inline constexpr int kNdMaxDims = 4;
inline constexpr int kNdMinOrder = 2;
inline constexpr int kNdMaxOrder = 10;

// Caller-owned interval hints, one per axis; 0 = no hint. Any value is safe.
struct nd_hint {
  std::array<int, kNdMaxDims> l{};
};

class nd_spline {  // a value: copyable, movable
 public:
  nd_spline() = default;
  nd_spline(const nd_spline&) = default;
  nd_spline& operator=(const nd_spline&) = default;
  // A moved-from spline is empty.
  nd_spline(nd_spline&& other) noexcept;
  nd_spline& operator=(nd_spline&& other) noexcept;

  // Builds from the axes (1 to 4 of them), the node values (layout above) and one order per
  // axis. `values` becomes the coefficients: it is consumed (left empty) once the arguments
  // pass their checks, whatever the status. On build_status::error `out` is left unchanged.
  // Throws std::invalid_argument, consuming nothing, for: no axis or more than four, orders not
  // one per axis or outside 2..10, an axis with fewer nodes than its order or beyond the int
  // range, an axis coordinate that is not finite or not above the one before, values.size() not
  // the product of the node counts. Throws std::bad_alloc when storage cannot be had.
  // With a pool the lines of each axis are solved on its threads: the same coefficients and
  // messages on any number of threads, or with none.
  //
  // `periods`, when not empty, gives one period per axis: an axis with a period above 0 is
  // periodic (spline/periodic.h), its nodes within one period (the last below the first plus
  // the period), its coefficient count periodic_coefficients(n, k) and its knots
  // periodic_knots(); evaluate it at coordinates brought into [first node, first node +
  // period]. Throws std::invalid_argument as periodic_knots() does for such an axis.
  static build_status build(std::span<const std::span<const double>> axes, block&& values,
                            std::span<const int> orders, const message_sink& sink,
                            nd_spline& out, thread_pool* pool = nullptr,
                            std::span<const double> periods = {});
  // The same from a copy of `values`.
  static build_status build(std::span<const std::span<const double>> axes,
                            std::span<const double> values, std::span<const int> orders,
                            const message_sink& sink, nd_spline& out,
                            thread_pool* pool = nullptr, std::span<const double> periods = {});

  // From stored parts (pickling): one order and one knot sequence per axis and the
  // coefficients. Throws std::invalid_argument unless the parts are those of a spline a build
  // could make: 1 to 4 axes, orders 2..10, per axis n + k finite nondecreasing knots with n >= k,
  // the first k equal, the last k equal and above t(n), and as many coefficients as the
  // product of the n.
  // With `periods` (one per axis, 0 for an ordinary one), an axis with a period takes strictly
  // increasing knots whose range [t(k), t(n+1)] spans at least one period, as periodic_knots()
  // gives.
  static nd_spline from_parts(std::span<const int> orders, std::vector<std::vector<double>> knots,
                              std::span<const double> coef, std::span<const double> periods = {});

  int dims() const { return dims_; }  // 0 when empty
  int order(int axis) const { return k_[static_cast<std::size_t>(axis)]; }
  int count(int axis) const { return n_[static_cast<std::size_t>(axis)]; }  // nodes/coefficients
  std::span<const double> knots(int axis) const { return knots_[static_cast<std::size_t>(axis)]; }
  // The interval estimate's scale of an axis (guess_scale of its knots).
  double scale(int axis) const { return scale_[static_cast<std::size_t>(axis)]; }
  std::span<const double> coefficients() const { return coef_.values(); }
  bool empty() const { return dims_ == 0; }
  // The period of an axis, 0 for one that is not periodic.
  double period(int axis) const { return period_[static_cast<std::size_t>(axis)]; }

  // Whether the point (dims() coordinates) lies in the range of every axis (a NaN passes).
  // Throws std::invalid_argument when point.size() != dims().
  bool contains(std::span<const double> point) const;

  // The value at `point`; 0 outside the range and for an empty spline. Throws
  // std::invalid_argument when point.size() != dims() (an empty spline takes any point).
  double operator()(std::span<const double> point, nd_hint& hint) const;
  double operator()(std::span<const double> point) const;
  // The partial derivative of orders nu (one per axis, each >= 0) at `point`. Throws as the
  // value does, and when nu.size() != dims() or an order is negative.
  double operator()(std::span<const double> point, std::span<const int> nu,
                    nd_hint& hint) const;

 private:
  int dims_ = 0;
  std::array<int, kNdMaxDims> k_{};
  std::array<int, kNdMaxDims> n_{};
  std::array<std::vector<double>, kNdMaxDims> knots_;
  std::array<double, kNdMaxDims> scale_{};
  std::array<double, kNdMaxDims> period_{};
  block coef_;  // written in full by every build: never zero-filled
};

// Batch evaluation at points given by coordinate arrays, coords[a][i] the coordinate along
// axis a of point i (coords.size() == s.dims(), one length). Vectorised across points.
// Throws std::invalid_argument when the arrays or out differ in length or in number, or nu is
// not one order >= 0 per axis; out must not overlap the coordinates.

// out[i] = s(point i).
void values(const nd_spline& s, std::span<const std::span<const double>> coords,
            std::span<double> out, isa i = default_isa());
// out[i] = s(point i, nu).
void derivatives(const nd_spline& s, std::span<const std::span<const double>> coords,
                 std::span<const int> nu, std::span<double> out, isa i = default_isa());
// The first partial derivatives, grad[i * dims + a] = d s / d x_a at point i, and the values in
// `value` unless it is empty (then they are not formed); each the single-point call's bits.
void gradients(const nd_spline& s, std::span<const std::span<const double>> coords,
               std::span<double> value, std::span<double> grad, isa i = default_isa());

}  // namespace gridspline::spline
