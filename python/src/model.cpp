// The model: build from an array, rebuild from stored parts, evaluate points into values or
// into Output.dat records, answer a query file.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/grid/geometry.h>
#include <gridspline/grid/model.h>
#include "python/src/binding.h"
#include <gridspline/records/records.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::python {

namespace {

// Points per thread below which another thread costs more than it saves (a point takes some
// tens of nanoseconds; starting a thread some tens of microseconds).
constexpr std::size_t kGrain = 16384;

constexpr std::size_t kRecord = driver::kRecordLength + 2;  // with CR LF

using driver::kSentinel;

// A model as the Python side holds it: the core's grid::model, immutable once made, so any
// number of threads may evaluate it at once. One restored from its parts (unpickled) is made
// from the stored spline by grid::model::from_spline, which gives the model build gives.
struct model_handle {
  grid::model built;

  const grid::geometry& geometry() const { return built.geom(); }
  const spline::tensor_spline& spline() const { return built.spline(); }
  const grid::geometry::bounds& window() const { return built.window(); }
  double value(double lat, double lon, spline::interval_hint& hint) const {
    return built.value(lat, lon, hint);
  }
};

// The spline's double values, NaN outside the window, through the core's batch evaluation. A
// NaN coordinate (which no query file can hold) is answered NaN, whatever the kernel gives it.
void values_into(const model_handle& h, const double* lat, const double* lon, double* out,
                 std::size_t n) {
  h.built.values(std::span(lat, n), std::span(lon, n), std::span(out, n));
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(lat[i]) || std::isnan(lon[i])) {
      out[i] = std::numeric_limits<double>::quiet_NaN();
    }
  }
}

// The value field of grideval's record, except that a NaN coordinate counts as outside.
inline float record_value(const model_handle& h, double lat, double lon,
                          spline::interval_hint& hint) {
  if (std::isnan(lat) || std::isnan(lon)) return kSentinel;
  return driver::record_value(h.built, lat, lon, hint);
}

inline void put_record(double lat, double lon, float value, char* out) {
  driver::format_record(lat, lon, value, out);
  out[driver::kRecordLength] = '\r';
  out[driver::kRecordLength + 1] = '\n';
}

model_handle build_model(const darray& values, const grid::geometry& g, int kx, int ky) {
  g.validate();
  if (values.ndim() != 2 || values.shape(0) != g.ny || values.shape(1) != g.nx) {
    throw std::invalid_argument("values must have shape (ny, nx)");
  }
  model_handle h;
  message_log log;
  spline::build_status status;
  {
    py::gil_scoped_release release;
    const std::span<const double> v(values.data(), static_cast<std::size_t>(values.size()));
    status = grid::model::build(g, v, kx, ky, log.sink(), h.built);
  }
  log.report(status);
  return h;
}

model_handle model_from_parts(const grid::geometry& g, int kx, int ky, const darray& xknot,
                              const darray& yknot, const darray& coef) {
  g.validate();
  auto vec = [](const darray& a) {
    return std::vector<double>(a.data(), a.data() + a.size());
  };
  spline::tensor_spline s =
      spline::tensor_spline::from_parts(kx, ky, vec(xknot), vec(yknot), vec(coef));
  if (s.nx() != g.nx || s.ny() != g.ny) {
    throw std::invalid_argument("the coefficients do not match the geometry");
  }
  model_handle h;
  h.built = grid::model::from_spline(g, std::move(s));
  return h;
}

py::array_t<double> copy_of(std::span<const double> v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
  return a;
}

py::array_t<double> evaluate(const model_handle& h, const darray& lat, const darray& lon,
                             int threads) {
  const std::size_t n = common_length(lat, lon);
  py::array_t<double> out(static_cast<py::ssize_t>(n));
  const double* la = lat.data();
  const double* lo = lon.data();
  double* o = out.mutable_data();
  {
    py::gil_scoped_release release;
    parallel_for(n, threads, kGrain, [&](std::size_t begin, std::size_t end) {
      values_into(h, la + begin, lo + begin, o + begin, end - begin);
    });
  }
  return out;
}

py::bytes records(const model_handle& h, const darray& lat, const darray& lon, int threads) {
  const std::size_t n = common_length(lat, lon);
  // Filled in place before anything else can see it.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(n * kRecord));
  if (raw == nullptr) throw py::error_already_set();
  py::bytes result = py::reinterpret_steal<py::bytes>(raw);
  char* out = PyBytes_AS_STRING(raw);
  const double* la = lat.data();
  const double* lo = lon.data();
  {
    py::gil_scoped_release release;
    parallel_for(n, threads, kGrain, [&](std::size_t begin, std::size_t end) {
      // The values of a block by the batch evaluation, then the block's records.
      constexpr std::size_t kBlock = 256;
      double v[kBlock];
      for (std::size_t b = begin; b < end; b += kBlock) {
        const std::size_t m = std::min(kBlock, end - b);
        h.built.values(std::span(la + b, m), std::span(lo + b, m), std::span(v, m));
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t i = b + j;
          const bool outside = std::isnan(la[i]) || std::isnan(lo[i]) ||
                               !h.window().evaluation_contains(la[i], lo[i]);
          put_record(la[i], lo[i], outside ? kSentinel : static_cast<float>(v[j]),
                     out + i * kRecord);
        }
      }
    });
  }
  return result;
}

// grideval's query loop on a unit table of its own: Input.dat opened "OLD" on unit 1, Output.dat
// "UNKNOWN" on unit 2, one free-form read of two doubles per query and one record per answer,
// so the files, the records and the stops are those of the program.
std::size_t evaluate_file(const model_handle& h, const std::string& input,
                          const std::string& output) {
  py::gil_scoped_release release;
  rec::UnitTable units;  // private to this call: calls from several threads run side by side
  units.open(1, input, rec::OpenStatus::Old);
  units.open(2, output, rec::OpenStatus::Unknown);
  double lat = 0.0;
  double lon = 0.0;
  char record[driver::kRecordLength];
  spline::interval_hint hint;
  std::size_t count = 0;
  while (units.read_list(1, {lat, lon}, rec::OnEof::Return) != rec::ReadResult::EndOfFile) {
    driver::format_record(lat, lon, record_value(h, lat, lon, hint), record);
    units.write_record(2, std::string_view(record, driver::kRecordLength));
    ++count;
  }
  units.close(1);
  units.close(2);
  return count;
}

}  // namespace

void bind_model(py::module_& m) {
  py::class_<model_handle>(m, "ModelCore", "The compiled model; use gridspline.Model.")
      .def_property_readonly("geometry", [](const model_handle& h) { return h.geometry(); })
      .def_property_readonly("kx", [](const model_handle& h) { return h.spline().kx(); })
      .def_property_readonly("ky", [](const model_handle& h) { return h.spline().ky(); })
      .def_property_readonly("x_knots",
                             [](const model_handle& h) { return copy_of(h.spline().x_knots()); })
      .def_property_readonly("y_knots",
                             [](const model_handle& h) { return copy_of(h.spline().y_knots()); })
      .def_property_readonly(
          "coefficients", [](const model_handle& h) { return copy_of(h.spline().coefficients()); })
      .def("evaluate", &evaluate, py::arg("lat"), py::arg("lon"), py::arg("threads"))
      .def("records", &records, py::arg("lat"), py::arg("lon"), py::arg("threads"))
      .def("evaluate_file", &evaluate_file, py::arg("input_path"), py::arg("output_path"));
  m.def("build_model", &build_model, py::arg("values"), py::arg("geometry"), py::arg("kx"),
        py::arg("ky"));
  m.def("model_from_parts", &model_from_parts, py::arg("geometry"), py::arg("kx"),
        py::arg("ky"), py::arg("x_knots"), py::arg("y_knots"), py::arg("coefficients"));
}

}  // namespace gridspline::python
