// Grid files read by the grid layer's reader, the one grideval reads them with, for
// gridspline.Model.from_netcdf.
//
// Python gives the axes in the order of the values' dimensions (C order, the last one fastest);
// the reader's layout has its axis 0 fastest. So Python's axis p is the reader's axis
// dims - 1 - p: for a netCDF variable, the order its dimensions are listed in (a 2-D
// latitude/longitude grid always latitude, longitude).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/grid/grid_file.h>
#include <gridspline/spline/nd_spline.h>
#include <gridspline/spline/thread_pool.h>
#include "python/src/binding.h"

namespace gridspline::python {

namespace {

py::array_t<double> array_of(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// The grid of a netCDF file, checked as grideval checks it, as a dict: "axes" (coordinate
// arrays in Python's order; a regular 2-D grid's are the nodes its geometry places, as the
// command line's model stands on), "names", "values" (the node values, shape of the axes, the
// reader's storage without a copy), "variable", "latitude" and "longitude" (Python's axis index
// of each, or None), "geographic" (whether the longitude wraps). Refusals are ValueError.
py::dict read_netcdf(const std::string& path, const std::string& variable, bool keep_holes) {
  grid::grid_file g;
  try {
    if (grid::detect_grid_kind(path) != grid::grid_kind::netcdf) {
      throw grid::grid_file_error(path + ": is not a netCDF file");
    }
    grid::grid_request r;
    r.path = path;
    r.variable = variable;
    r.keep_holes = keep_holes;
    // The orders are Model.from_axes's to check: the reader's count check takes the lowest.
    r.orders = {spline::kNdMinOrder};
    // The module's threads share a large grid's reading out, as grideval's do.
    r.pool = &module_pool();
    {
      py::gil_scoped_release release;
      g = grid::read_grid_file(r);
    }
    if (g.pixel_registered) {
      throw grid::grid_file_error(path + ": '" + g.variable +
                                  "' is pixel-registered (node_offset = 1), which "
                                  "Model.from_netcdf does not read yet");
    }
  } catch (const grid::grid_file_error& e) {
    throw py::value_error(e.what());
  }
  const int d = g.dims();
  const int lat = g.axis_of(grid::axis_role::latitude);
  const int lon = g.axis_of(grid::axis_role::longitude);
  py::list axes;
  py::list names;
  std::vector<py::ssize_t> shape;
  for (int p = 0; p < d; ++p) {
    const int a = d - 1 - p;
    const grid::grid_axis& x = g.axes[static_cast<std::size_t>(a)];
    std::vector<double> nodes = x.coord;
    if (g.regular && a == lon) nodes = g.regular->lon_nodes();
    if (g.regular && a == lat) nodes = g.regular->lat_nodes();
    axes.append(array_of(nodes));
    names.append(x.name);
    shape.push_back(x.size());
  }
  // The values stay in the reader's block, which the array's capsule owns.
  auto* block = new spline::block(std::move(g.values));
  py::capsule owner(block, [](void* b) { delete static_cast<spline::block*>(b); });
  py::array_t<double> values(shape, block->data(), owner);
  py::dict out;
  out["axes"] = axes;
  out["names"] = names;
  out["values"] = values;
  out["variable"] = g.variable;
  out["latitude"] = lat >= 0 ? py::object(py::int_(d - 1 - lat)) : py::object(py::none());
  out["longitude"] = lon >= 0 ? py::object(py::int_(d - 1 - lon)) : py::object(py::none());
  out["geographic"] = lon >= 0 && g.axes[static_cast<std::size_t>(lon)].geographic;
  return out;
}

}  // namespace

void bind_grid_file(py::module_& m) {
  m.def("read_netcdf_grid", &read_netcdf, py::arg("path"), py::arg("variable"),
        py::arg("keep_holes"));
}

}  // namespace gridspline::python
