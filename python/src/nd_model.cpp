// The model on one to four coordinate axes: build from node values, rebuild from stored parts,
// evaluate values, partial derivatives and gradients at points; with holes="mask", a grid
// whose NaN nodes are filled for the build and whose points touching them answer NaN.
//
// Python speaks of the axes in the order of the values' dimensions (C order, the last one
// varying fastest); the spline stores its first axis fastest. So Python's axis p is the
// spline's axis dims - 1 - p, and this file is the one place that turns the order around.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/grid/holes.h>
#include <gridspline/grid/geometry.h>
#include <gridspline/grid/global.h>
#include <gridspline/spline/block.h>
#include <gridspline/spline/nd_spline.h>
#include "python/src/binding.h"

namespace gridspline::python {

namespace {

// Points per thread below which another thread costs more than it saves. A point of a 3-D or
// 4-D model touches tens to hundreds of coefficients, so the slices are smaller than the 2-D
// model's.
constexpr std::size_t kGrain = 4096;

// Any float64 array, strides as they come (a reversed view included).
using strided = py::array_t<double, py::array::forcecast>;

// An immutable spline: any number of threads may evaluate it at once.
struct nd_handle {
  spline::nd_spline s;
  // The nodes that were holes, in the spline's axis order; null for a grid without any.
  std::shared_ptr<const grid::nd_hole_mask> holes;

  int dims() const { return s.dims(); }
  int axis(int p) const { return dims() - 1 - p; }  // the spline's axis of Python's axis p

  // Whether point i of the coordinates x (the spline's axis order) has a hole in its support.
  bool touches_hole(const std::array<const double*, spline::kNdMaxDims>& x,
                    std::size_t i) const {
    if (holes == nullptr) return false;
    const std::size_t d = static_cast<std::size_t>(dims());
    std::array<double, spline::kNdMaxDims> point{};
    std::array<std::span<const double>, spline::kNdMaxDims> t{};
    std::array<int, spline::kNdMaxDims> k{};
    for (std::size_t a = 0; a < d; ++a) {
      point[a] = x[a][i];
      t[a] = s.knots(static_cast<int>(a));
      k[a] = s.order(static_cast<int>(a));
    }
    return holes->support_touches(std::span<const std::span<const double>>(t.data(), d),
                                  std::span<const int>(k.data(), d),
                                  std::span<const double>(point.data(), d));
  }
};

// The node counts of a spline in its own axis order.
std::vector<int> spline_counts(const spline::nd_spline& s) {
  std::vector<int> n(static_cast<std::size_t>(s.dims()));
  for (int a = 0; a < s.dims(); ++a) n[static_cast<std::size_t>(a)] = s.count(a);
  return n;
}

int python_axis(const nd_handle& h, int p) {
  if (p < 0 || p >= h.dims()) throw std::out_of_range("axis out of range");
  return h.axis(p);
}

// The node values in the spline's layout, read through the array's strides (in bytes, any
// sign): element (i0, .., i_{d-1}) of the array goes to the spline's node (i_{d-1}, .., i0).
spline::block gather_values(const strided& values) {
  const std::size_t d = static_cast<std::size_t>(values.ndim());
  std::array<std::size_t, spline::kNdMaxDims> n{};
  std::array<py::ssize_t, spline::kNdMaxDims> step{};
  std::size_t total = 1;
  for (std::size_t p = 0; p < d; ++p) {
    n[p] = static_cast<std::size_t>(values.shape(static_cast<py::ssize_t>(p)));
    step[p] = values.strides(static_cast<py::ssize_t>(p));
    total *= n[p];
  }
  spline::block out(total);
  double* o = out.data();
  const char* base = reinterpret_cast<const char*>(values.data());
  // C order over the array is the spline's order (its first axis is the array's last).
  std::array<std::size_t, spline::kNdMaxDims> i{};
  for (std::size_t k = 0; k < total; ++k) {
    py::ssize_t offset = 0;
    for (std::size_t p = 0; p < d; ++p) offset += static_cast<py::ssize_t>(i[p]) * step[p];
    std::memcpy(o + k, base + offset, sizeof(double));
    for (std::size_t p = d; p-- > 0;) {
      if (++i[p] < n[p]) break;
      i[p] = 0;
    }
  }
  return out;
}

// axes: increasing coordinates, one array per dimension of values; orders likewise. The
// Python side has checked what it names for the caller (shapes, finiteness, orders, counts);
// the spline checks them again and throws std::invalid_argument (a ValueError) otherwise.
// holes: "refuse" (every node must be finite) or "mask" (a NaN node is a hole, filled for the
// build and remembered; an infinite one is still refused).
nd_handle build_nd(const std::vector<darray>& axes, const strided& values,
                   const std::vector<int>& orders, const std::string& holes,
                   const std::vector<double>& periods) {
  grid::hole_policy policy{};
  if (!grid::parse_hole_policy(holes, policy)) {
    throw std::invalid_argument("holes must be \"refuse\" or \"mask\", not \"" + holes + "\"");
  }
  const std::size_t d = axes.size();
  if (d < 1 || d > static_cast<std::size_t>(spline::kNdMaxDims)) {
    throw std::invalid_argument("1 to 4 axes are taken");
  }
  if (static_cast<std::size_t>(values.ndim()) != d || orders.size() != d) {
    throw std::invalid_argument("the values, axes and orders differ in dimensions");
  }
  std::array<std::span<const double>, spline::kNdMaxDims> a{};
  std::array<int, spline::kNdMaxDims> k{};
  std::array<double, spline::kNdMaxDims> period{};
  if (!periods.empty() && periods.size() != d) {
    throw std::invalid_argument("not one period per axis");
  }
  for (std::size_t p = 0; p < d; ++p) {
    if (!periods.empty()) period[d - 1 - p] = periods[p];
    const darray& x = axes[p];
    if (x.ndim() != 1 || x.shape(0) != values.shape(static_cast<py::ssize_t>(p))) {
      throw std::invalid_argument("an axis does not match its dimension of the values");
    }
    a[d - 1 - p] = std::span<const double>(x.data(), static_cast<std::size_t>(x.shape(0)));
    k[d - 1 - p] = orders[p];
  }
  nd_handle h;
  message_log log;
  spline::build_status status;
  {
    py::gil_scoped_release release;
    spline::block v = gather_values(values);
    const std::span<double> vs(v.data(), v.size());
    for (const double x : vs) {
      if (std::isinf(x) || (std::isnan(x) && policy == grid::hole_policy::refuse)) {
        throw std::invalid_argument("node values must be finite (or NaN for a hole under "
                                    "holes=\"mask\")");
      }
    }
    if (policy == grid::hole_policy::mask) {
      std::array<int, spline::kNdMaxDims> n{};
      for (std::size_t p = 0; p < d; ++p) n[d - 1 - p] = static_cast<int>(axes[p].shape(0));
      const std::span<const int> ns(n.data(), d);
      grid::nd_hole_mask mask = grid::nd_hole_mask::of(ns, vs);
      if (!mask.empty()) {
        // The mask's support test knows no seam: a periodic axis with holes is not built.
        for (std::size_t p = 0; p < d; ++p) {
          if (period[p] != 0.0) {
            throw std::invalid_argument("holes=\"mask\" does not go with a longitude axis that "
                                        "goes round the circle yet");
          }
        }
        grid::fill_holes(ns, vs);
        h.holes = std::make_shared<const grid::nd_hole_mask>(std::move(mask));
      }
    }
    status = spline::nd_spline::build(std::span<const std::span<const double>>(a.data(), d),
                                      std::move(v), std::span<const int>(k.data(), d),
                                      log.sink(), h.s, nullptr,
                                      std::span<const double>(period.data(), d));
  }
  log.report(status);
  return h;
}

// holes: None, or one flag per node in C order over Python's axes (the spline's layout), as
// the holes property gives them.
nd_handle nd_from_parts(const std::vector<int>& orders, const std::vector<darray>& knots,
                        const darray& coef, const py::object& holes,
                        const std::vector<double>& periods) {
  const std::size_t d = orders.size();
  if (knots.size() != d) throw std::invalid_argument("not one knot sequence per order");
  if (d < 1 || d > static_cast<std::size_t>(spline::kNdMaxDims)) {
    throw std::invalid_argument("1 to 4 axes are taken");
  }
  std::vector<int> k(d);
  std::vector<std::vector<double>> t(d);
  if (!periods.empty() && periods.size() != d) throw std::invalid_argument("not one period per axis");
  std::vector<double> period(d, 0.0);
  for (std::size_t p = 0; p < d; ++p) {
    if (!periods.empty()) period[d - 1 - p] = periods[p];
    k[d - 1 - p] = orders[p];
    t[d - 1 - p].assign(knots[p].data(), knots[p].data() + knots[p].size());
  }
  nd_handle h;
  h.s = spline::nd_spline::from_parts(
      k, std::move(t),
      std::span<const double>(coef.data(), static_cast<std::size_t>(coef.size())), period);
  if (!holes.is_none()) {
    for (const double per : period) {
      if (per != 0.0) throw std::invalid_argument("hole flags with a periodic axis");
    }
    const auto flags = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>(holes);
    const std::vector<int> n = spline_counts(h.s);
    std::size_t total = 1;
    for (const int c : n) total *= static_cast<std::size_t>(c);
    if (flags.ndim() != 1 || static_cast<std::size_t>(flags.size()) != total) {
      throw std::invalid_argument("the hole flags are not one per node");
    }
    grid::nd_hole_mask mask =
        grid::nd_hole_mask::from_flags(n, std::span<const std::uint8_t>(flags.data(), total));
    if (!mask.empty()) h.holes = std::make_shared<const grid::nd_hole_mask>(std::move(mask));
  }
  return h;
}

// The hole flags (1 for a hole, one per node in C order over Python's axes), or None.
py::object nd_hole_flags(const nd_handle& h) {
  if (h.holes == nullptr) return py::none();
  const std::vector<std::uint8_t> f = h.holes->flags();
  py::array_t<std::uint8_t> a(static_cast<py::ssize_t>(f.size()));
  std::memcpy(a.mutable_data(), f.data(), f.size());
  return a;
}

// The coordinates as the spline's spans (its axis order), after checking their number and
// length; returns the point count.
std::size_t coordinate_spans(const nd_handle& h, const std::vector<darray>& coords,
                             std::array<const double*, spline::kNdMaxDims>& x) {
  const std::size_t d = static_cast<std::size_t>(h.dims());
  if (coords.size() != d) {
    throw std::invalid_argument("the model takes " + std::to_string(d) + " coordinates, not " +
                                std::to_string(coords.size()));
  }
  const std::size_t n = static_cast<std::size_t>(coords[0].size());
  for (std::size_t p = 0; p < d; ++p) {
    if (coords[p].ndim() != 1 || static_cast<std::size_t>(coords[p].size()) != n) {
      throw std::invalid_argument("the coordinates must be 1-D arrays of one length");
    }
    x[d - 1 - p] = coords[p].data();
  }
  return n;
}

// The range of each axis: [t(k), t(n+1)], bounds inside, as nd_spline::contains has it.
struct ranges {
  std::array<double, spline::kNdMaxDims> lo{}, hi{};
  explicit ranges(const spline::nd_spline& s) {
    for (int a = 0; a < s.dims(); ++a) {
      const std::span<const double> t = s.knots(a);
      lo[static_cast<std::size_t>(a)] = t[static_cast<std::size_t>(s.order(a)) - 1];
      hi[static_cast<std::size_t>(a)] = t[static_cast<std::size_t>(s.count(a))];
    }
  }
  // A NaN coordinate passes: the spline gives NaN for it.
  bool outside(const std::array<const double*, spline::kNdMaxDims>& x, int dims,
               std::size_t i) const {
    for (std::size_t a = 0; a < static_cast<std::size_t>(dims); ++a) {
      if (x[a][i] < lo[a] || x[a][i] > hi[a]) return true;
    }
    return false;
  }
};

using span_list = std::array<std::span<const double>, spline::kNdMaxDims>;

span_list slice(const std::array<const double*, spline::kNdMaxDims>& x, int dims,
                std::size_t begin, std::size_t end) {
  span_list s{};
  for (std::size_t a = 0; a < static_cast<std::size_t>(dims); ++a) {
    s[a] = std::span<const double>(x[a] + begin, end - begin);
  }
  return s;
}

// Values (nu empty or all 0) or the partial derivative of orders nu (Python's axis order) at
// the points; NaN outside the range of any axis and where the support touches a hole.
py::array_t<double> nd_evaluate(const nd_handle& h, const std::vector<darray>& coords,
                                const std::vector<int>& nu, int threads) {
  std::array<const double*, spline::kNdMaxDims> x{};
  const std::size_t n = coordinate_spans(h, coords, x);
  const int d = h.dims();
  std::array<int, spline::kNdMaxDims> order{};
  bool derivative = false;
  if (!nu.empty()) {
    if (nu.size() != static_cast<std::size_t>(d)) {
      throw std::invalid_argument("nu must give one derivative order per axis");
    }
    for (int p = 0; p < d; ++p) {
      const int v = nu[static_cast<std::size_t>(p)];
      if (v < 0) throw std::invalid_argument("a derivative order is negative");
      order[static_cast<std::size_t>(h.axis(p))] = v;
      derivative = derivative || v != 0;
    }
  }
  py::array_t<double> out(static_cast<py::ssize_t>(n));
  double* o = out.mutable_data();
  const ranges r(h.s);
  {
    py::gil_scoped_release release;
    parallel_for(n, threads, kGrain, [&](std::size_t begin, std::size_t end) {
      const span_list c = slice(x, d, begin, end);
      const std::span<const std::span<const double>> cs(c.data(), static_cast<std::size_t>(d));
      const std::span<double> os(o + begin, end - begin);
      if (derivative) {
        const std::span<const int> nus(order.data(), static_cast<std::size_t>(d));
        spline::derivatives(h.s, cs, nus, os);
      } else {
        spline::values(h.s, cs, os);
      }
      for (std::size_t i = begin; i < end; ++i) {
        if (r.outside(x, d, i) || h.touches_hole(x, i)) {
          o[i] = std::numeric_limits<double>::quiet_NaN();
        }
      }
    });
  }
  return out;
}

// The first partial derivatives, shape (n, dims), column p along Python's axis p; NaN rows
// outside the range or touching a hole.
py::array_t<double> nd_gradient(const nd_handle& h, const std::vector<darray>& coords,
                                int threads) {
  std::array<const double*, spline::kNdMaxDims> x{};
  const std::size_t n = coordinate_spans(h, coords, x);
  const int d = h.dims();
  const std::size_t du = static_cast<std::size_t>(d);
  py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(d)});
  double* o = out.mutable_data();
  const ranges r(h.s);
  {
    py::gil_scoped_release release;
    parallel_for(n, threads, kGrain, [&](std::size_t begin, std::size_t end) {
      const span_list c = slice(x, d, begin, end);
      spline::gradients(h.s, std::span<const std::span<const double>>(c.data(), du), {},
                        std::span<double>(o + begin * du, (end - begin) * du));
      for (std::size_t i = begin; i < end; ++i) {
        double* row = o + i * du;
        if (r.outside(x, d, i) || h.touches_hole(x, i)) {
          std::fill(row, row + du, std::numeric_limits<double>::quiet_NaN());
        } else {
          std::reverse(row, row + du);  // the spline's axis order to Python's
        }
      }
    });
  }
  return out;
}

py::array_t<double> copy_out(std::span<const double> v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
  return a;
}

}  // namespace

void bind_nd_model(py::module_& m) {
  py::class_<nd_handle>(m, "AxesModelCore", "The compiled N-D model; use gridspline.AxesModel.")
      .def_property_readonly("ndim", &nd_handle::dims)
      .def("order", [](const nd_handle& h, int p) { return h.s.order(python_axis(h, p)); })
      .def("count", [](const nd_handle& h, int p) { return h.s.count(python_axis(h, p)); })
      .def("period", [](const nd_handle& h, int p) { return h.s.period(python_axis(h, p)); })
      .def("knots",
           [](const nd_handle& h, int p) { return copy_out(h.s.knots(python_axis(h, p))); })
      .def_property_readonly("coefficients",
                             [](const nd_handle& h) { return copy_out(h.s.coefficients()); })
      .def_property_readonly("holes", &nd_hole_flags)
      .def("evaluate", &nd_evaluate, py::arg("coords"), py::arg("nu"), py::arg("threads"))
      .def("gradient", &nd_gradient, py::arg("coords"), py::arg("threads"));
  m.def("build_nd_model", &build_nd, py::arg("axes"), py::arg("values"), py::arg("orders"),
        py::arg("holes") = "refuse", py::arg("periods") = std::vector<double>{});
  m.def("nd_model_from_parts", &nd_from_parts, py::arg("orders"), py::arg("knots"),
        py::arg("coefficients"), py::arg("holes") = py::none(),
        py::arg("periods") = std::vector<double>{});
  // The command line's rules for a geographic longitude axis, for Model.from_axes.
  m.def(
      "longitude_axis_layout",
      [](const darray& x, int k) {
        const grid::longitude_layout l = grid::axis_layout(
            std::span<const double>(x.data(), static_cast<std::size_t>(x.size())), k);
        return py::make_tuple(l.periodic, l.drop_last);
      },
      py::arg("x"), py::arg("k"));
  m.def(
      "wrap_longitudes",
      [](const darray& lon, double lon0) {
        py::array_t<double> out(lon.size());
        double* o = out.mutable_data();
        const double* in = lon.data();
        for (py::ssize_t i = 0; i < lon.size(); ++i) o[i] = grid::wrap_longitude(in[i], lon0);
        return out;
      },
      py::arg("lon"), py::arg("lon0"));
}

}  // namespace gridspline::python
