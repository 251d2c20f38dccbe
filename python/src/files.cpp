// Text files read through the record layer: the grid file, and files of rows of a few numbers
// each (queries, observations, screening output), each call on a unit table of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/geotiff_grid.h>
#include <gridspline/grid/grid_file.h>
#include <gridspline/grid/grid_file_error.h>
#include <gridspline/grid/holes.h>
#include <gridspline/grid/netcdf_grid.h>
#include <gridspline/spline/thread_pool.h>
#include "python/src/binding.h"
#include <gridspline/records/records.h>

namespace gridspline::python {

namespace {

// The node values of a QUARVEL.dat-layout file, shape (ny, nx): grideval's reads (one free-form
// read of a double per node, unit 1), so a file that is missing, short or malformed gives the
// program's stop. A file holding more values than the geometry's nodes is refused as grideval's
// option run refuses it: it is a grid of another size, not this one.
py::array_t<double> load_values(const std::string& path, const grid::geometry& g) {
  g.validate();
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  const std::size_t need = nx * static_cast<std::size_t>(g.ny);
  py::array_t<double> out({static_cast<py::ssize_t>(g.ny), static_cast<py::ssize_t>(g.nx)});
  double* to = out.mutable_data();
  std::size_t got = need;
  {
    py::gil_scoped_release release;
    rec::UnitTable units;
    units.open(1, path, rec::OpenStatus::Old);
    for (std::size_t j = 0; j < need; j += nx) {
      units.read_list_each(1, to + j, nx, rec::OnEof::Stop);
    }
    double extra = 0.0;
    while (units.read_list(1, {extra}, rec::OnEof::Return) == rec::ReadResult::Done) ++got;
    units.close(1);
  }
  if (got != need) {
    throw std::invalid_argument(path + ": holds " + std::to_string(got) + " values, but " +
                                std::to_string(g.nx) + " x " + std::to_string(g.ny) +
                                " nodes need " + std::to_string(need));
  }
  return out;
}

// Every read of `columns` numbers (doubles, or singles) that the file holds, one free-form read
// per row on unit 1, each beginning on a new record; a row cut short by the end of the file is
// dropped, as the programs drop it.
template <class T>
py::array_t<T> read_rows(const std::string& path, std::size_t columns) {
  std::vector<T> data;
  {
    py::gil_scoped_release release;
    rec::UnitTable units;
    units.open(1, path, rec::OpenStatus::Old);
    std::vector<T> row(columns);
    std::vector<rec::ReadItem> items;
    items.reserve(columns);
    for (T& x : row) items.emplace_back(x);
    while (units.read_list(1, items, rec::OnEof::Return) != rec::ReadResult::EndOfFile) {
      data.insert(data.end(), row.begin(), row.end());
    }
    units.close(1);
  }
  const py::ssize_t rows = static_cast<py::ssize_t>(data.size() / columns);
  py::array_t<T> out({rows, static_cast<py::ssize_t>(columns)});
  if (!data.empty()) std::memcpy(out.mutable_data(), data.data(), data.size() * sizeof(T));
  return out;
}

py::array read_list_file(const std::string& path, int columns, bool single) {
  if (columns < 1 || columns > 16) throw std::invalid_argument("columns must be 1 to 16");
  const std::size_t c = static_cast<std::size_t>(columns);
  if (single) return read_rows<float>(path, c);
  return read_rows<double>(path, c);
}

// A grid file that brings its own geometry (netCDF, GeoTIFF), read as grideval reads it: the
// same readers and the same reconciliation with a geometry given (which must then agree with
// the file, as grideval's options must). None for any other file, a text grid. The values come
// with NaN at the holes that holes="mask" kept, for the model's build to fill as grideval's.
py::object read_described_grid(const std::string& path, const py::object& geometry,
                               const std::string& variable, int band, const std::string& holes,
                               int kx, int ky) {
  grid::hole_policy policy{};
  if (!grid::parse_hole_policy(holes, policy)) {
    throw std::invalid_argument("holes must be \"refuse\" or \"mask\", not \"" + holes + "\"");
  }
  grid::grid_request r;
  r.path = path;
  r.variable = variable;
  if (band != 1) r.band = band;
  r.orders = {kx, ky};
  r.keep_holes = policy == grid::hole_policy::mask;
  // The module's threads share a large grid's reading out, as grideval's do.
  r.pool = &module_pool();
  if (!geometry.is_none()) {
    const auto g = geometry.cast<grid::geometry>();
    r.nx = g.nx;
    r.ny = g.ny;
    r.lat0 = g.lat0;
    r.lon0 = g.lon0;
    r.step = g.step;
    if (g.lon_step) r.lon_step = *g.lon_step;
  }
  const grid::grid_kind kind = grid::detect_grid_kind(path);
  if (kind == grid::grid_kind::text) return py::none();
  // A netCDF variable's orders are checked against its axes by the model's build, whatever
  // their number.
  if (kind == grid::grid_kind::netcdf) r.orders.clear();
  grid::grid_file f;
  try {
    py::gil_scoped_release release;
    f = grid::read_grid_file(r);
  } catch (const grid::grid_file_error& e) {
    throw py::value_error(e.what());
  }
  py::dict d;
  d["kind"] = f.kind == grid::grid_kind::netcdf ? "netcdf" : "geotiff";
  if (!f.regular) {
    d["geometry"] = py::none();
    return d;
  }
  const grid::geometry& g = *f.regular;
  // The values with NaN at the holes holes="mask" kept, for the model's build to fill as
  // grideval's does.
  // They stay in the reader's block, which the array's capsule owns: a large grid is not
  // copied once more on its way to the model.
  auto* block = new spline::block(std::move(f.values));
  py::capsule owner(block, [](void* b) { delete static_cast<spline::block*>(b); });
  py::array_t<double> values({static_cast<py::ssize_t>(g.ny), static_cast<py::ssize_t>(g.nx)},
                             block->data(), owner);
  d["geometry"] = g;
  d["values"] = values;
  d["lon_wraps"] = f.axes[0].geographic;
  d["pixel_registered"] = f.pixel_registered;
  return d;
}

}  // namespace

void bind_files(py::module_& m) {
  m.def("read_described_grid", &read_described_grid, py::arg("path"), py::arg("geometry"),
        py::arg("variable"), py::arg("band"), py::arg("holes"), py::arg("kx"), py::arg("ky"));
  m.def("netcdf_supported", &grid::netcdf_supported);
  m.def("geotiff_supported", &grid::geotiff_supported);
  m.def("load_values", &load_values, py::arg("path"), py::arg("geometry"));
  m.def("read_list_file", &read_list_file, py::arg("path"), py::arg("columns"),
        py::arg("single"));
}

}  // namespace gridspline::python
